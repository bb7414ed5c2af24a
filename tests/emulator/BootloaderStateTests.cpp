// The DFU 1.1 state machine with ST's DfuSe rules, one request at a time: from each state,
// each request either answers and moves on, or stalls.

#include "RowNames.h"

#include <DfuProtocol.h>
#include <DfuseBootloader.h>

#include <gtest/gtest.h>

#include <functional>

using namespace dfuse_emulator;

namespace
{
    const auto t0 = Clock::time_point() + std::chrono::hours (1);

    DfuseBootloader makeBootloader (StartState start = StartState::dfuIdle)
    {
        std::vector<FlashMemory> memories { FlashMemory::fromLayout (layouts::f4InternalFlash) };
        return DfuseBootloader (std::move (memories), TimingProfile::instant(), start);
    }

    DfuRequest dnload (uint16_t block, std::vector<uint8_t> data)
    {
        auto length = uint16_t (data.size());
        return { dfu::DNLOAD, block, length, std::move (data) };
    }

    DfuRequest setAddress (uint32_t address)
    {
        return dnload (0, { dfu::cmdSetAddress, uint8_t (address), uint8_t (address >> 8), uint8_t (address >> 16), uint8_t (address >> 24) });
    }

    const DfuRequest getStatus { dfu::GETSTATUS, 0, 6, {} };
    const DfuRequest getState { dfu::GETSTATE, 0, 1, {} };
    const DfuRequest clrStatus { dfu::CLRSTATUS, 0, 0, {} };
    const DfuRequest abortRequest { dfu::ABORT, 0, 0, {} };
    const DfuRequest detach { dfu::DETACH, 255, 0, {} };
    const DfuRequest upload2 { dfu::UPLOAD, 2, 2048, {} };
    const DfuRequest uploadCommands { dfu::UPLOAD, 0, 2048, {} };
    const DfuRequest leave { dfu::DNLOAD, 0, 0, {} };
    const DfuRequest block2 = dnload (2, std::vector<uint8_t> (2048, 0x5A));

    /** Each state reached the way a host would get the bootloader there. */
    DfuseBootloader inState (uint8_t state)
    {
        switch (state)
        {
            case dfu::appIDLE:          return makeBootloader (StartState::appIdle);
            case dfu::dfuDNLOAD_IDLE:   return makeBootloader (StartState::dfuDnloadIdle);
            case dfu::dfuUPLOAD_IDLE:   return makeBootloader (StartState::dfuUploadIdle);
            case dfu::dfuERROR:         return makeBootloader (StartState::dfuErrorFirmware);
            default:                    break;
        }

        auto bootloader = makeBootloader();

        if (state == dfu::dfuDNLOAD_SYNC)
            bootloader.handle (setAddress (0x08000000), t0);

        if (state == dfu::dfuDNBUSY)
        {
            DownloadDirective stuck;
            stuck.stuck = true;
            bootloader.handle (setAddress (0x08000000), t0, stuck);
            bootloader.handle (getStatus, t0);
        }

        if (state == dfu::dfuMANIFEST_SYNC || state == dfu::dfuMANIFEST)
            bootloader.handle (leave, t0);

        if (state == dfu::dfuMANIFEST)
            bootloader.handle (getStatus, t0);

        EXPECT_EQ (bootloader.state(), state);
        return bootloader;
    }

    struct Transition
    {
        const char* fromName;
        uint8_t from;
        const char* requestName;
        DfuRequest request;
        bool stalls;
        uint8_t state;
        uint8_t status;
        std::vector<uint8_t> answer;    // checked whole
    };

    std::vector<uint8_t> statusAnswer (uint8_t status, uint8_t state)    { return { status, 0, 0, 0, state, 0 }; }
    const std::vector<uint8_t> none;

