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

namespace
{
    struct StatusAnswer
    {
        const char* name;
        Fault fault;
        int result;             // of dfuGetStatus; INT_MIN for "any negative"
        int32_t pollTimeout, status, state;
    };

    const auto getStatus = Fault::on (RequestKind::dfuGetStatus);

    const StatusAnswer statusAnswers[] = {
        { "whole",                getStatus.pollTimeout (100),    0,       100,    0, 2 },
        { "poll_bytes_01_02_03",  getStatus.pollTimeout (197121), 0,       197121, 0, 2 },
        { "five_bytes",           getStatus.shortAnswer (5),      5,       1000,  14, 10 },
        { "no_bytes",             getStatus.shortAnswer (0),      0,       1000,  14, 10 },
        { "stall",                getStatus.stall(),              INT_MIN, 1000,  14, 10 },
    };

    void PrintTo (const StatusAnswer& c, std::ostream* os)
    {
        *os << c.name;
    }

    class StatusAnswerTest  : public EmulatedBootloaderTest,
                              public ::testing::WithParamInterface<StatusAnswer>
    {
    };
}

TEST_P (StatusAnswerTest, IsDecodedWholeOrNotAtAll)
{
    const auto& c = GetParam();
    bus->plug (withFault (c.fault));
    auto& engine = openedEngine();

    // A good answer first, so that a later bad one must really put the defaults back.
    engine.bStatus = 3;
    engine.bState = 7;
    engine.bwPollTimeout = 5;
    engine.iString = 9;

    const auto result = engine.dfuGetStatus();

    if (c.result == INT_MIN)
        EXPECT_LT (result, 0);
    else
        EXPECT_EQ (result, c.result);

    EXPECT_EQ (engine.bwPollTimeout, c.pollTimeout);
    EXPECT_EQ (engine.bStatus, c.status);
    EXPECT_EQ (engine.bState, c.state);
    EXPECT_EQ (engine.iString, 0);
}

INSTANTIATE_TEST_SUITE_P (Requests, StatusAnswerTest, ::testing::ValuesIn (statusAnswers),
                          [] (const ::testing::TestParamInfo<StatusAnswer>& info) { return std::string (info.param.name); });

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

// What a whole update sends from each start state is a table of the reliability suite; here
// what the return to dfuIDLE itself gives back when its request fails.
namespace
{
    struct FailedCorrection
    {
        const char* name;
        StartState start;
        Fault fault;
        int result;
        std::vector<uint8_t> requests;   // bRequest of every class request sent
    };

    const FailedCorrection failedCorrections[] = {
        { "status_fails", StartState::dfuIdle,          Fault::on (RequestKind::dfuGetStatus).stall(), -1,                { 3 } },
        { "abort_fails",  StartState::dfuDnloadIdle,    Fault::on (RequestKind::dfuAbort).stall(),     LIBUSB_ERROR_PIPE, { 3, 6 } },
        { "clear_fails",  StartState::dfuErrorFirmware, Fault::on (RequestKind::dfuClrStatus).error (EIO), LIBUSB_ERROR_IO, { 3, 4 } },
    };

    void PrintTo (const FailedCorrection& c, std::ostream* os)
    {
        *os << c.name;
    }

    class FailedCorrectionTest  : public EmulatedBootloaderTest,
                                  public ::testing::WithParamInterface<FailedCorrection>
    {
    };
}

TEST_P (FailedCorrectionTest, ReturnsTheTransferResult)
{
    const auto& c = GetParam();
    DeviceConfig config;
    config.startState = c.start;
    config.faults.push_back (c.fault);
    const auto id = bus->plug (config);
    auto& engine = openedEngine();

    EXPECT_EQ (engine.returnToIdle(), c.result);

    std::vector<uint8_t> sent;
    for (auto& request : classRequests (id))
        sent.push_back (request.bRequest);

    EXPECT_EQ (sent, c.requests);
}

INSTANTIATE_TEST_SUITE_P (ReturnToIdle, FailedCorrectionTest, ::testing::ValuesIn (failedCorrections),
                          [] (const ::testing::TestParamInfo<FailedCorrection>& info) { return std::string (info.param.name); });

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

//==============================================================================
using TransferTimeout = EmulatedBootloaderTest;

TEST_F (TransferTimeout, SilentBootloaderFailsTheStepAndTheNextRequestWorks)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).onlyNth (1).timeout());
    bus->plug (config);
    auto& engine = openedEngine();
    shortenTimeoutIfSilent (engine, config);

    const auto start = juce::Time::getMillisecondCounterHiRes();
    EXPECT_EQ (engine.dfuGetStatus(), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE (millisecondsSince (start), silentBootloaderTimeout - 10.0);

    EXPECT_EQ (engine.dfuGetStatus(), 0);
    EXPECT_EQ (engine.bState, dfu::dfuIDLE);
}
