#include "UIComponent.h"

#include "FinalBox.h"
#include "ReadingOrder.h"

#include <BinaryData.h>
#include <STM32USBUpdater.h>
#include <UserTexts.h>

#include <cstdlib>

//==============================================================================
namespace
{
    juce::String programNameAndVersion()
    {
        if (auto* application = juce::JUCEApplication::getInstance())
            return application->getApplicationName() + " " + application->getApplicationVersion();

        return "ZQ-4 Firmware Updater";
    }

    /** The bitmap of a picture for the context's display: the one at twice the size wherever
        the display has more than one pixel per unit, so that the picture is drawn from at least
        as many pixels as it covers and stays as sharp as the text. */
    const juce::Image& forDisplay (juce::Graphics& g, const juce::Image& normal, const juce::Image& doubled)
    {
        return g.getInternalContext().getPhysicalPixelScaleFactor() > 1.0f ? doubled : normal;
    }

    // Where paint puts each picture, and how; each picture's stand-in for screen readers lies
    // where the picture comes out.
    const juce::Rectangle<int> titleArea (0, 1, 400, 50);
    const juce::RectanglePlacement titlePlacement (juce::RectanglePlacement::centred);
    const juce::Rectangle<int> logoArea (3, 2, 50, 50);
    const juce::RectanglePlacement logoPlacement (juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize);

    juce::Rectangle<int> placed (const juce::Image& image, juce::RectanglePlacement placement, juce::Rectangle<int> area)
    {
        return placement.appliedTo (image.getBounds().toFloat(), area.toFloat()).getSmallestIntegerContainer();
    }
}

//==============================================================================
UIComponent::UIComponent()
    : UIComponent (std::make_unique<STM32USBUpdater>(),
                   std::make_unique<UpdateLog> (UpdateLog::defaultFile(), programNameAndVersion()))
{
}

UIComponent::UIComponent (std::unique_ptr<Updater> engine, std::unique_ptr<UpdateLog> log, Announcer announcerToUse)
    : juce::Thread ("UpdaterThread"),
      updateLog (std::move (log)),
      updater (std::move (engine)),
      announcer (std::move (announcerToUse))
{
    progressMirror = std::make_unique<ProgressMirror> (progress, shownProgress);

    updateButton = std::make_unique<UpdateButton> ("Update Button");
    addAndMakeVisible (*updateButton);
    updateButton->setButtonText (TRANS (UserTexts::updateButton));
    updateButton->addListener (this);

    progressBar = std::make_unique<ReadableProgressBar> (shownProgress);
    addAndMakeVisible (*progressBar);
    progressBar->setName ("Progress Bar");

    infoText = std::make_unique<StatusLine> (announcer);
    addAndMakeVisible (*infoText);
    infoText->setName ("infoText");

    addAndMakeVisible (titleStandIn);
    addAndMakeVisible (logoStandIn);
    setTitle (UserTexts::heading (Updater::firmwareVersion));
    setFocusContainerType (juce::Component::FocusContainerType::focusContainer);

    // The window hands its keyboard focus to the panel, which passes it on to Update at a Tab.
    setWantsKeyboardFocus (true);

    titleImage = juce::ImageCache::getFromMemory (BinaryData::title_png, BinaryData::title_pngSize);
    logoImage = juce::ImageCache::getFromMemory (BinaryData::logo_png, BinaryData::logo_pngSize);
    titleImageDoubled = juce::ImageCache::getFromMemory (BinaryData::title2x_png, BinaryData::title2x_pngSize);
    logoImageDoubled = juce::ImageCache::getFromMemory (BinaryData::logo2x_png, BinaryData::logo2x_pngSize);

    setSize (400, 200);

    updateButton->setEnabled (false);

    infoText->setText (UserTexts::looking);
    infoText->setJustification (juce::Justification::centred);
    infoText->setColour (juce::Colours::white);

    startThread();
}

UIComponent::~UIComponent()
{
    // No stopThread with a time limit: when it expires, juce::Thread kills the thread, possibly
    // in the middle of a USB transfer. A step in flight returns within moments on its own: once
    // this thread is asked to stop, the engine sends no new request, cancels the one in flight
    // and ends its waits. Until it has returned, the engine must not be deleted under it.
    signalThreadShouldExit();
    notify();

    // Should a step ever not return, the program still ends: the system then releases the
    // bootloader, which a second updater could not claim while this one stayed behind.
    if (! waitForThreadToExit (closeWaitLimit))
    {
        if (updateLog != nullptr)
        {
            updateLog->add ("the update thread did not end within " + juce::String (closeWaitLimit)
                            + " ms of the window closing: the program ends without it");
            updateLog->flush (closeWaitLimit / 4);
        }

        std::_Exit (EXIT_FAILURE);
    }

    updater.reset();
    updateButton.reset();
    progressBar.reset();
    infoText.reset();
    progressMirror.reset();
}

