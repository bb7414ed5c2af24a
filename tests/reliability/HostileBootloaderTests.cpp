// Bootloaders that misbehave or look unusual: enormous poll timeouts, a bootloader that stays
// busy for ever, status answers cut short in every wait, commands it reports as failed, odd
// layout strings and descriptors, and a second bootloader during an update.
#include "Reliability.h"

using namespace reliability;

namespace
{
    constexpr uint32_t longestPollTimeout = 16777215;

    /** A request of a clean update: the nth download with this block number, plus `later`
        requests (nth 0: the request numbered `later`). */
    struct Place
    {
        uint16_t blockNumber;
        int nth;
        int later;

        int number() const   { return cleanUpdate().numberOf (blockNumber, nth, later); }
    };

    template <typename Row>
    class HostileTest  : public ReliabilityTest,
                         public ::testing::WithParamInterface<Row>
    {
    public:
        static void SetUpTestSuite()
        {
            cleanUpdate();
        }
    };
}

//==============================================================================
namespace
{
    struct LongWait
    {
        const char* name;
        Place place;   // the status request that asks for the pause
    };

    const LongWait longWaits[] = {
        { "the return to dfuIDLE",           { 0, 0, 1 } },
        { "the erase wait, sector 1",        { 0, 1, 1 } },
        { "the set-address wait, block 1",   { 0, 9, 1 } },
        { "the wait after data block 1",     { 2, 1, 1 } },
    };

    void PrintTo (const LongWait& row, std::ostream* os)   { *os << row.name; }

    using LongestPollTimeout = HostileTest<LongWait>;
}

TEST_P (LongestPollTimeout, EndsWhenTheUpdateThreadIsAskedToStop)
{
    const int request = GetParam().place.number();
    ASSERT_GT (request, 0);

    auto config = bootloaderWithUsedFlash();
    config.faults.push_back (requestNumbered (request).pollTimeout (longestPollTimeout));
    const auto id = bus->plug (config);

    DrivenUpdate driven (makeEngine());
    driven.startThread();
    ASSERT_TRUE (bus->waitForRequests (id, request, std::chrono::seconds (10)));
    juce::Thread::sleep (300);

    EXPECT_TRUE (driven.isThreadRunning() && (int) bus->requestLog (id).size() == request) << "did not wait";

    const auto stop = std::chrono::steady_clock::now();
    driven.signalThreadShouldExit();
    driven.notify();
    EXPECT_TRUE (driven.waitForThreadToExit (5000));
    EXPECT_LT (secondsSince (stop), 0.5);
    EXPECT_EQ ((int) bus->requestLog (id).size() - request, 0) << "requests sent after the long answer";
}

INSTANTIATE_TEST_SUITE_P (Hostile, LongestPollTimeout, ::testing::ValuesIn (longWaits), zq4test::NamedBy<&LongWait::name>());

//==============================================================================
namespace
{
    struct BusyRow
    {
        const char* name;
        std::vector<Fault> faults;
        UpdateOutcome expected;
    };

    Fault stuckCommand (uint16_t block, int nth)
    {
        return Fault::on (RequestKind::dfuDnload).withValue (block).onlyNth (nth).stuck();
    }

    const BusyRow busyRows[] = {
        { "after the erase command, sector 1",        { stuckCommand (0, 1) },
          failsIn (StepResult::erasing, Failure::eraseBusyTooLong, erasedSectors (1), -1) },
        { "after set address, block 1",               { stuckCommand (0, 9) },
          failsIn (StepResult::programming, Failure::setAddressBusyTooLong, erasedSectors (8), -1) },
        { "after data block 1",                       { stuckCommand (2, 1) },
          failsIn (StepResult::programming, Failure::blockBusyTooLong, writtenBlocks (1, imageSize), -1) },
        { "after the erase command, asking for 16,777,215 ms each time",
          { stuckCommand (0, 1), Fault::on (RequestKind::dfuGetStatus).afterRequests (3).pollTimeout (longestPollTimeout) },
          failsIn (StepResult::erasing, Failure::eraseBusyTooLong, erasedSectors (1), -1) },
    };

    void PrintTo (const BusyRow& row, std::ostream* os)   { *os << row.name; }

    using BusyForEver = HostileTest<BusyRow>;
}

