#pragma once

#include <Updater.h>

#include <dfuse_emulator/RequestLog.h>

#include <utility>
#include <vector>

namespace zq4bench
{
    using dfuse_emulator::Clock;

    /** One engine call and the wait after it. */
    struct Pass
    {
        int phase = 0;
        int result = 0;
        Clock::time_point start;
        Clock::time_point end;
        double cpuSeconds = 0;   // of the calling thread, inside the call
        double userSeconds = 0;  // the same split into user and kernel time (tick-sampled,
        double systemSeconds = 0; // so only sums over many calls are meaningful)
        int waitAfter = 0;       // milliseconds waited after the call (0 without pacing)
    };

    /** The step calls of a whole update and when it ended. */
    struct TimedUpdate
    {
        std::vector<Pass> passes;
        int finalPhase = 0;
        Clock::time_point ended;   // after the wait that follows the last call
    };

    /** Runs a whole update of an engine that has found its bootloader through the update
        driver, on a thread of the panel's name as the panel runs it, with the panel's pass
        waits (paced) or none, and times every step call. */
    TimedUpdate timeUpdate (Updater& engine, bool paced, UpdateLog* log = nullptr);

    double threadCpuSeconds();

    /** User and kernel time of the calling thread so far. */
    std::pair<double, double> threadUserAndSystemSeconds();
}
