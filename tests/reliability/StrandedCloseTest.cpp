// A close request that arrives while the final box is being shown. Showing a window makes
// round trips to the X server, and a round trip reads every event that has arrived by then into
// Xlib's own queue, where JUCE's message loop, asleep in poll() on the X connection, no longer
// sees it. The panel must still act on such a request while its final box is up, although no
// further X event ever comes. Run in a private X server (tests/support/with-x.sh).
#include <gtest/gtest.h>   // before the X headers, whose macros clash with it

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "MessageLoop.h"
#include "ScriptedUpdater.h"
#include "TestApplication.h"

#include <UIComponent.h>

#include <functional>

using namespace messageloop;

namespace
{
    /** The main window as the program has it, counting the close requests that reach it. */
    struct CountingWindow  : public juce::DocumentWindow
    {
        CountingWindow()
            : juce::DocumentWindow ("Stranded close", juce::Colours::black, juce::DocumentWindow::closeButton)
        {
            setUsingNativeTitleBar (true);
        }

        void closeButtonPressed() override   { ++closeRequests; }

        int closeRequests = 0;
    };

    /** Sends the window the request a window manager sends when its close button is pressed,
        from a connection of its own, and returns once the server has passed it on. */
    void sendCloseRequest (::Window window)
    {
        auto* other = XOpenDisplay (nullptr);
        ASSERT_NE (other, nullptr);

        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.format = 32;
        event.xclient.message_type = XInternAtom (other, "WM_PROTOCOLS", False);
        event.xclient.data.l[0] = (long) XInternAtom (other, "WM_DELETE_WINDOW", False);
        event.xclient.data.l[1] = CurrentTime;

        XSendEvent (other, window, False, NoEventMask, &event);
        XSync (other, False);
        XCloseDisplay (other);
    }
}

TEST (FinalBox, CloseRequestReadDuringARoundTripIsActedOn)
{
    auto log = std::make_shared<EngineLog>();
    auto engine = std::make_unique<ScriptedUpdater> (log);

    Action deviceArrives;
    deviceArrives.result = 1;
    deviceArrives.present = true;

    // Straight to the end, with the bar still, as after a real update: tidying up leaves it
    // just below 1.0 (a full bar, like the busy one, is redrawn all the time).
    Action complete;
    complete.result = StepResult::complete;
    complete.store = 0.95;
    engine->script ("scan", { deviceArrives }).script ("initialise", { complete });

    auto panel = std::make_unique<UIComponent> (std::move (engine), nullptr);
    CountingWindow window;
    window.setContentNonOwned (panel.get(), true);
    window.setVisible (true);

    juce::TextButton* button = nullptr;

    for (auto* child : panel->getChildren())
        if (child->getName() == "Update Button")
            button = dynamic_cast<juce::TextButton*> (child);

    ASSERT_NE (button, nullptr);
    ASSERT_TRUE (pumpUntil ([button] { return button->isEnabled(); }, 5000));
    button->triggerClick();

    ASSERT_TRUE (pumpUntil ([] { return findAlertWindow() != nullptr; }, 5000));
    pumpUntil ([] { return false; }, 500);   // shown and painted; nothing moves any more

    // The request arrives, and a round trip on JUCE's connection reads it into Xlib's queue.
    auto* display = juce::XWindowSystem::getInstanceWithoutCreating()->getDisplay();
    sendCloseRequest ((::Window) window.getPeer()->getNativeHandle());

    int stranded = 0;
    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        XSync (display, False);
        stranded = XEventsQueued (display, QueuedAlready);
    }

    ASSERT_GT (stranded, 0) << "the request did not end up in Xlib's queue";

    const auto start = juce::Time::getMillisecondCounterHiRes();
    const bool actedOn = pumpUntil ([&window] { return window.closeRequests > 0; }, 2000);
    const auto milliseconds = juce::Time::getMillisecondCounterHiRes() - start;

    EXPECT_TRUE (actedOn) << "the close request waited for an X event that never came";
    EXPECT_LT (milliseconds, 200.0);

    window.clearContentComponent();
    panel.reset();

    if (auto* box = findAlertWindow())
        box->exitModalState (0);
}

//==============================================================================
namespace
{
    juce::JUCEApplicationBase* createTestApplication()
    {
        return new TestApplication();
    }
}

int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    // On a bare X server nobody has made the window-manager protocol atoms, and JUCE only looks
    // them up: without them it cannot recognise a close request at all.
    auto* atoms = XOpenDisplay (nullptr);

    if (atoms == nullptr)
        return 1;

    XInternAtom (atoms, "WM_PROTOCOLS", False);
    XInternAtom (atoms, "WM_DELETE_WINDOW", False);
    XSync (atoms, False);

    // As the program is set up: a standalone app, so xlib is initialised for threads.
    juce::JUCEApplicationBase::createInstance = &createTestApplication;
    int result = 0;

    {
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;
        std::unique_ptr<juce::JUCEApplicationBase> application (juce::JUCEApplicationBase::createInstance());
        result = RUN_ALL_TESTS();
    }

    XCloseDisplay (atoms);
    return result;
}