TEST_P (BusyForEver, IsGivenUpOnAtTheBound)
{
    auto config = bootloaderWithUsedFlash();
    config.faults = GetParam().faults;

    // The product's limit, shortened for the test; the rule is the same.
    const auto run = update (config, {}, [this] (DrivenUpdate&, EmulatedBus::DeviceId) { engine->busyWaitLimit = 400; });

    EXPECT_GE (run.seconds, 0.4) << "given up on before the bound";
    expectOutcome (GetParam().expected, run, 2.0);
}

INSTANTIATE_TEST_SUITE_P (Hostile, BusyForEver, ::testing::ValuesIn (busyRows), zq4test::NamedBy<&BusyRow::name>());

//==============================================================================
namespace
{
    /** Pauses the bootloader asks for on the way back to dfuIDLE: each is honoured up to what
        is left of the return's own limit, then the bootloader is asked again. */
    struct PauseRow
    {
        const char* name;
        StartState start;
        std::vector<Fault> faults;
        UpdateOutcome expected;
    };

    const auto everyPauseLongest = Fault::on (RequestKind::dfuGetStatus).pollTimeout (longestPollTimeout);
    const auto firstPauseLongest = Fault::on (RequestKind::dfuGetStatus).onlyNth (1).pollTimeout (longestPollTimeout);

    const PauseRow pauseRows[] = {
        { "dfuIDLE asking for 16,777,215 ms: updated after the limit", StartState::dfuIdle, { firstPauseLongest },
          completes() },
        { "dfuERROR asking for 16,777,215 ms, then cleared: updated after the limit", StartState::dfuErrorFirmware, { firstPauseLongest },
          completes() },
        { "dfuERROR that stays, asking for 16,777,215 ms each time: fails at the limit", StartState::dfuErrorFirmware,
          { everyPauseLongest, Fault::on (RequestKind::dfuClrStatus).stay() },
          failsIn (StepResult::initialising, Failure::neverIdle, untouchedFlash(), -1) },
        { "dfuDNLOAD-IDLE that stays, asking for 16,777,215 ms each time: fails at the limit", StartState::dfuDnloadIdle,
          { everyPauseLongest, Fault::on (RequestKind::dfuAbort).stay() },
          failsIn (StepResult::initialising, Failure::neverIdle, untouchedFlash(), -1) },
    };

    void PrintTo (const PauseRow& row, std::ostream* os)   { *os << row.name; }

    using LongPauseBeforeIdle = HostileTest<PauseRow>;
}

TEST_P (LongPauseBeforeIdle, IsHonouredUpToTheLimitOfTheReturnToIdle)
{
    const auto& row = GetParam();
    auto config = bootloaderWithUsedFlash();
    config.startState = row.start;
    config.faults = row.faults;

    // The product's limit, shortened for the test; the rule is the same.
    int limit = 0;
    const auto run = update (config, {}, [this, &limit] (DrivenUpdate&, EmulatedBus::DeviceId)
    {
        engine->returnToIdleLimit = 1000;
        limit = engine->returnToIdleLimit;
    });

    EXPECT_GE (run.seconds, limit / 1000.0) << "the pause was cut short";
    expectOutcome (row.expected, run, limit / 1000.0 + stallBoundSeconds);

    // Once the limit is used up, the bootloader is asked for its state once more and then let be.
    if (row.expected.finalResult == StepResult::failed)
    {
        const auto requests = classRequests (run.device);
        ASSERT_FALSE (requests.empty());
        EXPECT_EQ (requests.back().bRequest, dfu::DFU_GETSTATUS);
        EXPECT_LE (requests.size(), 1u + 2u * STM32USBUpdater::defaultCorrectiveRequestLimit);
    }
}

INSTANTIATE_TEST_SUITE_P (Hostile, LongPauseBeforeIdle, ::testing::ValuesIn (pauseRows), zq4test::NamedBy<&PauseRow::name>());

//==============================================================================
namespace
{
    /** A status request answered with this many bytes: the first of a wait is cut short in
        the fault matrix, here the one that ends the wait. */
    struct CutShortRow
    {
        std::string name;
        Place place;
        int bytes;
        UpdateOutcome expected;
    };

