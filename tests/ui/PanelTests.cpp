// The updater panel driven by a scripted engine: what the window shows in each phase, the
// phase loop's passes and waits, the final message box, and stopping the thread.

#include "ScriptedUpdater.h"
#include "MessageLoop.h"
#include "TestApplication.h"

#include <Failures.h>
#include <UIComponent.h>
#include <UserTexts.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>

using namespace messageloop;

namespace
{
    const juce::String lookingText = UserTexts::looking;
    const juce::String detectedText = UserTexts::detected;
    const juce::String successText = UserTexts::updated (Updater::firmwareVersion);
    const juce::String closingLine = UserTexts::closingLine;

    template <typename ComponentType>
    ComponentType* findChild (juce::Component& parent, const juce::String& name)
    {
        for (auto* child : parent.getChildren())
            if (child->getName() == name)
                return dynamic_cast<ComponentType*> (child);

        return nullptr;
    }

    /** The alert keeps its message in its accessible description, after the title. */
    juce::String messageOf (juce::AlertWindow& alert)
    {
        return alert.getDescription().fromFirstOccurrenceOf (alert.getName() + ". ", false, false);
    }

    //==============================================================================
    /** What the user sees of the panel's children. */
    struct View
    {
        juce::String status;
        juce::String buttonText;
        bool buttonEnabled;
        double bar;

        bool operator== (const View& other) const
        {
            return status == other.status && buttonText == other.buttonText
                && buttonEnabled == other.buttonEnabled && bar == other.bar;
        }
    };

    void PrintTo (const View& view, std::ostream* os)
    {
        *os << "{ \"" << view.status.replace ("\n", "\\n") << "\", \"" << view.buttonText << "\", "
            << (view.buttonEnabled ? "enabled" : "disabled") << ", bar " << view.bar << " }";
    }

    View viewOf (UIComponent& panel)
    {
        auto* status = findChild<juce::DrawableText> (panel, "infoText");
        auto* button = findChild<juce::TextButton> (panel, "Update Button");
        auto* bar = findChild<juce::ProgressBar> (panel, "Progress Bar");

        if (status == nullptr || button == nullptr || bar == nullptr)
            return { "<children missing>", {}, false, std::nan ("") };

        // The bar's accessible value is the value it is bound to and draws.
        auto* handler = bar->getAccessibilityHandler();
        auto* value = handler != nullptr ? handler->getValueInterface() : nullptr;

        return { status->getText(), button->getButtonText(), button->isEnabled(),
                 value != nullptr ? value->getCurrentValue() : std::nan ("") };
    }

    const View looking  { lookingText,  "Update", false, -1.0 };
    const View detected { detectedText, "Update", true,  -1.0 };

    View running (const juce::String& status, double bar)
    {
        return { status, UserTexts::pleaseWait, false, bar };
    }

    //==============================================================================
    /** Counts the clicks that reach the button's listeners. */
    struct ClickCounter  : public juce::Button::Listener
    {
        void buttonClicked (juce::Button*) override   { ++clicks; }
        int clicks = 0;
    };

    Action scanResult (int result, std::optional<bool> present = {}, bool hold = false)
    {
        Action action;
        action.result = result;
        action.present = present;
        action.hold = hold;
        return action;
    }

    const juce::String multipleDevicesText (UserTexts::multipleDevices);

    /** A scan that sees several bootloaders: the engine reports it in its result message. */
    Action severalDevices (bool present)
    {
        auto action = scanResult (-1, present);
        action.resultMessage = multipleDevicesText;
        return action;
    }

    Action step (int result, std::optional<double> store = {}, bool hold = false)
    {
        Action action;
        action.result = result;
        action.store = store;
        action.hold = hold;
        return action;
    }

    Action held (Action action)
    {
        action.hold = true;
        return action;
    }
}

//==============================================================================
class PanelTest  : public ::testing::Test
{
protected:
    void SetUp() override
    {
        quitRequestsBefore = TestApplication::get().quitRequests.load();
    }

    void TearDown() override
    {
        log->releaseAll();
        panel.reset();
        closeAnyAlert();
    }

    /** Creates the panel with the scripted engine and puts it on the screen. */
    void start()
    {
        panel = std::make_unique<UIComponent> (std::move (engine), nullptr);
        panel->addToDesktop (0);
        panel->setVisible (true);
    }

