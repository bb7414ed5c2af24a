#include "LockHolds.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zq4bench
{
    namespace
    {
        using Clock = std::chrono::steady_clock;

        std::mutex figuresLock;
        LockHoldFigures figures;

        // The panel never nests the lock, so one gain time per thread is enough.
        thread_local Clock::time_point gainedAt;
        thread_local bool holding = false;

        double secondsBetween (Clock::time_point from, Clock::time_point to)
        {
            return std::chrono::duration<double> (to - from).count();
        }
    }

    LockHoldFigures takeLockHoldFigures()
    {
        const std::lock_guard<std::mutex> guard (figuresLock);
        auto taken = figures;
        figures = {};
        return taken;
    }
}

// The mangled names of juce::MessageManagerLock::MessageManagerLock (juce::Thread*) and
// juce::MessageManagerLock::~MessageManagerLock(); the bench links with
// -Wl,--wrap=<name> for both, so calls to them from other objects land here.
extern "C"
{
    void __real__ZN4juce18MessageManagerLockC1EPNS_6ThreadE (juce::MessageManagerLock*, juce::Thread*);
    void __real__ZN4juce18MessageManagerLockD1Ev (juce::MessageManagerLock*);

    void __wrap__ZN4juce18MessageManagerLockC1EPNS_6ThreadE (juce::MessageManagerLock* self, juce::Thread* thread)
    {
        using namespace zq4bench;
        const auto constructed = Clock::now();
        __real__ZN4juce18MessageManagerLockC1EPNS_6ThreadE (self, thread);

        // On the message thread the lock is free and holds nothing up.
        if (! self->lockWasGained() || juce::MessageManager::existsAndIsCurrentThread())
            return;

        gainedAt = Clock::now();
        holding = true;

        const std::lock_guard<std::mutex> guard (figuresLock);
        figures.longestAcquire = std::max (figures.longestAcquire, secondsBetween (constructed, gainedAt));
    }

    void __wrap__ZN4juce18MessageManagerLockD1Ev (juce::MessageManagerLock* self)
    {
        using namespace zq4bench;
        __real__ZN4juce18MessageManagerLockD1Ev (self);

        if (! holding)
            return;

        holding = false;
        const auto held = secondsBetween (gainedAt, Clock::now());

        const std::lock_guard<std::mutex> guard (figuresLock);
        ++figures.holds;
        figures.totalHold += held;
        figures.longestHold = std::max (figures.longestHold, held);
    }
}