    std::vector<CutShortRow> cutShortRows()
    {
        struct Wait { const char* name; Place place; UpdateOutcome expected; };

        const Wait waits[] = {
            { "the erase wait, sector 5",        { 0, 5, 2 },
              failsIn (StepResult::erasing, Failure::eraseFailed, erasedSectors (5)) },
            { "the set-address wait, block 104", { 0, 8 + 104, 2 },
              failsIn (StepResult::programming, Failure::setAddressFailed, writtenBlocks (103, imageSize)) },
            { "the wait after data block 104",   { 2, 104, 2 },
              failsIn (StepResult::programming, Failure::blockFailed, writtenBlocks (104, imageSize)) },
        };

        std::vector<CutShortRow> rows;

        for (auto& wait : waits)
            for (int bytes : { 0, 5 })
                rows.push_back ({ "answer of " + std::to_string (bytes) + " bytes ending " + wait.name, wait.place, bytes, wait.expected });

        return rows;
    }

    void PrintTo (const CutShortRow& row, std::ostream* os)   { *os << row.name; }

    using StatusCutShort = HostileTest<CutShortRow>;
}

TEST_P (StatusCutShort, EndsTheStepOfItsWait)
{
    const auto& row = GetParam();
    const int request = row.place.number();
    ASSERT_GT (request, 0);

    auto config = bootloaderWithUsedFlash();
    config.faults.push_back (requestNumbered (request).shortAnswer (row.bytes));

    expectOutcome (row.expected, update (config, requestNumber (request)));
}

INSTANTIATE_TEST_SUITE_P (Hostile, StatusCutShort, ::testing::ValuesIn (cutShortRows()), zq4test::NamedBy<&CutShortRow::name>());

//==============================================================================
namespace
{
    /** The bootloader says so in the status after the command: dfuERROR and the reason. */
    struct FailedCommandRow
    {
        const char* name;
        uint16_t blockNumber;
        int nth;
        uint8_t status;
        UpdateOutcome expected;
    };

    const FailedCommandRow failedCommands[] = {
        // Read protection: refused at once, nothing erased, and nothing sent after it (no
        // read-unprotect command, which would erase the whole chip).
        { "first erase refused as the flash is read-protected (errVENDOR)", 0, 1, dfu::errVENDOR,
          failsIn (StepResult::erasing, Failure::eraseFailed, untouchedFlash()) },
        { "erase of the last sector fails (errERASE)",  0, 8,       dfu::errERASE,
          failsIn (StepResult::erasing, Failure::eraseFailed, erasedSectors (7)) },
        { "set address refused (errTARGET), block 104", 0, 8 + 104, dfu::errTARGET,
          failsIn (StepResult::programming, Failure::setAddressFailed, writtenBlocks (103, imageSize)) },
        { "data block 104 not written (errPROG)",       2, 104,     dfu::errPROG,
          failsIn (StepResult::programming, Failure::blockFailed, writtenBlocks (103, imageSize)) },
        { "last data block not written (errWRITE)",     2, 208,     dfu::errWRITE,
          failsIn (StepResult::programming, Failure::blockFailed, writtenBlocks (207, imageSize)) },
    };

    void PrintTo (const FailedCommandRow& row, std::ostream* os)   { *os << row.name; }

    using FailedCommand = HostileTest<FailedCommandRow>;
}

TEST_P (FailedCommand, EndsItsOwnStep)
{
    const auto& row = GetParam();
    const int reported = Place { row.blockNumber, row.nth, 2 }.number();
    ASSERT_GT (reported, 0);

    auto config = bootloaderWithUsedFlash();
    config.faults.push_back (Fault::on (RequestKind::dfuDnload).withValue (row.blockNumber).onlyNth (row.nth).failWith (row.status));

    expectOutcome (row.expected, update (config, requestNumber (reported)));
}

INSTANTIATE_TEST_SUITE_P (Hostile, FailedCommand, ::testing::ValuesIn (failedCommands), zq4test::NamedBy<&FailedCommandRow::name>());

//==============================================================================
namespace
{
    /** A status answer that ends a wait with something other than OK in dfuDNLOAD-IDLE, while
        the bootloader itself goes on as it should. */
    struct StatusAnswerRow
    {
        const char* name;
        Place place;          // the status request whose answer says something else
        uint8_t state;
        uint8_t status;
        UpdateOutcome expected;
    };

    UpdateOutcome notDoneInErase()        { return failsIn (StepResult::erasing, Failure::eraseFailed, erasedSectors (3)); }
    UpdateOutcome notDoneInSetAddress()   { return failsIn (StepResult::programming, Failure::setAddressFailed, writtenBlocks (49, imageSize)); }
    UpdateOutcome notDoneInBlock()        { return failsIn (StepResult::programming, Failure::blockFailed, writtenBlocks (50, imageSize)); }

