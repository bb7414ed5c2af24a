#pragma once

// Whole updates for tests and benchmarks, run by the product's own UpdateDriver on a thread of
// the panel's name: a stand-in for the user who presses Update at once and closes the final box
// at once, and a wrapper around the engine that records every step call the driver makes. The
// rules of an update stay in the driver; nothing here calls a step on its own.
#include <UpdateDriver.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

namespace zq4test
{
    using SteadyClock = std::chrono::steady_clock;

    /** One step call as the driver made it. */
    struct StepCall
    {
        int phase = 0;               // the step that was called
        int result = 0;              // what it returned
        double progressAfter = 0;    // the bar as the step left it, before the driver empties it
        SteadyClock::time_point start, end;
    };

    //==============================================================================
    /** Passes every call on to the engine under test and records the step calls. What the
        driver reads of an engine (poll interval, result message ...) is taken over from it
        after each call. */
    class RecordingUpdater  : public Updater
    {
    public:
        explicit RecordingUpdater (Updater& engineToRecord)
            : engine (engineToRecord)
        {
            takeOver();
        }

        bool isDevicePresent() override    { return engine.isDevicePresent(); }

        int scan() override
        {
            const int change = engine.scan();
            takeOver();
            return change;
        }

        int initialise (ProgressValue* p) override   { return step (StepResult::initialising, &Updater::initialise, p); }
        int erase (ProgressValue* p) override        { return step (StepResult::erasing, &Updater::erase, p); }
        int program (ProgressValue* p) override      { return step (StepResult::programming, &Updater::program, p); }
        int tidyUp (ProgressValue* p) override       { return step (StepResult::tidyingUp, &Updater::tidyUp, p); }

        int readMemoryLayout() override
        {
            const int result = engine.readMemoryLayout();
            takeOver();
            return result;
        }

        std::vector<StepCall> calls;

        /** Both run on the driver's thread, right around each step call. */
        std::function<void (int phase)> beforeEachCall;
        std::function<void (const StepCall&)> afterEachCall;

    private:
        int step (int phase, int (Updater::* function) (ProgressValue*), ProgressValue* progress)
        {
            engine.log = log.load();

            if (beforeEachCall)
                beforeEachCall (phase);

            StepCall call;
            call.phase = phase;
            call.start = SteadyClock::now();
            call.result = (engine.*function) (progress);
            call.end = SteadyClock::now();
            call.progressAfter = progress->load();

            takeOver();
            calls.push_back (call);

            if (afterEachCall)
                afterEachCall (call);

            return call.result;
        }

        void takeOver()
        {
            segments = engine.segments;
            pollInterval = engine.pollInterval;
            firmwareData = engine.firmwareData;
            firmwareSize = engine.firmwareSize;
            firmwareBase = engine.firmwareBase;
            offset = engine.offset;
            resultMessage = engine.resultMessage;
        }

        Updater& engine;
    };

    //==============================================================================
    /** Stands in for the user: Update is pressed before the first scan (unless told otherwise)
        and the final box is closed as soon as it is shown. Records what the window would have shown. */
    class StandInUser  : public UpdateView
    {
    public:
        void showDevice (const juce::String& statusText, bool updateAllowed) override
        {
            statusTexts.push_back (statusText);
            allowed = updateAllowed;
        }

        bool beginUpdate (const juce::String& phaseText) override
        {
            if (! pressed)
                return false;

            if (whenPressed)
                whenPressed();

            phaseTexts.push_back (phaseText);
            return true;
        }

        void dropUpdateRequest() override   { ++droppedPresses; }

        void showPhase (const juce::String& phaseText) override
        {
            phaseTexts.push_back (phaseText);

            if (whenPhaseShown)
                whenPhaseShown (phaseText);
        }

        void showOutcome (const juce::String& title, const juce::String& message) override
        {
            outcomeTitle = title;
            outcomeMessage = message;
            outcomeShownAt = SteadyClock::now();
        }

        /** Update is pressed from the start, unless a test clears this and presses later. */
        std::atomic<bool> pressed { true };

        /** Runs on the driver's thread once the press is taken, before the first step. */
        std::function<void()> whenPressed;

        /** Runs on the driver's thread when a new phase is shown. */
        std::function<void (const juce::String&)> whenPhaseShown;

        std::vector<juce::String> statusTexts, phaseTexts;
        bool allowed = false;
        int droppedPresses = 0;
        juce::String outcomeTitle, outcomeMessage;
        SteadyClock::time_point outcomeShownAt;
    };

    //==============================================================================
    /** The driver on a thread of the panel's name, as the panel runs it, for one engine. */
    class DrivenUpdate  : public juce::Thread
    {
    public:
        explicit DrivenUpdate (Updater& engine, bool pacedLikeThePanel = false)
            : juce::Thread ("UpdaterThread"),
              recorder (engine),
              paced (pacedLikeThePanel)
        {
        }

        ~DrivenUpdate() override
        {
            stopThread (-1);
        }

        void run() override
        {
            UpdateDriver driver (recorder, progress, user, log);
            driver.setPaced (paced);
            lastPhase = driver.run (*this);
        }

        /** Runs the update until the final box has been shown and closed. Returns the last
            phase: complete or failed. */
        int runToEnd()
        {
            startThread();
            waitForThreadToExit (-1);
            return lastPhase;
        }

        /** The phase whose step returned failed, or idle. */
        int failedIn() const
        {
            return ! recorder.calls.empty() && recorder.calls.back().result == StepResult::failed
                       ? recorder.calls.back().phase : (int) StepResult::idle;
        }

        std::vector<int> results() const
        {
            std::vector<int> list;

            for (auto& call : recorder.calls)
                list.push_back (call.result);

            return list;
        }

        RecordingUpdater recorder;
        StandInUser user;
        UpdateLog* log = nullptr;   // where the record of the update goes, if anywhere
        ProgressValue progress { -1.0 };
        std::atomic<int> lastPhase { StepResult::idle };

    private:
        const bool paced;
    };
}
