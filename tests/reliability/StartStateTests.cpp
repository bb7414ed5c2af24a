// Every state a bootloader may be found in. The update brings it back to dfuIDLE with one
// corrective request per call and then writes the image as from dfuIDLE; a state it cannot
// come back from ends the update at the first status answer with nothing written.
#include "Reliability.h"

using namespace reliability;

namespace
{
    struct StartRow
    {
        const char* name;
        StartState start;
        bool busyAtFirst;                   // the first status answer says dfuDNBUSY
        std::vector<uint8_t> correction;    // bRequest of every class request before the first download
        UpdateOutcome expected;
    };

    const StartRow startRows[] = {
        { "dfuIDLE",                             StartState::dfuIdle,          false, { dfu::DFU_GETSTATUS },
          completes() },
        { "dfuERROR (errFIRMWARE): cleared",     StartState::dfuErrorFirmware, false, { dfu::DFU_GETSTATUS, dfu::DFU_CLRSTATUS, dfu::DFU_GETSTATUS },
          completes() },
        { "dfuDNLOAD-IDLE: aborted",             StartState::dfuDnloadIdle,    false, { dfu::DFU_GETSTATUS, dfu::DFU_ABORT, dfu::DFU_GETSTATUS },
          completes() },
        { "dfuUPLOAD-IDLE: aborted",             StartState::dfuUploadIdle,    false, { dfu::DFU_GETSTATUS, dfu::DFU_ABORT, dfu::DFU_GETSTATUS },
          completes() },
        { "appIDLE (runs its application)",      StartState::appIdle,          false, { dfu::DFU_GETSTATUS },
          failsIn (StepResult::initialising, Failure::applicationRunning, untouchedFlash()) },
        { "dfuDNBUSY",                           StartState::dfuIdle,          true,  { dfu::DFU_GETSTATUS },
          failsIn (StepResult::initialising, Failure::unexpectedState, untouchedFlash()) },
    };

    void PrintTo (const StartRow& row, std::ostream* os)   { *os << row.name; }

    /** The step results of a whole update of the F4 image: initialise opens in one call, sends
        one corrective request per call and reads the layout in the last; then a call per
        sector and per block; then the ten passes of tidying up. */
    std::vector<int> resultsOfAWholeUpdate (size_t correctiveCalls)
    {
        std::vector<int> results (2 + correctiveCalls, StepResult::initialising);
        results.insert (results.end(), 8, StepResult::erasing);
        results.insert (results.end(), 208, StepResult::programming);
        results.insert (results.end(), 10, StepResult::tidyingUp);
        results.push_back (StepResult::complete);
        return results;
    }

    class StartStateTest  : public ReliabilityTest,
                            public ::testing::WithParamInterface<StartRow>
    {
    };
}

TEST_P (StartStateTest, IsCorrectedOrRefused)
{
    const auto& row = GetParam();
    auto config = bootloaderWithUsedFlash();
    config.startState = row.start;

    if (row.busyAtFirst)
        config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).onlyNth (1).reportBusy());

    // A refused state is seen in the first status answer; nothing may follow it.
    const bool refused = row.expected.finalResult == StepResult::failed;
    const auto run = update (config, refused ? requestNumber (1) : FaultLocator());
    expectOutcome (row.expected, run);

    const auto requests = classRequests (run.device);
    std::vector<uint8_t> beforeTheFirstDownload;

    for (auto& request : requests)
    {
        if (request.bRequest == dfu::DFU_DNLOAD)
            break;

        beforeTheFirstDownload.push_back (request.bRequest);
    }

    EXPECT_EQ (beforeTheFirstDownload, row.correction);

    if (refused)
    {
        EXPECT_EQ (run.results, (std::vector<int> { StepResult::initialising, StepResult::failed }));
        return;
    }

    // Each corrective request is followed by a new status request.
    EXPECT_EQ (run.results, resultsOfAWholeUpdate ((row.correction.size() - 1) / 2));

    // On the wire: 8 erases at the sector starts, 208 address and block pairs, each download
    // followed by status requests, and the update ends on one, leaving the bootloader in DFU mode.
    expectSameDownloads (downloadsIn (requests), f4ImageDownloads (STM32USBUpdater()));

    for (size_t i = 0; i + 1 < requests.size(); ++i)
    {
        if (requests[i].bRequest == dfu::DFU_DNLOAD)
        {
            EXPECT_EQ (requests[i + 1].bRequest, dfu::DFU_GETSTATUS) << "request " << i;
        }
    }

    EXPECT_EQ (requests.back().bRequest, dfu::DFU_GETSTATUS);
    EXPECT_EQ (bus->snapshot (run.device).state, dfu::dfuDNLOAD_IDLE);
}

INSTANTIATE_TEST_SUITE_P (StartState, StartStateTest, ::testing::ValuesIn (startRows),
                          [] (const ::testing::TestParamInfo<StartRow>& info) { return identifier (info.param.name); });
