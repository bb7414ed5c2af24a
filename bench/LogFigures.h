#pragma once

#include <dfuse_emulator/RequestLog.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zq4bench
{
    using dfuse_emulator::Clock;
    using dfuse_emulator::LoggedRequest;

    /** What the emulated bootloader's request log says about one download: how many of each
        request it saw, and the time the bootloader itself imposed on the host.

        The host cannot go faster than the device lets it: after a busy status answer it has
        to wait the answer's bwPollTimeout, and when the device is still working after that
        it holds the next request until it is done. So the poll timeouts plus the time
        requests were held are the device's share of the floor; they never overlap, as a
        request is only held for work left over once the host has waited.
    */
    struct LogFigures
    {
        int requests = 0;
        int busyAnswers = 0;
        int eraseCommands = 0;
        int setAddressCommands = 0;
        int dataBlocks = 0;
        uint64_t bytesWritten = 0;

        Clock::time_point firstReceived;
        Clock::time_point lastAnswered;

        double span = 0;           // seconds from the first request's arrival to the last answer
        double pollTimeouts = 0;   // seconds the busy answers asked the host to wait
        double held = 0;           // seconds the device held requests while it worked

        double deviceFloor() const   { return pollTimeouts + held; }
    };

    LogFigures summarise (const std::vector<LoggedRequest>& log);

    /** The phase of the update a request belongs to, told from the log alone: everything
        before the first erase command is initialising, everything from the first set-address
        command on is programming. */
    enum class LogPhase { initialising = 1, erasing = 2, programming = 3 };

    std::vector<LogPhase> phasesOf (const std::vector<LoggedRequest>& log);

    /** Writes one line per request, times in seconds from origin:
        received answered kind phase bytes-written-so-far poll-timeout-ms */
    bool writeTimeline (const std::string& path, const std::vector<LoggedRequest>& log, Clock::time_point origin);

    double secondsBetween (Clock::time_point from, Clock::time_point to);
}
