#include "TarvexApplication.h"

#include "MainContentComponent.h"

#if ZQ4_ATSPI_BRIDGE
 #include <AtspiBridge.h>
#else
// Windows and macOS screen readers are reached by JUCE itself.
class AtspiBridge {};
#endif

TarvexApplication::TarvexApplication() = default;

TarvexApplication::~TarvexApplication()
{
    screenReaderBridge.reset();
    mainWindow.reset();
}

const juce::String TarvexApplication::getApplicationName()
{
    return JUCE_APPLICATION_NAME_STRING;   // "ZQ-4 Firmware Updater", set by the build
}

const juce::String TarvexApplication::getApplicationVersion()
{
    return JUCE_APPLICATION_VERSION_STRING;   // "1.0.2", set by the build
}

bool TarvexApplication::moreThanOneInstanceAllowed()
{
    return true;
}

void TarvexApplication::initialise (const juce::String&)
{
    mainWindow = std::make_unique<MainWindow> (getApplicationName());

   #if ZQ4_ATSPI_BRIDGE
    screenReaderBridge = std::make_unique<AtspiBridge>();
   #endif
}

void TarvexApplication::shutdown()
{
    screenReaderBridge.reset();
    mainWindow.reset();
}

void TarvexApplication::anotherInstanceStarted (const juce::String&)
{
}

void TarvexApplication::systemRequestedQuit()
{
    quit();
}

//==============================================================================
TarvexApplication::MainWindow::MainWindow (const juce::String& name)
    : MainWindow (name, std::make_unique<MainContentComponent>())
{
}

TarvexApplication::MainWindow::MainWindow (const juce::String& name, std::unique_ptr<MainContentComponent> content)
    : juce::DocumentWindow (name, juce::Colours::lightgrey, juce::DocumentWindow::closeButton, false)
{
    // The native window is made once, at its final size and place. Made earlier, it goes
    // through 128 x 128 and is remade twice; a window manager that carries out those requests
    // late makes JUCE read an old size back, and the window can stay at 128 x 128 in a corner
    // with the Update button cut off.
    setUsingNativeTitleBar (true);
    setContentOwned (content.release(), true);
    // The keyboard focus goes on to the content, which knows where it is of use.
    setWantsKeyboardFocus (false);
    setResizable (false, false);
    centreWithSize (getWidth(), getHeight());
    addToDesktop();
    paintBeforeShowing();
    setVisible (true);
}

void TarvexApplication::MainWindow::paintBeforeShowing()
{
   #if JUCE_LINUX || JUCE_BSD
    // On X11 JUCE's first paint also moves the window back to where the component last saw it.
    // A window manager such as openbox frames a new window at 0,0 and lets go of the server
    // before it places the frame; the component reads 0,0 in that moment, and a first paint
    // coming then would send the window to the corner for good. Painted once before it is
    // shown, the window is sent to the centre; later reads of a frame not yet placed are
    // corrected by the manager's notice of where it put it.
    if (auto* peer = getPeer())
    {
        peer->repaint (getLocalBounds());
        peer->performAnyPendingRepaintsNow();
    }
   #endif
}

TarvexApplication::MainWindow::~MainWindow()
{
    // Deleting the content stops the update thread, which may have to wait for a USB request
    // to return. Taking the window off the screen first makes it vanish at once.
    removeFromDesktop();
}

void TarvexApplication::MainWindow::closeButtonPressed()
{
    if (auto* application = juce::JUCEApplication::getInstance())
        application->systemRequestedQuit();
}
