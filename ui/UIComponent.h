#pragma once

#include "Announcer.h"
#include "HeldRepaints.h"
#include "PictureStandIn.h"
#include "ProgressMirror.h"
#include "ReadableProgressBar.h"
#include "StatusLine.h"
#include "StrandedXEvents.h"
#include "UpdateButton.h"

#include <UpdateDriver.h>
#include <UpdateLog.h>
#include <Updater.h>
#include <UserTexts.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

/** The updater panel: the whole content of the main window and the driver of the update.

    It draws the product title, the maker's logo and a heading, and holds a status line, an
    "Update" button and a progress bar. It owns the engine and is itself the thread
    "UpdaterThread", which polls the bus until the user presses "Update" and then calls one
    engine step per pass. At the end it shows the outcome in a message box and asks the
    application to quit once the box has been closed.
*/
class UIComponent  : public juce::Component,
                     public juce::Thread,
                     public juce::Button::Listener,
                     private UpdateView
{
public:
    /** Creates the panel with the STM32 DFU engine, keeping the record of an update in the
        user's log file. */
    UIComponent();

    /** Creates the panel with the given engine and record (which may be null); the panel owns
        both from now on. What a screen reader should say goes to the announcer. */
    UIComponent (std::unique_ptr<Updater> engine, std::unique_ptr<UpdateLog> log,
                 Announcer announcer = announceToScreenReader);

    /** Stops the update thread and waits for it, at most closeWaitLimit. */
    ~UIComponent() override;

    // The program ends within 2 s of its window closing; the update thread ends long before.
    static constexpr int closeWaitLimit = 1500;   // milliseconds

    //==============================================================================
    void paint (juce::Graphics& g) override;
    void resized() override;

    void run() override;

    void buttonClicked (juce::Button* button) override;

    /** Tab and Shift+Tab take the keyboard focus to Update, its one control, while it is enabled. */
    bool keyPressed (const juce::KeyPress& key) override;

    /** Screen readers see the panel as a group named by its heading, holding the pictures, the
        status line, the bar and the button, disabled or not. */
    std::unique_ptr<juce::AccessibilityHandler> createAccessibilityHandler() override;
    std::unique_ptr<juce::ComponentTraverser> createFocusTraverser() override;

private:
    //============================================================================== UpdateView
    void showDevice (const juce::String& statusText, bool updateAllowed) override;
    bool beginUpdate (const juce::String& phaseText) override;
    void dropUpdateRequest() override;
    void showPhase (const juce::String& phaseText) override;
    void showOutcome (const juce::String& title, const juce::String& message) override;

    //==============================================================================
    void finalBoxClosed();
    void setInfoText (const juce::String& text);

    //==============================================================================
    // Declared first so that it outlives the engine, which writes to it.
    std::unique_ptr<UpdateLog> updateLog;
    std::unique_ptr<Updater> updater;
    Announcer announcer;
    std::atomic<bool> updateRequested { false };
    ProgressValue progress { -1.0 };

    // What the bar shows: a copy of progress that only the message thread writes.
    double shownProgress = -1.0;
    std::unique_ptr<ProgressMirror> progressMirror;

    std::unique_ptr<UpdateButton> updateButton;
    std::unique_ptr<ReadableProgressBar> progressBar;
    std::unique_ptr<StatusLine> infoText;
    PictureStandIn titleStandIn { UserTexts::titlePicture }, logoStandIn { UserTexts::logoPicture };
    juce::Image titleImage;
    juce::Image logoImage;
    // The same pictures at twice the size, for displays that scale the window.
    juce::Image titleImageDoubled;
    juce::Image logoImageDoubled;

    // Set on the message thread when the user has closed the final message box.
    std::atomic<bool> finalBoxDone { false };

    // Runs from the moment the final box is shown, so that a close request never waits for
    // an X event that may not come (message thread only).
    std::unique_ptr<StrandedXEvents> strandedXEvents;

    // Keeps the window painting where JUCE waits in vain for a vertical blank (Wine).
    HeldRepaints heldRepaints { *this };

    // Copied into the final box's callbacks, which may run after the panel is gone.
    juce::Component::SafePointer<UIComponent> selfPointer { this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UIComponent)
};