    juce::TextButton& button()   { return *findChild<juce::TextButton> (*panel, "Update Button"); }

    /** Waits until the engine is held at the named call; the status line and the button are
        then those the user sees when that call begins. */
    ::testing::AssertionResult reachCall (const std::string& name)
    {
        if (pumpUntil ([&] { return log->heldCall() == name; }))
            return ::testing::AssertionSuccess();

        return ::testing::AssertionFailure() << "the engine never reached " << name
                                             << "; held at \"" << log->heldCall() << "\"";
    }

    /** The view settles within a few timer ticks (the bar follows the progress value on a timer). */
    void expectView (const View& expected, const std::string& where)
    {
        pumpUntil ([&] { return viewOf (*panel) == expected; }, 2000);
        EXPECT_EQ (viewOf (*panel), expected) << "at " << where;
    }

    void pressUpdate()
    {
        ASSERT_TRUE (pumpUntil ([&] { return button().isEnabled(); })) << "the button was never enabled";
        ClickCounter counter;
        button().addListener (&counter);
        button().triggerClick();
        const bool delivered = pumpUntil ([&] { return counter.clicks > 0; });
        button().removeListener (&counter);
        ASSERT_TRUE (delivered) << "the click never reached the button";
    }

    void closeAnyAlert()
    {
        while (auto* alert = findAlertWindow())
        {
            alert->exitModalState (0);
            pumpFor (20);
        }
    }

    int quitRequests() const   { return TestApplication::get().quitRequests.load() - quitRequestsBefore; }

    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    std::unique_ptr<ScriptedUpdater> engine = std::make_unique<ScriptedUpdater> (log);
    std::unique_ptr<UIComponent> panel;
    int quitRequestsBefore = 0;
};

//==============================================================================
TEST_F (PanelTest, StartsLookingWithTheButtonDisabledAndTheBarBusy)
{
    start();
    pumpUntil ([&] { return log->calls().size() >= 3; });

    EXPECT_EQ (viewOf (*panel), looking);
    EXPECT_EQ (panel->getThreadName(), "UpdaterThread");
    EXPECT_TRUE (panel->isThreadRunning());

    EXPECT_EQ (panel->getBounds(), juce::Rectangle<int> (0, 0, 400, 200));
    EXPECT_EQ (findChild<juce::Component> (*panel, "Update Button")->getBounds(), juce::Rectangle<int> (150, 165, 100, 24));
    EXPECT_EQ (findChild<juce::Component> (*panel, "Progress Bar")->getBounds(), juce::Rectangle<int> (40, 125, 320, 24));

    auto* status = findChild<juce::DrawableText> (*panel, "infoText");
    EXPECT_EQ (status->getBounds(), juce::Rectangle<int> (0, 95, 400, 20));
    EXPECT_EQ (status->getJustification(), juce::Justification (juce::Justification::centred));
    EXPECT_EQ (status->getColour(), juce::Colours::white);
    EXPECT_FLOAT_EQ (status->getFont().getHeight(), 15.0f);

    for (auto& call : log->calls())
        EXPECT_EQ (call.name.rfind ("scan#", 0), 0u) << call.name;
}

TEST_F (PanelTest, PaintsTitleLogoHeadingAndStatusOnBlack)
{
    start();
    pumpFor (50);

    const auto image = panel->createComponentSnapshot (panel->getLocalBounds());
    ASSERT_EQ (image.getWidth(), 400);

    auto brightPixelsIn = [&image] (juce::Rectangle<int> area)
    {
        int count = 0;

        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.6f)
                    ++count;

        return count;
    };

    EXPECT_EQ (image.getPixelAt (0, 199), juce::Colours::black);
    EXPECT_EQ (image.getPixelAt (399, 0), juce::Colours::black);
    EXPECT_EQ (brightPixelsIn ({ 60, 0, 45, 55 }), 0) << "between the logo and the title";
    EXPECT_EQ (brightPixelsIn ({ 295, 0, 105, 55 }), 0) << "right of the title";
    EXPECT_GT (brightPixelsIn ({ 107, 1, 186, 50 }), 200) << "title picture";
    EXPECT_GT (brightPixelsIn ({ 3, 6, 50, 42 }), 200) << "logo";
    EXPECT_GT (brightPixelsIn ({ 0, 62, 400, 26 }), 200) << "heading";
    EXPECT_GT (brightPixelsIn ({ 0, 95, 400, 20 }), 100) << "status line";
}