    const StatusAnswerRow statusAnswerRows[] = {
        { "erase of sector 3: dfuIDLE, OK",                     { 0, 3, 1 },      dfu::dfuIDLE,                dfu::OK,        notDoneInErase() },
        { "erase of sector 3: dfuDNLOAD-IDLE, errERASE",        { 0, 3, 1 },      dfu::dfuDNLOAD_IDLE,         dfu::errERASE,  notDoneInErase() },
        { "erase of sector 3: dfuMANIFEST, OK",                 { 0, 3, 1 },      dfu::dfuMANIFEST,            dfu::OK,        notDoneInErase() },
        { "erase of sector 3: dfuDNLOAD-SYNC, OK",              { 0, 3, 1 },      dfu::dfuDNLOAD_SYNC,         dfu::OK,        notDoneInErase() },
        { "erase of sector 3: appIDLE, OK",                     { 0, 3, 1 },      dfu::appIDLE,                dfu::OK,        notDoneInErase() },
        { "set address of block 50: dfuMANIFEST-SYNC, OK",      { 0, 8 + 50, 1 }, dfu::dfuMANIFEST_SYNC,       dfu::OK,        notDoneInSetAddress() },
        { "set address of block 50: dfuDNLOAD-IDLE, errTARGET", { 0, 8 + 50, 1 }, dfu::dfuDNLOAD_IDLE,         dfu::errTARGET, notDoneInSetAddress() },
        { "set address of block 50: dfuUPLOAD-IDLE, OK",        { 0, 8 + 50, 1 }, dfu::dfuUPLOAD_IDLE,         dfu::OK,        notDoneInSetAddress() },
        { "data block 50: dfuMANIFEST-WAIT-RESET, OK",          { 2, 50, 1 },     dfu::dfuMANIFEST_WAIT_RESET, dfu::OK,        notDoneInBlock() },
        { "data block 50: dfuDNLOAD-IDLE, errPROG",             { 2, 50, 1 },     dfu::dfuDNLOAD_IDLE,         dfu::errPROG,   notDoneInBlock() },
        { "data block 50: dfuERROR, OK",                        { 2, 50, 1 },     dfu::dfuERROR,               dfu::OK,        notDoneInBlock() },
        { "data block 50, after busy: dfuIDLE, OK",             { 2, 50, 2 },     dfu::dfuIDLE,                dfu::OK,        notDoneInBlock() },
        { "data block 50: state 200, OK",                       { 2, 50, 1 },     200,                         dfu::OK,        notDoneInBlock() },
    };

    void PrintTo (const StatusAnswerRow& row, std::ostream* os)   { *os << row.name; }

    using StatusAnswer = HostileTest<StatusAnswerRow>;
}

TEST_P (StatusAnswer, OtherThanOkInDnloadIdleFailsTheStep)
{
    const auto& row = GetParam();
    const int reported = row.place.number();
    ASSERT_GT (reported, 0);
    ASSERT_EQ (cleanUpdate().log[(size_t) reported - 1].bRequest, dfu::DFU_GETSTATUS);

    auto config = bootloaderWithUsedFlash();
    config.faults.push_back (Fault::on (RequestKind::dfuGetStatus).afterRequests (reported - 1).onlyNth (1).report (row.state, row.status));

    const auto run = update (config, requestNumber (reported));
    expectOutcome (row.expected, run);

    // The record says what the bootloader answered.
    const auto answered = describeDfuStatus (row.status, row.state, 0);
    EXPECT_TRUE (run.log.contains ("last status: " + answered)) << run.log.joinIntoString ("\n");

    if (row.state != dfu::dfuERROR)
    {
        EXPECT_TRUE (run.log.contains ("the bootloader answered " + answered + ": not OK in dfuDNLOAD-IDLE, so the step is not done"));
    }
}

INSTANTIATE_TEST_SUITE_P (Hostile, StatusAnswer, ::testing::ValuesIn (statusAnswerRows), zq4test::NamedBy<&StatusAnswerRow::name>());

//==============================================================================
namespace
{
    struct LayoutRow
    {
        const char* name;
        std::string (*layout)();
        UpdateOutcome expected;
    };

