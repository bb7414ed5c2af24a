// The cable pulled at every phase of an update and at the first, middle and last sector and
// block: the update ends with the text of the step that met the missing device, and the
// flash holds exactly what was done before.
#include "Reliability.h"

#include <thread>

using namespace reliability;

namespace
{
    /** Where the device leaves: right after it has answered this request of a clean update. */
    struct UnplugPoint
    {
        const char* name;
        uint16_t blockNumber;   // of the download the point is counted from
        int nth;                // which such download
        int later;              // requests after that download
        StartState start;
        UpdateOutcome expected;
    };

    constexpr uint32_t imageSize = 424304;

    // Nothing reaches a device that has gone, so requests after the fault are not counted.
    UpdateOutcome pulledIn (int phase, const char* text, FlashShape flash)
    {
        return failsIn (phase, text, flash, -1);
    }

    const UnplugPoint points[] = {
        // Initialising
        { "after the first GETSTATUS",                    0, 0, 1, StartState::dfuIdle,          pulledIn (StepResult::initialising, "Guru meditation 0x231.", untouchedFlash()) },
        { "after CLRSTATUS (start in dfuERROR)",          0, 0, 2, StartState::dfuErrorFirmware, pulledIn (StepResult::initialising, "Guru meditation 0x220.", untouchedFlash()) },
        { "after the layout string",                      0, 0, 3, StartState::dfuIdle,          pulledIn (StepResult::erasing, "Guru meditation 0x300.", untouchedFlash()) },
        // Erasing: after the command (not yet carried out), or once the sector is erased
        { "after the erase command, first sector",        0, 1, 0, StartState::dfuIdle,          pulledIn (StepResult::erasing, "Guru meditation 0x300.", untouchedFlash()) },
        { "after the erase command, middle sector (5)",   0, 5, 0, StartState::dfuIdle,          pulledIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (4)) },
        { "after the erase command, last sector (8)",     0, 8, 0, StartState::dfuIdle,          pulledIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (7)) },
        { "once the first sector is erased",              0, 1, 2, StartState::dfuIdle,          pulledIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (1)) },
        { "once the last sector is erased",               0, 8, 2, StartState::dfuIdle,          pulledIn (StepResult::programming, "Guru meditation 0x410.", erasedSectors (8)) },
        // Programming
        { "after set address, first block",               0, 9, 0, StartState::dfuIdle,          pulledIn (StepResult::programming, "Guru meditation 0x410.", erasedSectors (8)) },
        { "after the first block",                        2, 1, 0, StartState::dfuIdle,          pulledIn (StepResult::programming, "Guru meditation 0x400.", erasedSectors (8)) },
        { "after the middle block (104)",                 2, 104, 0, StartState::dfuIdle,        pulledIn (StepResult::programming, "Guru meditation 0x400.", writtenBlocks (103, imageSize)) },
        { "after the last block (208)",                   2, 208, 0, StartState::dfuIdle,        pulledIn (StepResult::programming, "Guru meditation 0x400.", writtenBlocks (207, imageSize)) },
        { "once the middle block is written",             2, 104, 2, StartState::dfuIdle,        pulledIn (StepResult::programming, "Guru meditation 0x410.", writtenBlocks (104, imageSize)) },
        // Tidying up sends nothing: the image is complete
        { "once the last block is written",               2, 208, 2, StartState::dfuIdle,        completes (imageSize) },
    };

    void PrintTo (const UnplugPoint& point, std::ostream* os)
    {
        *os << point.name;
    }

    using PulledAt = ReliabilityTest;
}

class Unplug  : public ReliabilityTest,
                public ::testing::WithParamInterface<UnplugPoint>
{
public:
    static void SetUpTestSuite()
    {
        for (auto& point : points)
            cleanUpdate (point.start);
    }
};

TEST_P (Unplug, EndsWithTheTextOfTheStepThatMetIt)
{
    const auto& point = GetParam();
    const auto number = cleanUpdate (point.start).numberOf (point.blockNumber, point.nth, point.later);
    ASSERT_GT (number, 0);

    auto config = bootloaderWithUsedFlash();
    config.startState = point.start;
    config.faults = pulledAfterRequest (number);

    const auto run = update (config);

    EXPECT_FALSE (bus->isPlugged (run.device));
    expectRow ("unplug", point.name, point.expected, run);
}

INSTANTIATE_TEST_SUITE_P (AtEveryPhase, Unplug, ::testing::ValuesIn (points),
                          [] (const ::testing::TestParamInfo<UnplugPoint>& info) { return identifier (info.param.name); });

//==============================================================================
TEST_F (PulledAt, AroundThePressOfUpdate)
{
    // The panel's pass that takes the press scans first, then goes to the first step.
    struct Case { const char* name; bool scanAfterThePull; UpdateOutcome expected; };

    const Case cases[] = {
        { "just before the pass that takes the press of Update", true,
          pulledIn (StepResult::initialising, "Guru meditation 0x211.", untouchedFlash()) },
        { "between that pass and the first step",                 false,
          pulledIn (StepResult::initialising, "Cannot communicate with the ZQ-4.Please check you have the correct driver installed.", untouchedFlash()) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        const auto config = bootloaderWithUsedFlash();
        const auto id = bus->plug (config);
        auto& updater = makeEngine();
        ASSERT_EQ (updater.scan(), 1);
        bus->unplug (id);

        if (c.scanAfterThePull)
        {
            EXPECT_EQ (updater.scan(), 1);
        }

        const auto start = std::chrono::steady_clock::now();
        const auto run = driveUpdate (updater);

        Run observed;
        observed.seconds = secondsSince (start);
        observed.outcome = { run.finalResult, run.failedIn, updater.resultMessage, -1,
                             shapeOf (bus->flash (id), config.initialFlash, updater.firmwareData, updater.firmwareSize) };
        expectRow ("unplug", c.name, c.expected, observed);
    }
}

TEST_F (PulledAt, WhileTheBootloaderHoldsTheStatusOfASectorErase)
{
    // Real erase times: the status request after the erase command is held for a second
    // while the 128 KB sector is erased, and the cable goes in the middle of it.
    auto config = bootloaderWithUsedFlash();
    config.timing = TimingProfile::f4();
    const auto id = bus->plug (config);

    auto& updater = makeEngine();
    ASSERT_EQ (updater.scan(), 1);

    std::thread puller ([this, id]
    {
        // Sector 6 is the first 128 KB one: three requests per sector before it.
        bus->waitForRequests (id, 3 + 5 * 3 + 2, std::chrono::seconds (20));
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        bus->unplug (id);
    });

    const auto start = std::chrono::steady_clock::now();
    const auto run = driveUpdate (updater);
    const auto seconds = secondsSince (start);
    puller.join();

    Run observed;
    observed.seconds = seconds;
    observed.outcome = { run.finalResult, run.failedIn, updater.resultMessage, -1, shapeOf (bus->flash (id), config.initialFlash, updater.firmwareData, updater.firmwareSize) };

    // The sector being erased when the power went may be half erased on a real part; the
    // emulated one is erased at the start of the busy time.
    expectRow ("unplug", "while the bootloader holds the status request of a 128 KB sector erase (F4 timing)",
               pulledIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (6)), observed, 15.0);
}
