#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace dfuse_emulator
{
    /** Runs actions at given times on a thread of its own: the moment a held answer becomes
        ready, an unplug after a request, a device plugged in later. */
    class Scheduler
    {
    public:
        using TimePoint = std::chrono::steady_clock::time_point;

        Scheduler();
        ~Scheduler();

        void at (TimePoint when, std::function<void()> action);

        /** Waits until every action that is due by now has run. */
        void waitForDueActions();

        /** Drops the actions that have not run yet and waits for a running one to end. */
        void stop();

    private:
        void run();

        std::mutex lock;
        std::condition_variable changed, ran;
        std::multimap<TimePoint, std::function<void()>> actions;
        bool stopping = false;
        bool running = false;
        std::thread thread;

        Scheduler (const Scheduler&) = delete;
        Scheduler& operator= (const Scheduler&) = delete;
    };
}
