/*
 * Runs an engine to its end on a thread of its own and records the wall time, CPU time and result
 * of each call. The result of one call is the phase of the next, so a phase repeats for as long as
 * its call returns its own number. The results are plain members without a lock, to be read after
 * runToEnd has returned.
 */
#include "PhaseLoop.h"

#include <ctime>
#include <sys/resource.h>

namespace zq4bench
{
    double threadCpuSeconds()
    {
        timespec now {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &now);
        return double (now.tv_sec) + double (now.tv_nsec) / 1e9;
    }

    std::pair<double, double> threadUserAndSystemSeconds()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return { double (usage.ru_utime.tv_sec) + double (usage.ru_utime.tv_usec) / 1e6,
                 double (usage.ru_stime.tv_sec) + double (usage.ru_stime.tv_usec) / 1e6 };
    }

    PhaseLoop::PhaseLoop (Updater& engine, bool pacedLikeThePanel)
        : juce::Thread ("UpdaterThread"),
          updater (engine),
          paced (pacedLikeThePanel)
    {
    }

    void PhaseLoop::runToEnd()
    {
        startThread();
        // Minus one waits without a time limit.
        waitForThreadToExit (-1);
    }

    void PhaseLoop::run()
    {
        ProgressValue progress { -1.0 };
        int phase = StepResult::initialising;

        // A result below initialising, or from complete upwards, ends the loop.
        while (phase >= StepResult::initialising && phase < StepResult::complete && ! threadShouldExit())
        {
            Pass pass;
            pass.phase = phase;
            pass.start = Clock::now();
            const auto cpuBefore = threadCpuSeconds();
            const auto splitBefore = threadUserAndSystemSeconds();

            pass.result = call (phase, progress);

            pass.cpuSeconds = threadCpuSeconds() - cpuBefore;
            const auto splitAfter = threadUserAndSystemSeconds();
            pass.userSeconds = splitAfter.first - splitBefore.first;
            pass.systemSeconds = splitAfter.second - splitBefore.second;
            // Taken after the CPU readings, so the wall time includes the cost of taking them.
            pass.end = Clock::now();

            // The panel starts every phase with an empty bar.
            if (pass.result == phase + 1)
                progress = 0.0;

            phase = pass.result;

            if (paced)
            {
                // Read after the call, so an interval the engine changed during it counts at once.
                // The pass records the interval asked for, not the time measured.
                pass.waitAfter = updater.pollInterval;
                wait (pass.waitAfter);
            }

            passes.push_back (pass);
        }

        finalPhase = phase;
        ended = Clock::now();
    }

    int PhaseLoop::call (int phase, ProgressValue& progress)
    {
        switch (phase)
        {
            case StepResult::initialising: return updater.initialise (&progress);
            case StepResult::erasing:      return updater.erase (&progress);
            case StepResult::programming:  return updater.program (&progress);
            // The loop condition admits only phases before complete, so this takes what follows
            // programming.
            default:                       return updater.tidyUp (&progress);
        }
    }
}
