// The DFU class requests on the wire, the status record, and the return to dfuIDLE.
#include "EmulatedBootloader.h"

#include <cerrno>

using namespace zq4test;

namespace
{
    double millisecondsSince (double start)
    {
        return juce::Time::getMillisecondCounterHiRes() - start;
    }
}

using Requests = EmulatedBootloaderTest;

TEST_F (Requests, EachRequestGoesOutAsDfuDefinesIt)
{
    const auto id = bus->plug();
    auto& engine = openedEngine();

    const auto command = commandBytes (dfu::dfuseSetAddressPointer, 0x08000000);
    uint8_t buffer[16] = {};

    engine.dfuGetStatus();
    engine.dfuClearStatus();
    engine.dfuGetState();
    engine.dfuDownload (command.data(), (int) command.size(), 0);
    engine.dfuGetStatus();
    engine.dfuAbort();
    engine.dfuUpload (buffer, (int) sizeof (buffer), 2);
    engine.dfuDetach (255);

    struct Expected { uint8_t type, request; uint16_t value, length; };
    const Expected expected[] = {
        { 0xA1, 3, 0,   6 },
        { 0x21, 4, 0,   0 },
        { 0xA1, 5, 0,   1 },
        { 0x21, 1, 0,   5 },
        { 0xA1, 3, 0,   6 },
        { 0x21, 6, 0,   0 },
        { 0xA1, 2, 2,  16 },
        { 0x21, 0, 255, 0 },
    };

    const auto sent = classRequests (id);
    ASSERT_EQ (sent.size(), std::size (expected));

    for (size_t i = 0; i < sent.size(); ++i)
    {
        EXPECT_EQ (sent[i].bmRequestType, expected[i].type) << i;
        EXPECT_EQ (sent[i].bRequest, expected[i].request) << i;
        EXPECT_EQ (sent[i].wValue, expected[i].value) << i;
        EXPECT_EQ (sent[i].wIndex, engine.interfaceNumber) << i;
        EXPECT_EQ (sent[i].wLength, expected[i].length) << i;
    }

    EXPECT_EQ (sent[3].outData, command);
}

TEST_F (Requests, StatusAnswersAreDecodedWholeOrNotAtAll)
{
    struct Case
    {
        const char* name;
        Fault fault;
        int result;             // of dfuGetStatus; INT_MIN for "any negative"
        int32_t pollTimeout, status, state;
    };

    const auto getStatus = Fault::on (RequestKind::dfuGetStatus);

    const Case cases[] = {
        { "00 64 00 00 02 00",  getStatus.pollTimeout (100),    0,       100,    0, 2 },
        { "poll bytes 01 02 03", getStatus.pollTimeout (197121), 0,      197121, 0, 2 },
        { "five bytes",         getStatus.shortAnswer (5),      5,       1000,  14, 10 },
        { "no bytes",           getStatus.shortAnswer (0),      0,       1000,  14, 10 },
        { "stall",              getStatus.stall(),              INT_MIN, 1000,  14, 10 },
    };

    for (const auto& c : cases)
    {
        plugAlone (withFault (c.fault));
        auto& engine = openedEngine();

        // A good answer first, so that a later bad one must really put the defaults back.
        engine.bStatus = 3;
        engine.bState = 7;
        engine.bwPollTimeout = 5;
        engine.iString = 9;

        const auto result = engine.dfuGetStatus();

        if (c.result == INT_MIN)
            EXPECT_LT (result, 0) << c.name;
        else
            EXPECT_EQ (result, c.result) << c.name;

        EXPECT_EQ (engine.bwPollTimeout, c.pollTimeout) << c.name;
        EXPECT_EQ (engine.bStatus, c.status) << c.name;
        EXPECT_EQ (engine.bState, c.state) << c.name;
        EXPECT_EQ (engine.iString, 0) << c.name;
    }
}

TEST_F (Requests, GetStateReturnsTheStateByteOrTheTransferResult)
{
    DeviceConfig config;
    config.startState = StartState::dfuErrorFirmware;
    config.faults.push_back (Fault::on (RequestKind::dfuGetState).onlyNth (2).shortAnswer (0));
    bus->plug (config);
    auto& engine = openedEngine();

    EXPECT_EQ (engine.dfuGetState(), dfu::dfuERROR);
    EXPECT_EQ (engine.dfuGetState(), 0);   // no byte came
}

//==============================================================================
using ReturnToIdle = EmulatedBootloaderTest;