TEST_F (PanelTest, StatusLineAndButtonFollowTheEngineOnlyWhenScanReportsAChange)
{
    struct Case { Action scan; View seenByNextScan; };

    // Each scan's outcome is checked at the start of the next one.
    const std::vector<Case> cases =
    {
        { scanResult (1,  true),  detected },
        { scanResult (0,  false), detected },   // no change reported: nothing is shown
        // Several devices: the first line of the engine's message, and no update may start,
        // whether or not one of them is remembered.
        { severalDevices (false), { "Multiple ZQ-4s detected. ", "Update", false, -1.0 } },
        { severalDevices (true),  { "Multiple ZQ-4s detected. ", "Update", false, -1.0 } },
        // One device again: its text comes back although the remembered device did not change.
        { scanResult (0,  true),  detected },
        { scanResult (0,  true),  detected },
        { scanResult (1,  false), looking },
    };

    for (size_t i = 0; i < cases.size(); ++i)
        engine->script ("scan", { i == 0 ? cases[i].scan : held (cases[i].scan) });

    engine->script ("scan", { scanResult (0, {}, true) });
    start();

    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto next = "scan#" + std::to_string (i + 1);
        ASSERT_TRUE (reachCall (next));
        expectView (cases[i].seenByNextScan, next);
        log->release();
    }

    // isDevicePresent is asked once per refresh, and only on the panel's thread.
    const auto queries = log->presenceQueries();
    EXPECT_GE (queries.size(), 5u);
    EXPECT_LE (queries.size(), 10u);

    for (auto& query : queries)
        EXPECT_EQ (query.thread, panel->getThreadId());
}

//==============================================================================
/** One run from the press of the button to the final box, and what the user sees at the start
    of each held call and while the box is open. */
struct Turn
{
    std::string operation;
    Action action;
    std::optional<View> seenOnEntry;
};

struct Run
{
    std::string name;
    std::vector<Turn> turns;
    juce::String boxTitle;
    juce::String boxMessage;
    View seenWithTheBox;
    int loopEndsAfterBox;   // the poll interval of the last pass
};

void PrintTo (const Run& run, std::ostream* os)   { *os << run.name; }

class PanelRunTest  : public PanelTest,
                      public ::testing::WithParamInterface<Run>
{
};

TEST_P (PanelRunTest, ShowsEachPhaseThenTheFinalBoxAndQuitsAfterOK)
{
    const auto& run = GetParam();

    engine->script ("scan", { scanResult (1, true) });

    for (auto& turn : run.turns)
    {
        auto action = turn.action;
        action.hold = turn.seenOnEntry.has_value();
        engine->script (turn.operation, { action });
    }

    start();
    const auto panelThread = panel->getThreadId();
    ASSERT_NO_FATAL_FAILURE (pressUpdate());

    std::map<std::string, int> counts;
    std::vector<std::string> expectedSteps;

    for (auto& turn : run.turns)
    {
        const auto name = turn.operation + "#" + std::to_string (counts[turn.operation]++);
        expectedSteps.push_back (name);

        if (turn.seenOnEntry)
        {
            ASSERT_TRUE (reachCall (name));
            expectView (*turn.seenOnEntry, name);
            log->release();
        }
    }

    ASSERT_TRUE (pumpUntil ([] { return findAlertWindow() != nullptr; })) << "no final box";
    auto* alert = findAlertWindow();

    EXPECT_EQ (alert->getName(), run.boxTitle);
    EXPECT_EQ (messageOf (*alert), run.boxMessage + closingLine);
    EXPECT_EQ (alert->getAlertType(), juce::MessageBoxIconType::InfoIcon);
    ASSERT_EQ (alert->getNumButtons(), 1);
    expectView (run.seenWithTheBox, "the final box");

    // The thread waits for the box however long it stays open.
    pumpFor (300);
    EXPECT_TRUE (panel->isThreadRunning());
    EXPECT_EQ (quitRequests(), 0);

    const auto pressed = juce::Time::getMillisecondCounterHiRes();
    alert->triggerButtonClick ("OK");
    ASSERT_TRUE (pumpUntil ([&] { return ! panel->isThreadRunning(); })) << "the loop did not end after OK";
    EXPECT_GE (juce::Time::getMillisecondCounterHiRes() - pressed, run.loopEndsAfterBox - 2.0)
        << "the pass after the box did not wait its poll interval";
    EXPECT_EQ (quitRequests(), 1);
    EXPECT_EQ (findAlertWindow(), nullptr);

    // The steps ran in order on the panel's thread, each called with the value the bar showed.
    std::vector<std::string> steps;

    for (auto& call : log->calls())
    {
        EXPECT_EQ (call.thread, panelThread) << call.name;

        if (call.name.rfind ("scan#", 0) != 0)
            steps.push_back (call.name);
    }

    EXPECT_EQ (steps, expectedSteps);
}