    const std::string f4 = layouts::f4InternalFlash;   // 55 characters

    /** The name is free text; spaces make a layout of any length whose sectors come last. */
    template <size_t length>
    std::string withNameOf()
    {
        auto layout = f4;
        return layout.insert (15, length - f4.size(), ' ');
    }

    /** The F4 sectors first, then runs of ten characters, so that the cut after 127
        characters falls inside a run: ",0" is all that is left of the eighth. */
    std::string longTail()
    {
        std::string layout = f4;

        while (layout.size() < 200)
            layout += ",001*016Kg";

        layout.resize (200);
        return layout;
    }

    std::string withoutLastTypeLetter()   { return f4.substr (0, f4.size() - 1); }

    const LayoutRow layoutRows[] = {
        { "126 characters, the longest a string descriptor holds whole", withNameOf<126>, completes() },
        // A string descriptor holds 126 characters: only 128 KB are described, too few for the image.
        { "127 characters: the last run loses its type letter",       withNameOf<127>,
          failsIn (StepResult::initialising, Failure::imageDoesNotFit, untouchedFlash(), -1) },
        { "128 characters: the last run loses its type letter",       withNameOf<128>,
          failsIn (StepResult::initialising, Failure::imageDoesNotFit, untouchedFlash(), -1) },
        { "200 characters, sectors behind the cut",                   withNameOf<200>,
          failsIn (StepResult::initialising, Failure::layoutMalformed, untouchedFlash(), -1) },
        { "200 characters, no terminator within the 128-byte buffer, the cut inside a run", longTail, completes() },
        { "54 characters, the last run without its type letter",     withoutLastTypeLetter,
          failsIn (StepResult::initialising, Failure::imageDoesNotFit, untouchedFlash(), -1) },
    };

    void PrintTo (const LayoutRow& row, std::ostream* os)   { *os << row.name; }

    using OddLayoutString = HostileTest<LayoutRow>;
}

TEST_P (OddLayoutString, IsReadAsFarAsItCanBe)
{
    auto config = bootloaderWithUsedFlash();
    config.layout = GetParam().layout();

    expectOutcome (GetParam().expected, update (config));
}

INSTANTIATE_TEST_SUITE_P (Hostile, OddLayoutString, ::testing::ValuesIn (layoutRows), zq4test::NamedBy<&LayoutRow::name>());

//==============================================================================
namespace
{
    /** Layouts whose writable memory cannot hold the image from the first segment's start on. */
    struct TooSmallRow
    {
        const char* name;
        const char* layout;
    };

    const TooSmallRow tooSmallRows[] = {
        { "256 KB of flash",                  "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Kg" },
        { "a gap after the 64 KB sector",     "@Internal Flash  /0x08000000/04*016Kg,01*064Kg/0x08040000/06*128Kg" },
        { "a read-only run among the sectors", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Ka,06*128Kg" },
        { "overlapping segments",             "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg/0x08010000/01*128Kg" },
    };

    void PrintTo (const TooSmallRow& row, std::ostream* os)   { *os << row.name; }

    using LayoutCannotHoldTheImage = HostileTest<TooSmallRow>;
}

TEST_P (LayoutCannotHoldTheImage, FailsBeforeAnythingIsErased)
{
    auto config = bootloaderWithUsedFlash();
    config.layout = GetParam().layout;
    flashKind = "untouched (the same as a twin's that was never updated)";

    const auto run = update (config);
    EXPECT_EQ (run.outcome.finalResult, StepResult::failed);
    EXPECT_EQ (run.outcome.failedIn, StepResult::initialising);
    EXPECT_EQ (run.outcome.text, juce::String (failureText (Failure::imageDoesNotFit)));
    EXPECT_LT (run.seconds, stallBoundSeconds);

    for (const auto& request : classRequests (run.device))
        EXPECT_NE (request.bRequest, dfu::DFU_DNLOAD) << "a download was sent: request " << request.number;

    // The emulated memory of overlapping segments has no flat picture; a twin that was never
    // updated shows what untouched memory of this layout holds.
    const auto twin = bus->plug (config);
    EXPECT_TRUE (bus->flash (run.device) == bus->flash (twin)) << "the flash was changed";
}

INSTANTIATE_TEST_SUITE_P (Hostile, LayoutCannotHoldTheImage, ::testing::ValuesIn (tooSmallRows), zq4test::NamedBy<&TooSmallRow::name>());

//==============================================================================
namespace
{
    struct DescriptorRow
    {
        const char* name;
        DescriptorVariant variant;
        bool remembered;
    };

