#pragma once

namespace zq4bench
{
    /** How long threads other than the message thread held the message thread through a
        juce::MessageManagerLock, from the moment the lock was gained to its release, and how
        long they waited to gain it. Recorded by LockHolds.cpp, which wraps the lock's
        constructor and destructor at link time (the linker's --wrap), so the panel's code is
        timed exactly as the program builds it. */
    struct LockHoldFigures
    {
        int holds = 0;
        double longestHold = 0;      // seconds
        double totalHold = 0;
        double longestAcquire = 0;   // from the lock's construction until it was gained
    };

    /** The figures since the last call. */
    LockHoldFigures takeLockHoldFigures();
}