    /** From each state, each request either answers and moves on, or stalls. */
    std::vector<Transition> transitions()
    {
        using namespace dfu;
        const auto stalled = true, answered = false;

        return {
            // dfuIDLE
            { "dfuIDLE", dfuIDLE, "GETSTATUS", getStatus,       answered, dfuIDLE,         OK,            statusAnswer (OK, dfuIDLE) },
            { "dfuIDLE", dfuIDLE, "GETSTATE",  getState,        answered, dfuIDLE,         OK,            { dfuIDLE } },
            { "dfuIDLE", dfuIDLE, "DNLOAD 2",  block2,          answered, dfuDNLOAD_SYNC,  OK,            none },
            { "dfuIDLE", dfuIDLE, "leave",     leave,           answered, dfuMANIFEST_SYNC, OK,           none },
            { "dfuIDLE", dfuIDLE, "UPLOAD 0",  uploadCommands,  answered, dfuUPLOAD_IDLE,  OK,            { cmdGetCommands, cmdSetAddress, cmdErase, cmdReadUnprotect } },
            { "dfuIDLE", dfuIDLE, "ABORT",     abortRequest,    answered, dfuIDLE,         OK,            none },
            { "dfuIDLE", dfuIDLE, "CLRSTATUS", clrStatus,       answered, dfuERROR,        errUNKNOWN,    none },
            { "dfuIDLE", dfuIDLE, "DETACH",    detach,          stalled,  dfuERROR,        errSTALLEDPKT, none },
            { "dfuIDLE", dfuIDLE, "DNLOAD 1",  dnload (1, { 1 }), stalled, dfuERROR,       errSTALLEDPKT, none },
            { "dfuIDLE", dfuIDLE, "bad command", dnload (0, { 0x55, 0, 0, 0, 8 }), stalled, dfuERROR, errSTALLEDPKT, none },
            { "dfuIDLE", dfuIDLE, "unknown request", DfuRequest { 7, 0, 0, {} }, stalled, dfuERROR, errSTALLEDPKT, none },

            // dfuDNLOAD-SYNC: the status request runs the command
            { "dfuDNLOAD-SYNC", dfuDNLOAD_SYNC, "GETSTATUS", getStatus,    answered, dfuDNBUSY,   OK,            statusAnswer (OK, dfuDNBUSY) },
            { "dfuDNLOAD-SYNC", dfuDNLOAD_SYNC, "GETSTATE",  getState,     answered, dfuDNLOAD_SYNC, OK,         { dfuDNLOAD_SYNC } },
            { "dfuDNLOAD-SYNC", dfuDNLOAD_SYNC, "ABORT",     abortRequest, answered, dfuIDLE,     OK,            none },
            { "dfuDNLOAD-SYNC", dfuDNLOAD_SYNC, "DNLOAD 2",  block2,       stalled,  dfuERROR,    errSTALLEDPKT, none },
            { "dfuDNLOAD-SYNC", dfuDNLOAD_SYNC, "UPLOAD 2",  upload2,      stalled,  dfuERROR,    errSTALLEDPKT, none },

            // dfuDNBUSY, for a bootloader that never finishes
            { "dfuDNBUSY", dfuDNBUSY, "GETSTATUS", getStatus,         answered, dfuDNBUSY,   OK,            statusAnswer (OK, dfuDNBUSY) },
            { "dfuDNBUSY", dfuDNBUSY, "GETSTATE",  getState,          answered, dfuDNBUSY,   OK,            { dfuDNBUSY } },
            { "dfuDNBUSY", dfuDNBUSY, "ABORT",     abortRequest,      stalled,  dfuDNBUSY,   OK,            none },
            { "dfuDNBUSY", dfuDNBUSY, "CLRSTATUS", clrStatus,         stalled,  dfuDNBUSY,   OK,            none },

            // dfuDNLOAD-IDLE
            { "dfuDNLOAD-IDLE", dfuDNLOAD_IDLE, "GETSTATUS", getStatus,    answered, dfuDNLOAD_IDLE, OK,         statusAnswer (OK, dfuDNLOAD_IDLE) },
            { "dfuDNLOAD-IDLE", dfuDNLOAD_IDLE, "DNLOAD 2",  block2,       answered, dfuDNLOAD_SYNC, OK,         none },
            { "dfuDNLOAD-IDLE", dfuDNLOAD_IDLE, "leave",     leave,        answered, dfuMANIFEST_SYNC, OK,       none },
            { "dfuDNLOAD-IDLE", dfuDNLOAD_IDLE, "ABORT",     abortRequest, answered, dfuIDLE,     OK,            none },
            { "dfuDNLOAD-IDLE", dfuDNLOAD_IDLE, "UPLOAD 2",  upload2,      stalled,  dfuERROR,    errSTALLEDPKT, none },
            { "dfuDNLOAD-IDLE", dfuDNLOAD_IDLE, "CLRSTATUS", clrStatus,    answered, dfuERROR,    errUNKNOWN,    none },

            // leaving: manifestation is reported once the status is asked for
            { "dfuMANIFEST-SYNC", dfuMANIFEST_SYNC, "GETSTATUS", getStatus,  answered, dfuMANIFEST, OK,            statusAnswer (OK, dfuMANIFEST) },
            { "dfuMANIFEST-SYNC", dfuMANIFEST_SYNC, "ABORT",  abortRequest,  answered, dfuIDLE,     OK,            none },
            { "dfuMANIFEST", dfuMANIFEST, "GETSTATUS",   getStatus,     answered, dfuMANIFEST, OK,            statusAnswer (OK, dfuMANIFEST) },
            { "dfuMANIFEST", dfuMANIFEST, "DNLOAD 2",    block2,        stalled,  dfuERROR,    errSTALLEDPKT, none },

            // dfuUPLOAD-IDLE
            { "dfuUPLOAD-IDLE", dfuUPLOAD_IDLE, "GETSTATUS", getStatus,    answered, dfuUPLOAD_IDLE, OK,         statusAnswer (OK, dfuUPLOAD_IDLE) },
            { "dfuUPLOAD-IDLE", dfuUPLOAD_IDLE, "ABORT",     abortRequest, answered, dfuIDLE,     OK,            none },
            { "dfuUPLOAD-IDLE", dfuUPLOAD_IDLE, "DNLOAD 2",  block2,       stalled,  dfuERROR,    errSTALLEDPKT, none },

            // dfuERROR: only clearing it leaves it; the status survives other requests
            { "dfuERROR", dfuERROR, "GETSTATUS", getStatus,          answered, dfuERROR,    errFIRMWARE,   statusAnswer (errFIRMWARE, dfuERROR) },
            { "dfuERROR", dfuERROR, "GETSTATE",  getState,           answered, dfuERROR,    errFIRMWARE,   { dfuERROR } },
            { "dfuERROR", dfuERROR, "CLRSTATUS", clrStatus,          answered, dfuIDLE,     OK,            none },
            { "dfuERROR", dfuERROR, "ABORT",     abortRequest,       stalled,  dfuERROR,    errFIRMWARE,   none },
            { "dfuERROR", dfuERROR, "DNLOAD 2",  block2,             stalled,  dfuERROR,    errFIRMWARE,   none },

            // appIDLE: a run-time device only detaches
            { "appIDLE", appIDLE, "GETSTATUS",  getStatus,          answered, appIDLE,     OK,            statusAnswer (OK, appIDLE) },
            { "appIDLE", appIDLE, "DETACH",     detach,             answered, appDETACH,   OK,            none },
            { "appIDLE", appIDLE, "DNLOAD 2",   block2,             stalled,  appIDLE,     OK,            none },
            { "appIDLE", appIDLE, "CLRSTATUS",  clrStatus,          stalled,  appIDLE,     OK,            none },
        };
    }