INSTANTIATE_TEST_SUITE_P (Runs, PanelRunTest, ::testing::Values (
    Run { "Complete",
          {
              { "initialise", step (1, 0.33), running (UserTexts::initialising, -1.0) },
              { "initialise", step (1, 0.67), running (UserTexts::initialising, 0.33) },
              { "initialise", step (2, 1.0),  running (UserTexts::initialising, 0.67) },
              { "erase",      step (2, 0.5),  running (UserTexts::erasing, 0.0) },
              { "erase",      step (3, 1.0),  running (UserTexts::erasing, 0.5) },
              { "program",    step (3, 0.25), running (UserTexts::programming, 0.0) },
              { "program",    step (4, 0.75), running (UserTexts::programming, 0.25) },
              { "tidyUp",     [] { auto a = step (4, 0.1); a.pollInterval = 100; return a; }(), running (UserTexts::tidyingUp, 0.0) },
              { "tidyUp",     step (5, 0.2),  running (UserTexts::tidyingUp, 0.1) },
          },
          UserTexts::updateComplete, successText, running (UserTexts::finished, 0.0), 100 },

    Run { "FailedWhileErasing",
          {
              { "initialise", step (2, 1.0),  {} },
              { "erase",      step (2, 0.4),  running (UserTexts::erasing, 0.0) },
              { "erase",      [] { auto a = step (6); a.resultMessage = failureText (Failure::eraseFailed); return a; }(),
                                              running (UserTexts::erasing, 0.4) },
          },
          UserTexts::updateFailed, failureText (Failure::eraseFailed), running (UserTexts::erasing, 0.4), 50 },

    Run { "FailedToOpen",
          {
              { "initialise", [] { auto a = step (6); a.resultMessage = failureText (Failure::cannotOpen); return a; }(),
                                              running (UserTexts::initialising, -1.0) },
          },
          UserTexts::updateFailed, failureText (Failure::cannotOpen),
          running (UserTexts::initialising, -1.0), 50 }),
    [] (const ::testing::TestParamInfo<Run>& info) { return info.param.name; });

//==============================================================================
TEST_F (PanelTest, APressStaysPendingWhileTheLockIsRefused)
{
    auto stopping = scanResult (1, true, true);
    stopping.stopThread = true;

    engine->script ("scan", { scanResult (1, true), stopping })
           .script ("initialise", { step (1, {}, true) });
    start();

    ASSERT_TRUE (reachCall ("scan#1"));
    ASSERT_NO_FATAL_FAILURE (pressUpdate());

    // This pass is told to stop inside scan: the lock is refused for the status line and for
    // the request, and the loop ends without starting the update.
    log->release();
    ASSERT_TRUE (pumpUntil ([&] { return ! panel->isThreadRunning(); }));
    EXPECT_EQ (viewOf (*panel), detected);
    EXPECT_EQ (quitRequests(), 1);

    // Run again, the press is still there and is honoured on the first pass.
    panel->startThread();
    ASSERT_TRUE (reachCall ("initialise#0"));
    EXPECT_EQ (viewOf (*panel), running (UserTexts::initialising, -1.0));
    EXPECT_EQ (log->callNames(), (std::vector<std::string> { "scan#0", "scan#1", "scan#2", "initialise#0" }));
}

