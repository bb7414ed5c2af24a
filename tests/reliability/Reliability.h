#pragma once

// Support for the reliability tables: every case drives a whole update against an emulated
// bootloader, then states what it saw in one shape (how the update ended, what was sent after
// the fault, what the flash holds), records that next to what was expected, and compares the two.
#include "EmulatedBootloader.h"

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace reliability
{
    using namespace zq4test;

    constexpr uint32_t flashBase = 0x08000000;
    constexpr uint32_t flashSize = 1024 * 1024;
    constexpr uint8_t untouchedByte = 0x5a;   // the flash before the update, so every erase shows

    /** Where the sectors of the F4 internal flash end, relative to its start. */
    inline const std::vector<uint32_t>& sectorEnds()
    {
        static const std::vector<uint32_t> ends { 0x4000, 0x8000, 0xC000, 0x10000, 0x20000, 0x40000, 0x60000, 0x80000,
                                                  0xA0000, 0xC0000, 0xE0000, 0x100000 };
        return ends;
    }

    /** The F4 bootloader with its whole flash holding something other than the erased value. */
    inline DeviceConfig bootloaderWithUsedFlash()
    {
        DeviceConfig config;
        config.initialFlash = std::vector<uint8_t> (flashSize, untouchedByte);
        return config;
    }

    //==============================================================================
    /** What an update left in the flash: the image written from the start up to writtenBytes,
        erased up to the end of a sector (erasedBytes), the rest as it was. Anything else is
        not sound: the updater wrote or erased something it did not mean to. */
    struct FlashShape
    {
        bool sound = false;
        uint32_t erasedBytes = 0;
        uint32_t writtenBytes = 0;

        bool operator== (const FlashShape& other) const
        {
            return sound == other.sound && erasedBytes == other.erasedBytes && writtenBytes == other.writtenBytes;
        }

        std::string describe() const
        {
            if (! sound)
                return "flash NOT as the updater left it on purpose";

            if (erasedBytes == 0)
                return "flash untouched";

            std::ostringstream text;
            const auto sectors = std::find (sectorEnds().begin(), sectorEnds().end(), erasedBytes) - sectorEnds().begin() + 1;
            text << "flash: " << sectors << (sectors == 1 ? " sector" : " sectors") << " erased, ";

            if (writtenBytes == 0)
                text << "nothing written";
            else
                text << writtenBytes << " bytes of the image written";

            return text.str();
        }
    };

    inline FlashShape untouchedFlash()                      { return { true, 0, 0 }; }
    inline FlashShape erasedSectors (int count)             { return { true, sectorEnds()[(size_t) count - 1], 0 }; }
    inline FlashShape writtenBlocks (int blocks, uint32_t imageSize)
    {
        return { true, 0x80000, std::min<uint32_t> ((uint32_t) blocks * 2048, imageSize) };
    }

    /** The shape of the flash after an update, against its contents before (shorter contents
        stand for erased flash behind them). */
    inline FlashShape shapeOf (const std::vector<uint8_t>& flash, const std::vector<uint8_t>& before,
                               const uint8_t* image, uint32_t imageSize)
    {
        auto initially = [&before] (size_t i) { return i < before.size() ? before[i] : (uint8_t) 0xff; };

        // The image is written in blocks of 2048 bytes; none of its blocks is all 0xFF, so an
        // erased block is never taken for a written one.
        uint32_t written = 0;

        while (written < imageSize && written < flash.size())
        {
            const auto length = std::min<uint32_t> ({ 2048, imageSize - written, (uint32_t) flash.size() - written });

            if (! std::equal (image + written, image + written + length, flash.begin() + written))
                break;

            written += length;
        }

        auto isErased = [&] (uint32_t from, uint32_t to)
        {
            return std::all_of (flash.begin() + from, flash.begin() + to, [] (uint8_t b) { return b == 0xff; });
        };

        auto isUntouched = [&] (uint32_t from)
        {
            for (size_t i = from; i < flash.size(); ++i)
                if (flash[i] != initially (i))
                    return false;

            return true;
        };

        if (written == 0 && isUntouched (0))
            return untouchedFlash();

        for (auto end : sectorEnds())
        {
            if (end <= flash.size() && end >= written && isErased (written, end) && isUntouched (end))
                return { true, end, written };
        }

        return {};
    }

    //==============================================================================
    /** How a run ended, in the terms the tables use. */
    struct UpdateOutcome
    {
        int finalResult = StepResult::idle;   // tidyingUp once every block is written
        int failedIn = StepResult::idle;
        juce::String text;                    // the result message when the run failed
        int requestsAfterFault = -1;          // -1: not counted for this case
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
            else if (finalResult == StepResult::tidyingUp)
                line << "update completes";
            else
                line << "ends in phase " << phases[finalResult];

            if (requestsAfterFault >= 0)
                line << "; " << requestsAfterFault << (requestsAfterFault == 1 ? " request" : " requests") << " after the fault";

            line << "; " << flash.describe();
            return line.str();
        }
    };

    inline UpdateOutcome failsIn (int phase, const char* text, FlashShape flash, int requestsAfter = 0)
    {
        return { StepResult::failed, phase, text, requestsAfter, flash };
    }

    inline UpdateOutcome completes (uint32_t imageSize, int requestsAfter = -1)
    {
        return { StepResult::tidyingUp, StepResult::idle, {}, requestsAfter, writtenBlocks (208, imageSize) };
    }

    //==============================================================================
    /** The requests of a clean update, from which faults are placed on the request that a
        call of the update makes. */
    struct CleanUpdate
    {
        std::vector<LoggedRequest> log;
        uint8_t layoutStringIndex = 0;
        uint32_t imageSize = 0;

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

    /** A clean update of a bootloader that starts in this state, made once. It needs a bus of
        its own, so call it first from SetUpTestSuite, before any test's bus exists. */
    inline const CleanUpdate& cleanUpdate (StartState start = StartState::dfuIdle)
    {
        static std::map<StartState, CleanUpdate> made;
        auto found = made.find (start);

        if (found != made.end())
            return found->second;

        CleanUpdate result;
        EmulatedBus bus;
        DeviceConfig config;
        config.startState = start;
        const auto id = bus.plug (config);
        STM32USBUpdater engine;
        engine.scan();
        driveUpdate (engine);
        result.log = bus.requestLog (id);
        result.layoutStringIndex = engine.interfaceStringIndex;
        result.imageSize = engine.firmwareSize;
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

    //==============================================================================
    /** Records a row of the reliability table, after every check of that row has been made:
        the row failed when a check failed since the previous row of the same test ended.
        The rows of a test are numbered row1, row2 ... in the test's XML properties. */
    inline void recordRow (const std::string& area, const std::string& what,
                           const std::string& expected, const std::string& observed)
    {
        static const ::testing::TestInfo* test = nullptr;
        static int rows = 0;
        static int failuresBefore = 0;

        auto& unitTest = *::testing::UnitTest::GetInstance();
        const int failures = unitTest.current_test_info()->result()->total_part_count();

        if (unitTest.current_test_info() != test)
        {
            test = unitTest.current_test_info();
            rows = 0;
            failuresBefore = 0;
        }

        const auto prefix = "row" + std::to_string (++rows) + ".";
        ::testing::Test::RecordProperty (prefix + "area", area);
        ::testing::Test::RecordProperty (prefix + "case", what);
        ::testing::Test::RecordProperty (prefix + "expected", expected);
        ::testing::Test::RecordProperty (prefix + "observed", observed);
        ::testing::Test::RecordProperty (prefix + "result", failures > failuresBefore ? "FAIL" : "pass");
        failuresBefore = failures;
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
    /** A fresh bus per test, one whole update per case, the outcome in the table's terms. */
    class ReliabilityTest  : public EmulatedBootloaderTest
    {
    protected:
        struct Run
        {
            UpdateOutcome outcome;
            double seconds = 0;
            EmulatedBus::DeviceId device = 0;
        };

        /** Drives a whole update against one bootloader made from config, as the panel does
            but without its waits. With a locator, counts what was sent after the fault. Once
            the engine is gone, the device must have been given back. */
        Run update (const DeviceConfig& config, FaultLocator locateFault = {},
                    const std::function<void (STM32USBUpdater&)>& prepare = {})
        {
            Run result;
            result.device = bus->plug (config);

            auto& updater = makeEngine();
            updater.transferTimeout = 250;   // 10 s in the product; a silent bootloader fails the same way

            if (prepare)
                prepare (updater);

            EXPECT_EQ (updater.scan(), 1);
            const auto* image = updater.firmwareData;
            const auto imageSize = updater.firmwareSize;

            const auto start = std::chrono::steady_clock::now();
            const auto run = driveUpdate (updater);
            result.seconds = secondsSince (start);

            auto& outcome = result.outcome;
            outcome.finalResult = run.finalResult;
            outcome.failedIn = run.failedIn;
            outcome.text = run.finalResult == StepResult::failed ? updater.resultMessage : juce::String();

            if (locateFault)
            {
                const auto log = bus->requestLog (result.device);
                const int faulted = locateFault (log);
                outcome.requestsAfterFault = faulted >= 0 ? (int) log.size() - faulted : -1;
            }

            dropEngine();

            if (bus->isPlugged (result.device))
            {
                const auto device = bus->snapshot (result.device);
                EXPECT_EQ (device.openHandles, 0) << "the device was not closed";
                EXPECT_TRUE (device.claimedInterfaces.empty()) << "the interface was not released";
            }

            outcome.flash = shapeOf (bus->flash (result.device), config.initialFlash, image, imageSize);
            return result;
        }

        /** Checks the row, then records it. */
        void expectRow (const std::string& area, const std::string& what,
                        const UpdateOutcome& expected, const Run& run, double boundSeconds = 5.0)
        {
            EXPECT_EQ (run.outcome.describe(), expected.describe()) << what;
            EXPECT_TRUE (run.outcome == expected) << what;
            EXPECT_LT (run.seconds, boundSeconds) << what << ": the update did not end within its bounds";
            recordRow (area, what, expected.describe(), run.outcome.describe());
        }
    };

    /** Names of test parameters: letters, digits and underscores only. */
    inline std::string identifier (const std::string& text)
    {
        std::string name;

        for (auto c : text)
            name += std::isalnum ((unsigned char) c) ? c : '_';

        return name;
    }
}