    void PrintTo (const Transition& row, std::ostream* os)
    {
        *os << row.fromName << ", " << row.requestName;
    }

    class Transitions  : public ::testing::TestWithParam<Transition>
    {
    };
}

TEST_P (Transitions, AnswerOrStallAsTheTableSays)
{
    const auto& row = GetParam();
    auto bootloader = inState (row.from);
    auto answer = bootloader.handle (row.request, t0);

    EXPECT_EQ (answer.stalled, row.stalls);
    EXPECT_EQ (bootloader.state(), row.state);
    EXPECT_EQ (bootloader.status(), row.status);
    EXPECT_EQ (answer.data, row.answer);
}

INSTANTIATE_TEST_SUITE_P (BootloaderStates, Transitions, ::testing::ValuesIn (transitions()),
                          [] (const ::testing::TestParamInfo<Transition>& info)
                          {
                              return zq4test::rowName (std::string (info.param.fromName) + "_" + info.param.requestName);
                          });

TEST (BootloaderStates, ACommandRunsOnTheFirstStatusAndShowsItsResultOnTheNext)
{
    auto bootloader = makeBootloader();
    bootloader.handle (setAddress (0x08004000), t0);
    EXPECT_EQ (bootloader.addressPointer(), 0x08000000u);    // stored, not yet run

    EXPECT_EQ (bootloader.handle (getStatus, t0).data, statusAnswer (dfu::OK, dfu::dfuDNBUSY));
    EXPECT_EQ (bootloader.addressPointer(), 0x08004000u);
    EXPECT_EQ (bootloader.handle (getStatus, t0).data, statusAnswer (dfu::OK, dfu::dfuDNLOAD_IDLE));
}