    const DescriptorRow descriptorRows[] = {
        { "no DFU interface",                                 DescriptorVariant::noDfuInterface,           false },
        // Only first alternate settings count.
        { "DFU interface only as a later alternate setting",  DescriptorVariant::dfuInLaterAltSetting,     false },
        { "DFU interface only in the second configuration",   DescriptorVariant::dfuInSecondConfiguration, true },
        // The first one wins.
        { "two DFU interfaces",                               DescriptorVariant::twoDfuInterfaces,         true },
    };

    void PrintTo (const DescriptorRow& row, std::ostream* os)   { *os << row.name; }

    using OddDescriptors = HostileTest<DescriptorRow>;
}

TEST_P (OddDescriptors, BootloaderIsUpdatedOnlyThroughAUsableDfuInterface)
{
    const auto& row = GetParam();
    auto config = bootloaderWithUsedFlash();
    config.descriptors = row.variant;

    {
        const auto id = bus->plug (config);
        auto& updater = makeEngine();

        // The panel scans every 50 ms; a bootloader without a usable interface is never
        // remembered, so every scan reports a change, and it is never talked to.
        EXPECT_EQ (updater.scan(), 1);

        for (int pass = 0; pass < 4; ++pass)
        {
            EXPECT_EQ (updater.scan(), row.remembered ? 0 : 1);
            EXPECT_EQ (updater.isDevicePresent(), row.remembered);
        }

        if (row.remembered)
        {
            EXPECT_EQ (updater.interfaceNumber, 0);
        }
        else
        {
            EXPECT_EQ (bus->snapshot (id).openHandles, 0);
            EXPECT_TRUE (bus->requestLog (id).empty());
        }

        dropEngine();
        bus->unplug (id);
    }

    if (row.remembered)
        expectOutcome (completes(), update (config));
}

INSTANTIATE_TEST_SUITE_P (Hostile, OddDescriptors, ::testing::ValuesIn (descriptorRows), zq4test::NamedBy<&DescriptorRow::name>());

//==============================================================================
namespace
{
    struct SecondBootloaderRow
    {
        const char* name;
        bool pullTheFirst;
        UpdateOutcome expected;
    };

    const SecondBootloaderRow secondBootloaderRows[] = {
        { "plugged while erasing: the update goes on with the first",           false, completes() },
        { "plugged while erasing, the first pulled after block 104: no switch", true,
          failsIn (StepResult::programming, Failure::blockFailed, writtenBlocks (103, imageSize), -1) },
    };

    void PrintTo (const SecondBootloaderRow& row, std::ostream* os)   { *os << row.name; }

    using SecondBootloader = HostileTest<SecondBootloaderRow>;
}

TEST_P (SecondBootloader, IsNeverTalkedTo)
{
    const auto& row = GetParam();
    auto config = bootloaderWithUsedFlash();

    if (row.pullTheFirst)
        config.faults = pulledAfterRequest (Place { 2, 104, 0 }.number());

    EmulatedBus::DeviceId second = 0;
    const uint8_t* image = nullptr;
    faultKind = row.pullTheFirst ? "the cable pulled" : "a second bootloader plugged in";

    const auto run = update (config, {}, [this, &second, &image] (DrivenUpdate& driven, EmulatedBus::DeviceId)
    {
        image = engine->firmwareData;

        driven.recorder.afterEachCall = [this, &second] (const StepCall& call)
        {
            if (call.result == StepResult::erasing && second == 0)
                second = bus->plug (bootloaderWithUsedFlash());
        };
    });

    expectOutcome (row.expected, run);

    ASSERT_NE (second, 0);
    EXPECT_TRUE (bus->requestLog (second).empty()) << "the second bootloader was talked to";
    EXPECT_EQ (bus->snapshot (second).openHandles, 0);
    EXPECT_EQ (shapeOf (bus->flash (second), config.initialFlash, image, imageSize), untouchedFlash());
}

INSTANTIATE_TEST_SUITE_P (Hostile, SecondBootloader, ::testing::ValuesIn (secondBootloaderRows), zq4test::NamedBy<&SecondBootloaderRow::name>());
