#include "Scheduler.h"

namespace dfuse_emulator
{
    Scheduler::Scheduler()
        : thread ([this] { run(); })
    {
    }

    Scheduler::~Scheduler()
    {
        stop();
    }

    void Scheduler::at (TimePoint when, std::function<void()> action)
    {
        std::lock_guard<std::mutex> guard (lock);

        if (stopping)
            return;

        actions.emplace (when, std::move (action));
        changed.notify_one();
    }

    void Scheduler::waitForDueActions()
    {
        std::unique_lock<std::mutex> guard (lock);
        const auto now = std::chrono::steady_clock::now();

        ran.wait (guard, [this, now]
        {
            return stopping || (! running && (actions.empty() || actions.begin()->first > now));
        });
    }

    void Scheduler::stop()
    {
        {
            std::lock_guard<std::mutex> guard (lock);
            stopping = true;
            actions.clear();
            changed.notify_one();
            ran.notify_all();
        }

        if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
            thread.join();
    }

    void Scheduler::run()
    {
        std::unique_lock<std::mutex> guard (lock);

        while (! stopping)
        {
            if (actions.empty())
            {
                changed.wait (guard);
                continue;
            }

            auto next = actions.begin();
            auto due = next->first;    // a copy: the entry may go while waiting

            if (std::chrono::steady_clock::now() < due)
            {
                changed.wait_until (guard, due);
                continue;
            }

            auto action = std::move (next->second);
            actions.erase (next);
            running = true;

            guard.unlock();
            action();
            guard.lock();

            running = false;
            ran.notify_all();
        }
    }
}