//==============================================================================
void UIComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);

    g.setColour (juce::Colours::black);
    // Either bitmap fills the same rectangle: the placement scales it to fit.
    g.drawImageWithin (forDisplay (g, titleImage, titleImageDoubled),
                       titleArea.getX(), titleArea.getY(), titleArea.getWidth(), titleArea.getHeight(),
                       titlePlacement, false);

    g.setColour (juce::Colours::black);
    g.drawImageWithin (forDisplay (g, logoImage, logoImageDoubled),
                       logoArea.getX(), logoArea.getY(), logoArea.getWidth(), logoArea.getHeight(),
                       logoPlacement, false);

    g.setColour (juce::Colours::white);
    g.setFont (juce::Font (15.0f, juce::Font::plain));
    g.drawFittedText (UserTexts::heading (Updater::firmwareVersion),
                      0, 60, 400, 30, juce::Justification::centred, 2, 1.0f);
}

void UIComponent::resized()
{
    updateButton->setBounds (150, 165, 100, 24);
    progressBar->setBounds (40, 125, 320, 24);

    // A drawable text takes its component bounds from its bounding box.
    infoText->setBounds (0, 65, 400, 20);
    infoText->setBoundingBox (juce::Parallelogram<float> (juce::Rectangle<float> (0.0f, 95.0f, 400.0f, 20.0f)));

    titleStandIn.setBounds (placed (titleImage, titlePlacement, titleArea));
    logoStandIn.setBounds (placed (logoImage, logoPlacement, logoArea));
}

void UIComponent::buttonClicked (juce::Button* button)
{
    if (button == updateButton.get())
        updateRequested = true;
}

bool UIComponent::keyPressed (const juce::KeyPress& key)
{
    if (! key.isKeyCode (juce::KeyPress::tabKey) || ! updateButton->isEnabled())
        return false;

    updateButton->grabKeyboardFocus();
    return true;
}

std::unique_ptr<juce::AccessibilityHandler> UIComponent::createAccessibilityHandler()
{
    return std::make_unique<juce::AccessibilityHandler> (*this, juce::AccessibilityRole::group);
}

std::unique_ptr<juce::ComponentTraverser> UIComponent::createFocusTraverser()
{
    return std::make_unique<ReadingOrder>();
}

//==============================================================================
void UIComponent::run()
{
    UpdateDriver driver (*updater, progress, *this, updateLog.get());
    driver.run (*this);

    // Tests run the panel without an application.
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}

//==============================================================================
void UIComponent::showDevice (const juce::String& statusText, bool updateAllowed)
{
    const juce::MessageManagerLock mml (juce::Thread::getCurrentThread());

    if (mml.lockWasGained())
    {
        infoText->show (statusText);
        updateButton->setEnabled (updateAllowed);
    }
}

bool UIComponent::beginUpdate (const juce::String& phaseText)
{
    if (! updateRequested)
        return false;

    const juce::MessageManagerLock mml (juce::Thread::getCurrentThread());

    // Without the lock the request stays pending; the lock is only refused when this thread
    // is being stopped, so it will not be taken up.
    if (! mml.lockWasGained())
        return false;

    infoText->show (phaseText);
    updateButton->setEnabled (false);
    updateButton->setLabel (UserTexts::pleaseWait);
    updateRequested = false;
    return true;
}

void UIComponent::dropUpdateRequest()
{
    updateRequested = false;
}

void UIComponent::showPhase (const juce::String& phaseText)
{
    setInfoText (phaseText);
}

void UIComponent::showOutcome (const juce::String& title, const juce::String& message)
{
    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::InfoIcon)
                             .withTitle (title)
                             .withMessage (message)
                             .withButton (UserTexts::okButton);

    // A synchronous modal box run from this thread, followed by the quit request, has been seen
    // to leave the message loop asleep on Linux without a window manager. So the box is posted
    // to the message thread as an ordinary asynchronous alert, and this thread waits for its
    // callback. The panel may be gone by the time either runs.
    juce::MessageManager::callAsync ([options, panel = selfPointer]
    {
        if (panel == nullptr)
            return;

        FinalBox::show (options, [panel]
        {
            if (panel != nullptr)
                panel->finalBoxClosed();
        }, panel->announcer);

        panel->strandedXEvents = std::make_unique<StrandedXEvents>();
    });

    while (! finalBoxDone && ! threadShouldExit())
        wait (-1);
}

void UIComponent::finalBoxClosed()
{
    finalBoxDone = true;
    notify();
}

void UIComponent::setInfoText (const juce::String& text)
{
    const juce::MessageManagerLock mml (juce::Thread::getCurrentThread());

    if (mml.lockWasGained())
        infoText->show (text);
}
