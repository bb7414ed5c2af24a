#include "LogFigures.h"

#include <DfuConstants.h>

#include <fstream>

namespace zq4bench
{
    namespace
    {
        bool isClassRequest (const LoggedRequest& r)
        {
            return (r.bmRequestType & 0x60) == 0x20;
        }

        bool isDfuSeCommand (const LoggedRequest& r, uint8_t command)
        {
            return isClassRequest (r) && r.bRequest == dfu::DFU_DNLOAD && r.wValue == dfu::dfuseCommandBlock
                && ! r.outData.empty() && r.outData[0] == command;
        }

        bool isDataBlock (const LoggedRequest& r)
        {
            return isClassRequest (r) && r.bRequest == dfu::DFU_DNLOAD && r.wValue >= dfu::dfuseFirstDataBlock
                && ! r.outData.empty();
        }

        bool isBusyStatus (const LoggedRequest& r)
        {
            return isClassRequest (r) && r.bRequest == dfu::DFU_GETSTATUS && r.inData.size() >= 6
                && r.inData[4] == dfu::dfuDNBUSY;
        }

        uint32_t pollTimeoutOf (const LoggedRequest& r)
        {
            if (! isClassRequest (r) || r.bRequest != dfu::DFU_GETSTATUS || r.inData.size() < 6)
                return 0;

            return uint32_t (r.inData[1]) | uint32_t (r.inData[2]) << 8 | uint32_t (r.inData[3]) << 16;
        }

        const char* kindOf (const LoggedRequest& r)
        {
            if (isDfuSeCommand (r, dfu::dfuseErase))             return "erase";
            if (isDfuSeCommand (r, dfu::dfuseSetAddressPointer)) return "address";
            if (isDataBlock (r))                                 return "data";
            if (isBusyStatus (r))                                return "busy";
            if (isClassRequest (r) && r.bRequest == dfu::DFU_GETSTATUS) return "status";
            return "other";
        }
    }

    double secondsBetween (Clock::time_point from, Clock::time_point to)
    {
        return std::chrono::duration<double> (to - from).count();
    }

    LogFigures summarise (const std::vector<LoggedRequest>& log)
    {
        LogFigures figures;

        if (log.empty())
            return figures;

        figures.requests = int (log.size());
        figures.firstReceived = log.front().received;
        figures.lastAnswered = log.front().answered;

        for (auto& r : log)
        {
            figures.held += secondsBetween (r.received, r.answered);

            if (r.answered > figures.lastAnswered)
                figures.lastAnswered = r.answered;

            if (isBusyStatus (r))
            {
                ++figures.busyAnswers;
                figures.pollTimeouts += pollTimeoutOf (r) / 1000.0;
            }

            if (isDfuSeCommand (r, dfu::dfuseErase))
                ++figures.eraseCommands;
            else if (isDfuSeCommand (r, dfu::dfuseSetAddressPointer))
                ++figures.setAddressCommands;
            else if (isDataBlock (r))
            {
                ++figures.dataBlocks;
                figures.bytesWritten += r.outData.size();
            }
        }

        figures.span = secondsBetween (figures.firstReceived, figures.lastAnswered);
        return figures;
    }

    std::vector<LogPhase> phasesOf (const std::vector<LoggedRequest>& log)
    {
        std::vector<LogPhase> phases;
        auto phase = LogPhase::initialising;

        for (auto& r : log)
        {
            if (phase == LogPhase::initialising && isDfuSeCommand (r, dfu::dfuseErase))
                phase = LogPhase::erasing;
            else if (phase != LogPhase::programming && isDfuSeCommand (r, dfu::dfuseSetAddressPointer))
                phase = LogPhase::programming;

            phases.push_back (phase);
        }

        return phases;
    }

    bool writeTimeline (const std::string& path, const std::vector<LoggedRequest>& log, Clock::time_point origin)
    {
        std::ofstream file (path, std::ios::trunc);
        file << "# received answered kind phase bytes-written poll-timeout-ms\n";

        const auto phases = phasesOf (log);
        uint64_t written = 0;

        for (size_t i = 0; i < log.size(); ++i)
        {
            auto& r = log[i];

            if (isDataBlock (r))
                written += r.outData.size();

            file << secondsBetween (origin, r.received) << ' ' << secondsBetween (origin, r.answered) << ' '
                 << kindOf (r) << ' ' << int (phases[i]) << ' ' << written << ' ' << pollTimeoutOf (r) << '\n';
        }

        return file.good();
    }
}