TEST_F (PanelTest, APressIsDroppedWhileSeveralBootloadersAreConnected)
{
    // A press made while one bootloader was shown, reaching the loop in the pass whose scan
    // sees a second one: no update starts, then or after the second has gone.
    engine->script ("scan", { scanResult (1, true), held (severalDevices (true)), held (scanResult (0, true)),
                              scanResult (0, true, true) })
           .script ("initialise", { step (1, {}, true) });
    start();

    ASSERT_TRUE (reachCall ("scan#1"));
    ASSERT_NO_FATAL_FAILURE (pressUpdate());
    log->release();

    ASSERT_TRUE (reachCall ("scan#2"));
    expectView ({ "Multiple ZQ-4s detected. ", "Update", false, -1.0 }, "scan#2");
    log->release();

    ASSERT_TRUE (reachCall ("scan#3"));
    expectView (detected, "scan#3");
    EXPECT_EQ (log->callNames(), (std::vector<std::string> { "scan#0", "scan#1", "scan#2", "scan#3" }));
}

TEST_F (PanelTest, ReadsThePollIntervalAfterEveryCall)
{
    auto slow = scanResult (0);
    slow.pollInterval = 600;
    auto fast = scanResult (0);
    fast.pollInterval = 20;

    engine->script ("scan", { scanResult (0), slow, fast, scanResult (0, {}, true) });
    start();
    ASSERT_TRUE (reachCall ("scan#3"));

    const auto calls = log->calls();
    const auto gap = [&calls] (size_t i) { return calls[i + 1].millisecondsOnEntry - calls[i].millisecondsOnEntry; };

    EXPECT_GE (gap (0), 49.0);   // the engine's initial 50 ms
    EXPECT_LT (gap (0), 400.0);
    EXPECT_GE (gap (1), 599.0);  // 600 ms set during scan#1
    EXPECT_LT (gap (2), 400.0);  // 20 ms set during scan#2
}

TEST_F (PanelTest, DeletingThePanelEndsAWaitAtOnce)
{
    auto longWait = scanResult (0);
    longWait.pollInterval = 60000;

    engine->script ("scan", { longWait });
    start();
    ASSERT_TRUE (pumpUntil ([&] { return log->calls().size() == 1 && log->callsInFlight() == 0; }));
    pumpFor (50);

    const auto before = juce::Time::getMillisecondCounterHiRes();
    panel.reset();
    const auto took = juce::Time::getMillisecondCounterHiRes() - before;

    EXPECT_LT (took, 1000.0);
    EXPECT_TRUE (log->engineDeleted());
    EXPECT_EQ (quitRequests(), 1);
    EXPECT_EQ (log->calls().size(), 1u);
}

TEST_F (PanelTest, DeletingThePanelEndsTheWaitForTheFinalBox)
{
    engine->script ("scan", { scanResult (1, true) })
           .script ("initialise", { step (6) });
    start();
    ASSERT_NO_FATAL_FAILURE (pressUpdate());
    ASSERT_TRUE (pumpUntil ([] { return findAlertWindow() != nullptr; }));

    const auto before = juce::Time::getMillisecondCounterHiRes();
    panel.reset();
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - before, 1000.0);
    EXPECT_TRUE (log->engineDeleted());
    EXPECT_EQ (quitRequests(), 1);

    // The box outlives the panel; closing it now must not reach the deleted panel.
    findAlertWindow()->triggerButtonClick ("OK");
    EXPECT_TRUE (pumpUntil ([] { return findAlertWindow() == nullptr; }));
}

TEST_F (PanelTest, DeletingThePanelWaitsForTheStepInFlight)
{
    // erase#0 is busy for 700 ms, deaf to the stop, like a USB request under way, and then
    // moves on to the next phase, whose status text then cannot get the lock.
    auto busy = step (3, 0.9, true);
    busy.busyMilliseconds = 700;

    engine->script ("scan", { scanResult (1, true) })
           .script ("initialise", { step (2) })
           .script ("erase", { busy });
    start();
    ASSERT_NO_FATAL_FAILURE (pressUpdate());
    ASSERT_TRUE (reachCall ("erase#0"));

    log->release();
    const auto before = juce::Time::getMillisecondCounterHiRes();
    panel.reset();
    const auto took = juce::Time::getMillisecondCounterHiRes() - before;

    EXPECT_GE (took, 500.0) << "the destructor did not wait for the step";
    EXPECT_TRUE (log->engineDeleted());
    EXPECT_FALSE (log->deletedDuringCall());
    EXPECT_EQ (quitRequests(), 1);
    EXPECT_EQ (log->callNames().back(), "erase#0");
}
