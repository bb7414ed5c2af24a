/*
 * Measures an update by hanging two callbacks on the recorder of a driver that makes the engine
 * calls. The first stores CPU readings in locals of timeUpdate, the second subtracts them and
 * appends one pass, so the two must run in turn on the thread that makes the call. The totals are
 * copied out once the run has ended.
 */
#include "PassTimes.h"

#include <DrivenUpdate.h>

#include <ctime>
#include <type_traits>
#include <sys/resource.h>

namespace zq4bench
{
    double threadCpuSeconds()
    {
        // Nanoseconds are scaled to seconds: 2 s and 500000000 ns give 2.5.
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

    TimedUpdate timeUpdate (Updater& engine, bool paced, UpdateLog* log)
    {
        static_assert (std::is_same_v<Clock, zq4test::SteadyClock>, "pass times and the request log share one clock");

        TimedUpdate timed;
        zq4test::DrivenUpdate driven (engine, paced);
        driven.log = log;

        // Both callbacks hold these by reference, so they have to live in this frame until
        // runToEnd has returned.
        double cpuBefore = 0;
        std::pair<double, double> splitBefore;

        driven.recorder.beforeEachCall = [&] (int)
        {
            cpuBefore = threadCpuSeconds();
            splitBefore = threadUserAndSystemSeconds();
        };

        driven.recorder.afterEachCall = [&] (const zq4test::StepCall& call)
        {
            Pass pass;
            pass.cpuSeconds = threadCpuSeconds() - cpuBefore;
            const auto splitAfter = threadUserAndSystemSeconds();
            pass.userSeconds = splitAfter.first - splitBefore.first;
            pass.systemSeconds = splitAfter.second - splitBefore.second;
            pass.phase = call.phase;
            pass.result = call.result;
            pass.start = call.start;
            pass.end = call.end;

            // The driver waits the interval the engine asks for after this call.
            pass.waitAfter = paced ? driven.recorder.pollInterval : 0;
            timed.passes.push_back (pass);
        };

        // Passes are added during this call; the final phase is known only when it returns.
        timed.finalPhase = driven.runToEnd();
        timed.ended = driven.user.outcomeShownAt;
        return timed;
    }
}
