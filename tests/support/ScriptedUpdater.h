#pragma once

#include <Updater.h>

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/** What one call of the scripted engine does, in this order. */
struct Action
{
    int result = 0;
    bool hold = false;                  // block on entry until the test releases the call
    int busyMilliseconds = 0;           // then stay busy, deaf to stop requests, like a USB transfer
    std::string busyUntilExists;        // or make FILE.began, then stay so until a test makes
                                        // FILE (at most a minute)
    bool stopThread = false;            // ask the calling thread to stop
    std::optional<bool> present;        // the device the engine remembers from now on
    std::optional<double> store;        // stored into the progress value
    std::optional<int> pollInterval;
    std::optional<juce::String> resultMessage;
};

/** What the scripted engine saw, shared with the test so that it outlives the engine. */
class EngineLog
{
public:
    struct Call
    {
        std::string name;                     // "scan#0", "erase#1", ...
        juce::Thread::ThreadID thread;
        double progressOnEntry;               // NaN for scan
        double millisecondsOnEntry;
    };

    struct PresenceQuery
    {
        juce::Thread::ThreadID thread;
        bool messageThreadLocked;
    };

    std::vector<Call> calls() const                   { const std::lock_guard<std::mutex> l (mutex); return callList; }
    std::vector<PresenceQuery> presenceQueries() const { const std::lock_guard<std::mutex> l (mutex); return queries; }
    std::string heldCall() const                       { const std::lock_guard<std::mutex> l (mutex); return held; }
    bool engineDeleted() const                         { const std::lock_guard<std::mutex> l (mutex); return deleted; }
    bool deletedDuringCall() const                     { const std::lock_guard<std::mutex> l (mutex); return deletedInCall; }
    int callsInFlight() const                          { const std::lock_guard<std::mutex> l (mutex); return inFlight; }

    std::vector<std::string> callNames() const
    {
        std::vector<std::string> names;

        for (auto& call : calls())
            names.push_back (call.name);

        return names;
    }

    /** Lets the held call go on. */
    void release()
    {
        const std::lock_guard<std::mutex> l (mutex);
        held.clear();
        changed.notify_all();
    }

    /** Lets the held call go on and holds no call from now on. */
    void releaseAll()
    {
        const std::lock_guard<std::mutex> l (mutex);
        holding = false;
        held.clear();
        changed.notify_all();
    }

private:
    friend class ScriptedUpdater;

    void enter (const std::string& name, double progressOnEntry, bool hold)
    {
        std::unique_lock<std::mutex> l (mutex);
        ++inFlight;
        callList.push_back ({ name, juce::Thread::getCurrentThreadId(), progressOnEntry,
                              juce::Time::getMillisecondCounterHiRes() });

        if (hold && holding)
        {
            held = name;
            changed.wait (l, [this, name] { return held != name; });
        }
    }

    void leave()
    {
        const std::lock_guard<std::mutex> l (mutex);
        --inFlight;
    }

    void queryPresence()
    {
        const auto locked = juce::MessageManager::getInstance()->currentThreadHasLockedMessageManager();
        const std::lock_guard<std::mutex> l (mutex);
        queries.push_back ({ juce::Thread::getCurrentThreadId(), locked });
    }

    void engineGone()
    {
        const std::lock_guard<std::mutex> l (mutex);
        deleted = true;
        deletedInCall = inFlight > 0;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> callList;
    std::vector<PresenceQuery> queries;
    std::string held;
    int inFlight = 0;
    bool holding = true;
    bool deleted = false;
    bool deletedInCall = false;
};

/** An engine that plays a script: a queue of actions for each operation. When a queue runs
    dry, scan reports no change and a step asks to be called again.
*/
class ScriptedUpdater  : public Updater
{
public:
    explicit ScriptedUpdater (std::shared_ptr<EngineLog> logToWrite)
        : log (std::move (logToWrite))
    {
    }

    ~ScriptedUpdater() override
    {
        log->engineGone();
    }

    ScriptedUpdater& script (const std::string& operation, std::vector<Action> actions)
    {
        auto& queue = scripts[operation];
        queue.insert (queue.end(), actions.begin(), actions.end());
        return *this;
    }

    bool isDevicePresent() override
    {
        log->queryPresence();
        return present;
    }

    int scan() override                                 { return play ("scan", nullptr, 0); }
    int initialise (ProgressValue* progress) override   { return play ("initialise", progress, StepResult::initialising); }
    int erase (ProgressValue* progress) override        { return play ("erase", progress, StepResult::erasing); }
    int program (ProgressValue* progress) override      { return play ("program", progress, StepResult::programming); }
    int tidyUp (ProgressValue* progress) override       { return play ("tidyUp", progress, StepResult::tidyingUp); }
    int readMemoryLayout() override                     { return 0; }

private:
    int play (const std::string& operation, ProgressValue* progress, int ownPhase)
    {
        Action action;
        action.result = ownPhase;

        auto& queue = scripts[operation];

        if (! queue.empty())
        {
            action = queue.front();
            queue.pop_front();
        }

        const auto name = operation + "#" + std::to_string (callCounts[operation]++);
        log->enter (name, progress != nullptr ? progress->load() : std::numeric_limits<double>::quiet_NaN(),
                    action.hold);

        if (action.busyMilliseconds > 0)
            std::this_thread::sleep_for (std::chrono::milliseconds (action.busyMilliseconds));

        if (! action.busyUntilExists.empty())
        {
            const juce::File release (action.busyUntilExists);
            juce::File (release.getFullPathName() + ".began").create();

            for (int look = 0; look < 6000 && ! release.exists(); ++look)
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        if (action.stopThread)
            juce::Thread::getCurrentThread()->signalThreadShouldExit();

        if (action.present)        present = *action.present;
        if (action.store)          progress->store (*action.store);
        if (action.pollInterval)   pollInterval = *action.pollInterval;
        if (action.resultMessage)  resultMessage = *action.resultMessage;

        log->leave();
        return action.result;
    }

    std::shared_ptr<EngineLog> log;
    std::map<std::string, std::deque<Action>> scripts;
    std::map<std::string, int> callCounts;
    bool present = false;
};