TEST_F (ReturnToIdle, OneCorrectiveRequestPerCall)
{
    struct Case
    {
        const char* name;
        StartState start;
        std::vector<Fault> faults;
        std::vector<int> results;        // of successive calls
        std::vector<uint8_t> requests;   // bRequest of every class request sent
        const char* text;                // result message afterwards; nullptr: unchanged
    };

    const auto statusStall = Fault::on (RequestKind::dfuGetStatus).stall();
    const auto busy = Fault::on (RequestKind::dfuGetStatus).reportBusy();

    const Case cases[] = {
        { "dfuIDLE",        StartState::dfuIdle,          {}, { 1 },    { 3 },          nullptr },
        { "dfuDNLOAD-IDLE", StartState::dfuDnloadIdle,    {}, { 0, 1 }, { 3, 6, 3 },    nullptr },
        { "dfuUPLOAD-IDLE", StartState::dfuUploadIdle,    {}, { 0, 1 }, { 3, 6, 3 },    nullptr },
        { "dfuERROR",       StartState::dfuErrorFirmware, {}, { 0, 1 }, { 3, 4, 3 },    nullptr },
        { "appIDLE",        StartState::appIdle,          {}, { -1 },   { 3 },          "Guru meditation 0x221." },
        { "dfuDNBUSY",      StartState::dfuIdle,          { busy }, { -1 }, { 3 },      "Guru meditation 0x224." },
        { "status fails",   StartState::dfuIdle,          { statusStall }, { -1 }, { 3 }, "Guru meditation 0x220." },
        { "abort fails",    StartState::dfuDnloadIdle,    { Fault::on (RequestKind::dfuAbort).stall() }, { LIBUSB_ERROR_PIPE }, { 3, 6 }, "Guru meditation 0x222." },
        { "clear fails",    StartState::dfuErrorFirmware, { Fault::on (RequestKind::dfuClrStatus).error (EIO) }, { LIBUSB_ERROR_IO }, { 3, 4 }, "Guru meditation 0x223." },
    };

    for (const auto& c : cases)
    {
        freshBus();
        DeviceConfig config;
        config.startState = c.start;
        config.faults = c.faults;
        const auto id = bus->plug (config);
        auto& engine = openedEngine();

        for (size_t call = 0; call < c.results.size(); ++call)
            EXPECT_EQ (engine.returnToIdle(), c.results[call]) << c.name << " call " << call;

        std::vector<uint8_t> sent;
        for (auto& request : classRequests (id))
            sent.push_back (request.bRequest);

        EXPECT_EQ (sent, c.requests) << c.name;
        EXPECT_EQ (engine.resultMessage, c.text != nullptr ? juce::String (c.text) : Updater::successText()) << c.name;
    }
}

TEST_F (ReturnToIdle, WaitsThePollTimeoutTheBootloaderAsksFor)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).pollTimeout (150));
    bus->plug (config);
    auto& engine = openedEngine();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (engine.returnToIdle(), 1);
    EXPECT_GE (millisecondsSince (start), 145.0);
}

TEST_F (ReturnToIdle, ShortAnswerCountsAsErrorAndWaitsTheDefaultSecond)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).onlyNth (1).shortAnswer (5));
    const auto id = bus->plug (config);
    auto& engine = openedEngine();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (engine.returnToIdle(), 0);
    EXPECT_GE (millisecondsSince (start), 990.0);
    EXPECT_EQ (classRequests (id).back().bRequest, dfu::DFU_CLRSTATUS);
}

TEST_F (ReturnToIdle, FailedStatusRequestDoesNotWait)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).stall());
    bus->plug (config);
    auto& engine = openedEngine();

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (engine.returnToIdle(), -1);
    EXPECT_LT (millisecondsSince (start), 500.0);   // the default 1000 ms wait was skipped
}

TEST_F (ReturnToIdle, StoppingTheThreadEndsALongWait)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).pollTimeout (16777215));
    bus->plug (config);
    auto& engine = openedEngine();

    struct Caller  : juce::Thread
    {
        explicit Caller (STM32USBUpdater& e) : juce::Thread ("UpdaterThread"), engine (e) {}
        void run() override { result = engine.returnToIdle(); }
        STM32USBUpdater& engine;
        std::atomic<int> result { 99 };
    };

    Caller caller (engine);
    caller.startThread();
    juce::Thread::sleep (200);
    caller.signalThreadShouldExit();
    caller.notify();
    EXPECT_TRUE (caller.waitForThreadToExit (1000));
    EXPECT_EQ (caller.result.load(), 1);
}

//==============================================================================
using TransferTimeout = EmulatedBootloaderTest;

TEST_F (TransferTimeout, SilentBootloaderFailsTheStepAndTheNextRequestWorks)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).onlyNth (1).timeout());
    bus->plug (config);
    auto& engine = openedEngine();
    engine.transferTimeout = 300;   // the real one is 10 s; the rule is the same

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (engine.dfuGetStatus(), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE (millisecondsSince (start), 290.0);

    EXPECT_EQ (engine.dfuGetStatus(), 0);
    EXPECT_EQ (engine.bState, dfu::dfuIDLE);
}

TEST_F (TransferTimeout, IsReportedWithTheFailingStepsText)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).onlyNth (1).timeout());
    bus->plug (config);
    auto& engine = makeEngine();
    ASSERT_EQ (engine.scan(), 1);
    engine.transferTimeout = 300;

    ProgressValue progress { -1.0 };
    EXPECT_EQ (engine.initialise (&progress), StepResult::initialising);
    EXPECT_EQ (engine.initialise (&progress), StepResult::failed);
    EXPECT_EQ (engine.resultMessage, juce::String ("Guru meditation 0x220."));
}