TEST (BootloaderStates, AFailedCommandEndsInDfuErrorUntilCleared)
{
    auto bootloader = makeBootloader();
    bootloader.handle (setAddress (0x20000000), t0);    // RAM: not in the layout
    bootloader.handle (getStatus, t0);

    EXPECT_EQ (bootloader.handle (getStatus, t0).data, statusAnswer (dfu::errTARGET, dfu::dfuERROR));
    EXPECT_EQ (bootloader.addressPointer(), 0x08000000u);

    bootloader.handle (clrStatus, t0);
    EXPECT_EQ (bootloader.handle (getStatus, t0).data, statusAnswer (dfu::OK, dfu::dfuIDLE));
}

TEST (BootloaderStates, AnInjectedFailureShowsItsStatusAndWritesNothing)
{
    auto bootloader = makeBootloader();
    DownloadDirective fail;
    fail.failStatus = dfu::errPROG;

    bootloader.handle (block2, t0, fail);
    bootloader.handle (getStatus, t0);
    EXPECT_EQ (bootloader.handle (getStatus, t0).data, statusAnswer (dfu::errPROG, dfu::dfuERROR));

    std::vector<uint8_t> firstBytes;
    bootloader.memory (0).read (0x08000000, 4, firstBytes);
    EXPECT_EQ (firstBytes, std::vector<uint8_t> (4, 0xFF));
}

TEST (BootloaderStates, AShortStatusRequestGetsTheFirstBytesOnly)
{
    auto bootloader = makeBootloader (StartState::dfuErrorFirmware);
    EXPECT_EQ (bootloader.handle ({ dfu::GETSTATUS, 0, 3, {} }, t0).data, (std::vector<uint8_t> { dfu::errFIRMWARE, 0, 0 }));
    EXPECT_TRUE (bootloader.handle ({ dfu::GETSTATE, 0, 0, {} }, t0).data.empty());
}

TEST (BootloaderStates, AfterLeavingABusResetStartsOverInDfuIdle)
{
    auto bootloader = inState (dfu::dfuMANIFEST);
    EXPECT_TRUE (bootloader.hasLeft());

    bootloader.busReset();
    EXPECT_EQ (bootloader.state(), dfu::dfuIDLE);
    EXPECT_FALSE (bootloader.hasLeft());
}
