#pragma once

#include <Updater.h>

#include <dfuse_emulator/RequestLog.h>

#include <juce_core/juce_core.h>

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

    /** Drives an engine through a whole update the way the panel's thread does: one call per
        pass, the engine's pollInterval between passes (when paced), on a juce::Thread so that
        the engine's own waits behave as they do in the program. Without pacing the passes
        follow each other at once. */
    class PhaseLoop  : public juce::Thread
    {
    public:
        PhaseLoop (Updater& engine, bool paced);

        void run() override;

        /** Starts the loop and waits for it to end. */
        void runToEnd();

        std::vector<Pass> passes;
        int finalPhase = 0;
        Clock::time_point ended;   // after the wait that follows the last call

    private:
        int call (int phase, ProgressValue& progress);

        Updater& updater;
        const bool paced;
    };

    double threadCpuSeconds();

    /** User and kernel time of the calling thread so far. */
    std::pair<double, double> threadUserAndSystemSeconds();
}
