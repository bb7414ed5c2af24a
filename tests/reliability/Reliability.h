#pragma once

// Support for the reliability tables: every row drives a whole update through the update
// driver against an emulated bootloader, then states what it saw in one shape (how the update
// ended, what was sent after the fault, what the flash holds) and compares it with the row.
#include "EmulatedBootloader.h"
#include "FlashShape.h"
#include "RowNames.h"

#include <Failures.h>
#include <UpdateLog.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace reliability
{
    using namespace zq4test;

    constexpr uint32_t flashSize = 1024 * 1024;
    constexpr uint8_t untouchedByte = 0x5a;   // the flash before the update, so every erase shows
    constexpr uint32_t imageSize = ZQ4_FIRMWARE_BYTES;

    /** The F4 bootloader with its whole flash holding something other than the erased value. */
    inline DeviceConfig bootloaderWithUsedFlash()
    {
        DeviceConfig config;
        config.initialFlash = std::vector<uint8_t> (flashSize, untouchedByte);
        return config;
    }

    //==============================================================================
    /** How a run ended, in the terms the tables use. */
    struct UpdateOutcome
    {
        int finalResult = StepResult::idle;   // complete or failed
        int failedIn = StepResult::idle;
        juce::String text;                    // the result message when the run failed
        int requestsAfterFault = -1;          // -1: not counted for this row
        FlashShape flash;

        bool operator== (const UpdateOutcome& other) const
        {
            return finalResult == other.finalResult && failedIn == other.failedIn && text == other.text
                && requestsAfterFault == other.requestsAfterFault && flash == other.flash;
        }

        std::string describe() const
        {
            static const char* const phases[] = { "idle", "initialising", "erasing", "programming", "tidying up", "complete", "failed" };
            std::ostringstream line;

            if (finalResult == StepResult::failed)
                line << "fails in " << phases[failedIn] << ": \"" << text.toStdString() << "\"";
            else if (finalResult == StepResult::complete)
                line << "update completes";
            else
                line << "ends in phase " << phases[finalResult];

            if (requestsAfterFault >= 0)
                line << "; " << requestsAfterFault << (requestsAfterFault == 1 ? " request" : " requests") << " after the fault";

            line << "; " << flash.describe();
            return line.str();
        }
    };

    inline UpdateOutcome failsIn (int phase, Failure failure, FlashShape flash, int requestsAfter = 0)
    {
        return { StepResult::failed, phase, failureText (failure), requestsAfter, flash };
    }

    inline UpdateOutcome completes (int requestsAfter = -1)
    {
        return { StepResult::complete, StepResult::idle, {}, requestsAfter, writtenBlocks (208, imageSize) };
    }

    //==============================================================================
    /** The requests of a clean update, from which faults are placed on the request that a
        call of the update makes. */
    struct CleanUpdate
    {
        std::vector<LoggedRequest> log;
        uint8_t layoutStringIndex = 0;

        /** The number of the nth download with this block number (nth 0: of the first
            request), plus `later` requests; 0 when there is none. */
        int numberOf (uint16_t blockNumber, int nth, int later) const
        {
            if (nth == 0)
                return later;

            int seen = 0;

            for (size_t i = 0; i < log.size(); ++i)
                if (log[i].bRequest == dfu::DFU_DNLOAD && log[i].wValue == blockNumber && ++seen == nth)
                    return i + (size_t) later < log.size() ? log[i + (size_t) later].number : 0;

            return 0;
        }
    };

    /** Where the clean update of this start state made by this very program is recorded;
        empty when the program file cannot be found. */
    inline std::string cleanUpdateRecord (StartState start)
    {
        char path[4096];
        const auto length = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
        struct stat program;

        if (length <= 0 || ::stat ("/proc/self/exe", &program) != 0)
            return {};

        auto folder = std::string (path, (size_t) length);
        folder = folder.substr (0, folder.rfind ('/')) + "/clean-updates";
        ::mkdir (folder.c_str(), 0755);
        return folder + "/" + toString (start) + "-" + std::to_string (program.st_mtim.tv_sec) + "."
             + std::to_string (program.st_mtim.tv_nsec) + "-" + std::to_string (program.st_size);
    }

    /** A clean update of a bootloader that starts in this state, made once. It needs a bus of
        its own, so call it first from SetUpTestSuite, before any test's bus exists.

        Every row is a process of its own under CTest: the first row to need a clean update
        records it beside this program, under a name made from the program file's time and
        size, and the others read it back instead of each making the same update again. A
        rebuilt program never reads what an earlier build recorded. */
    inline const CleanUpdate& cleanUpdate (StartState start = StartState::dfuIdle)
    {
        static std::map<StartState, CleanUpdate> made;
        auto found = made.find (start);

        if (found != made.end())
            return found->second;

        const auto recordName = cleanUpdateRecord (start);
        CleanUpdate result;

        if (! recordName.empty())
        {
            std::ifstream record (recordName);
            int layoutStringIndex = 0;

            if (record >> layoutStringIndex)
            {
                result.layoutStringIndex = (uint8_t) layoutStringIndex;
                LoggedRequest request;
                int bRequest = 0, wValue = 0;

                while (record >> request.number >> bRequest >> wValue)
                {
                    request.bRequest = (uint8_t) bRequest;
                    request.wValue = (uint16_t) wValue;
                    result.log.push_back (request);
                }

                return made[start] = result;
            }
        }

        {
            EmulatedBus bus;
            DeviceConfig config;
            config.startState = start;
            const auto id = bus.plug (config);
            STM32USBUpdater engine;
            DrivenUpdate (engine).runToEnd();
            result.log = bus.requestLog (id);
            result.layoutStringIndex = engine.interfaceStringIndex;
            bus.settle();
        }

        if (! recordName.empty())
        {
            // Written whole under another name, then renamed: a row that reads it meanwhile
            // finds either nothing (and makes its own) or all of it.
            const auto partName = recordName + "." + std::to_string (::getpid());
            {
                std::ofstream record (partName);
                record << (int) result.layoutStringIndex << "\n";

                for (const auto& request : result.log)
                    record << request.number << " " << (int) request.bRequest << " " << request.wValue << "\n";
            }
            std::rename (partName.c_str(), recordName.c_str());
        }

        return made[start] = result;
    }

    /** Exactly the request with this number, whatever its kind. */
    inline Fault requestNumbered (int number)
    {
        return Fault::on (RequestKind::anyControl).afterRequests (number - 1).onlyNth (1);
    }

    /** The cable pulled once the device has answered request `number`. The emulated device
        leaves the bus on a thread of its own a moment after that answer; on a real bus the
        next request meets a device that is gone, and so it does here, however busy the
        machine is. */
    inline std::vector<Fault> pulledAfterRequest (int number)
    {
        return { requestNumbered (number).unplug(), requestNumbered (number + 1).error (ENODEV) };
    }

    inline double secondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }

    //==============================================================================
    /** Finds the faulted request in a device's log: its number, or 0 when the fault hit a
        call before any control request (opening, claiming). */
    using FaultLocator = std::function<int (const std::vector<LoggedRequest>&)>;

    inline FaultLocator requestNumber (int number)
    {
        return [number] (const std::vector<LoggedRequest>&) { return number; };
    }

    inline FaultLocator beforeAnyRequest()
    {
        return requestNumber (0);
    }

    /** The first request with this bRequest (and wValue, unless negative). */
    inline FaultLocator firstRequest (uint8_t bRequest, int wValue = -1)
    {
        return [bRequest, wValue] (const std::vector<LoggedRequest>& log)
        {
            for (auto& r : log)
                if (r.bRequest == bRequest && (wValue < 0 || r.wValue == wValue))
                    return r.number;

            ADD_FAILURE() << "the faulted request was never sent";
            return -1;
        };
    }

    //==============================================================================
    /** The kind of fault a row's bootloader shows, for the matrix of docs/reliability.md:
        from its first fault, else from how it differs from the F4 bootloader. */
    inline std::string faultKindOf (const DeviceConfig& config, const UpdateOutcome& outcome)
    {
        if (! config.faults.empty())
        {
            const auto& fault = config.faults.front();

            switch (fault.action)
            {
                case FaultAction::unplug:      return "the cable pulled";
                case FaultAction::error:       return fault.value == ENODEV ? "the cable pulled" : "a libusb error";
                case FaultAction::refuse:      return "a libusb error";
                case FaultAction::stall:       return "a stall";
                case FaultAction::timeout:     return "a timeout";
                case FaultAction::shortAnswer: return "an answer cut short";
                case FaultAction::failStatus:  return "a refusal by the bootloader";
                case FaultAction::stuck:
                case FaultAction::reportBusy:  return "busy for ever";
                case FaultAction::pollTimeout: return "a long pause";
                case FaultAction::stay:        return "a state that sticks";
                case FaultAction::become:      return "a state that changes by itself";
                case FaultAction::report:      return "a status answer that does not tell the truth";
            }
        }

        if (outcome.text == juce::String (failureText (Failure::imageDoesNotFit)))
            return "a layout that cannot hold the image";

        if (config.layout != DeviceConfig().layout || config.layoutStringIndexZero)
            return "an odd layout string";

        if (config.descriptors != DeviceConfig().descriptors)
            return "odd descriptors";

        if (config.startState != StartState::dfuIdle)
            return "a start in another state";

        return "no fault: a clean update";
    }

    //==============================================================================
    /** A fresh bus per test, one whole update per row, the outcome in the table's terms. */
    class ReliabilityTest  : public EmulatedBootloaderTest
    {
    protected:
        struct Run
        {
            UpdateOutcome outcome;
            double seconds = 0;
            EmulatedBus::DeviceId device = 0;
            std::vector<int> results;   // of every step call
            juce::StringArray log;      // the events the update log recorded, without their times
        };

        /** The kind of fault for the report's matrix, where the row's bootloader does not show
            it (a cable pulled by the test itself); empty: from the row's bootloader. */
        std::string faultKind;

        /** What the flash holds, for the matrix, where the row judges it by other means than
            its shape (memory that has no flat picture); empty: from the flash's shape. */
        std::string flashKind;

        /** Drives a whole update against one bootloader made from config. With a locator,
            counts what was sent after the fault. `prepare` may change the engine (reached as
            `engine`) or hook into the run of the device before it starts. Once the engine is gone, the
            device must have been given back. */
        Run update (const DeviceConfig& config, FaultLocator locateFault = {},
                    const std::function<void (DrivenUpdate&, EmulatedBus::DeviceId)>& prepare = {})
        {
            Run result;
            result.device = bus->plug (config);

            auto& updater = makeEngine();

            shortenTimeoutIfSilent (updater, config);

            const auto* image = updater.firmwareData;
            juce::TemporaryFile logFile;
            UpdateLog log (logFile.getFile(), "reliability row");

            {
                DrivenUpdate driven (updater);
                driven.log = &log;

                if (prepare)
                    prepare (driven, result.device);

                const auto start = std::chrono::steady_clock::now();
                const int finalPhase = driven.runToEnd();
                result.seconds = secondsSince (start);
                result.results = driven.results();

                auto& outcome = result.outcome;
                outcome.finalResult = finalPhase;
                outcome.failedIn = driven.failedIn();
                outcome.text = finalPhase == StepResult::failed ? updater.resultMessage : juce::String();
            }

            if (locateFault)
            {
                const auto log = bus->requestLog (result.device);
                const int faulted = locateFault (log);
                result.outcome.requestsAfterFault = faulted >= 0 ? (int) log.size() - faulted : -1;
            }

            dropEngine();

            if (bus->isPlugged (result.device))
            {
                const auto device = bus->snapshot (result.device);
                EXPECT_EQ (device.openHandles, 0) << "the device was not closed";
                EXPECT_TRUE (device.claimedInterfaces.empty()) << "the interface was not released";
            }

            result.outcome.flash = shapeOf (bus->flash (result.device), config.initialFlash, image, imageSize);

            EXPECT_TRUE (log.flush (5000)) << "the update log was not written";
            juce::StringArray lines;
            lines.addLines (logFile.getFile().loadFileAsString());

            for (auto& line : lines)
                if (line.isNotEmpty())
                    result.log.add (line.fromFirstOccurrenceOf (" ", false, false));

            reportForTheMatrix (config, result);
            return result;
        }

        /** One line for scripts/reliability-report.sh, which makes the matrix of
            docs/reliability.md from them: the kind of fault, the phase it ended in and the
            USB call it failed at, the box's text, what the update log said of the failure and
            what the flash holds. Tab-separated. */
        void reportForTheMatrix (const DeviceConfig& config, const Run& run) const
        {
            static const char* const phases[] = { "idle", "initialising", "erasing", "programming", "tidying up", "complete", "failed" };
            const auto& outcome = run.outcome;
            const bool failed = outcome.finalResult == StepResult::failed;

            juce::String call, status, stepNote;
            juce::StringArray words;
            bool afterTheFailure = false;

            for (auto& event : run.log)
            {
                if (event.startsWith ("failed: "))
                {
                    afterTheFailure = true;

                    if (stepNote.isNotEmpty())
                        words.add (stepNote);
                }
                else if (! afterTheFailure)
                    stepNote = event.startsWith ("the bootloader ") || event.startsWith ("the wait ") ? event : juce::String();
                else if (! afterTheFailure || event.startsWith ("so far: ") || event.startsWith ("failed block: ")
                         || event.startsWith ("outcome: ") || event.startsWith ("libusb: ") || event.startsWith ("final box")
                         || event.startsWith ("the window was closed"))
                    continue;
                else if (event.startsWith ("last USB call: "))
                    call = event.fromFirstOccurrenceOf (": ", false, false);
                else if (event.startsWith ("last status: "))
                    status = event.fromFirstOccurrenceOf (": ", false, false);
                else
                    words.add (event.upToFirstOccurrenceOf (";", false, false));
            }

            const auto& flash = outcome.flash;
            const std::string shapeKind = ! flash.sound ? "not as the updater left it"
                                        : flash.erasedBytes == 0 ? "untouched"
                                        : flash.writtenBytes == imageSize ? "the image"
                                        : "erased in part";

            std::cout << "matrix\t" << (faultKind.empty() ? faultKindOf (config, outcome) : faultKind)
                      << "\t" << (failed ? phases[outcome.failedIn] : phases[outcome.finalResult])
                      << "\t" << call << "\t" << status << "\t" << (failed ? outcome.text : juce::String())
                      << "\t" << words.joinIntoString ("; ") << "\t" << (flashKind.empty() ? shapeKind : flashKind)
                      << "\t" << flash.describe() << std::endl;
        }

        /** An update that waits out one whole transfer timeout where it should not takes at
            least this long. The bound catches such a stall; it does not time the update (the
            benchmarks do). A whole update against the emulated bootloader is work for the
            machine, which a loaded machine stretches: rows that run one took up to 5.6 s on a
            2-core machine kept busy by a compile beside them. */
        static constexpr double stallBoundSeconds = 0.8 * STM32USBUpdater::defaultTransferTimeout / 1000.0;

        /** The row's outcome, and an update that ended within its bounds. */
        static void expectOutcome (const UpdateOutcome& expected, const Run& run, double boundSeconds = stallBoundSeconds)
        {
            EXPECT_EQ (run.outcome.describe(), expected.describe());
            EXPECT_TRUE (run.outcome == expected);
            EXPECT_LT (run.seconds, boundSeconds) << "the update did not end within its bounds";
        }
    };
}
