// Bootloaders that misbehave or look unusual: enormous poll timeouts, a bootloader that stays
// busy for ever, status answers cut short in every wait, odd layout strings and descriptors,
// a second bootloader during an update, and every state a bootloader may start in.
#include "Reliability.h"

#include <cerrno>

using namespace reliability;

namespace
{
    constexpr uint32_t imageSize = 424304;
    constexpr uint32_t longestPollTimeout = 16777215;

    /** The panel's phase loop on a thread of the panel's name, without its waits: one step
        per pass until the update ends or the thread is asked to stop. */
    class StepThread  : public juce::Thread
    {
    public:
        explicit StepThread (Updater& u)
            : juce::Thread ("UpdaterThread"), updater (u)
        {
        }

        ~StepThread() override
        {
            stopThread (-1);
        }

        void run() override
        {
            ProgressValue progress { -1.0 };
            int phase = StepResult::initialising;

            while (! threadShouldExit() && phase >= StepResult::initialising && phase <= StepResult::programming)
            {
                switch (phase)
                {
                    case StepResult::initialising: phase = updater.initialise (&progress); break;
                    case StepResult::erasing:      phase = updater.erase (&progress); break;
                    default:                       phase = updater.program (&progress); break;
                }
            }
        }

    private:
        Updater& updater;
    };

    class Hostile  : public ReliabilityTest
    {
    public:
        static void SetUpTestSuite()
        {
            cleanUpdate();
        }

    protected:
        static int numberOf (uint16_t blockNumber, int nth, int later)
        {
            return cleanUpdate().numberOf (blockNumber, nth, later);
        }
    };
}

//==============================================================================
TEST_F (Hostile, LongestPollTimeoutInEveryWaitEndsWhenTheThreadIsAskedToStop)
{
    struct Case { const char* wait; int request; };

    // Each status request that asks for the pause answers in its wait.
    const Case cases[] = {
        { "the return to dfuIDLE",               1 },
        { "the erase wait (sector 1)",           numberOf (0, 1, 1) },
        { "the set-address wait (block 1)",      numberOf (0, 9, 1) },
        { "the wait after data block 1",         numberOf (2, 1, 1) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();
        config.faults.push_back (requestNumbered (c.request).pollTimeout (longestPollTimeout));
        const auto id = bus->plug (config);
        auto& updater = makeEngine();
        ASSERT_EQ (updater.scan(), 1);

        StepThread thread (updater);
        thread.startThread();
        ASSERT_TRUE (bus->waitForRequests (id, c.request, std::chrono::seconds (10)));
        juce::Thread::sleep (300);

        const bool stillWaiting = thread.isThreadRunning() && (int) bus->requestLog (id).size() == c.request;
        const auto stop = std::chrono::steady_clock::now();
        thread.signalThreadShouldExit();
        thread.notify();
        const bool ended = thread.waitForThreadToExit (5000);
        const auto seconds = secondsSince (stop);
        const int sentAfter = (int) bus->requestLog (id).size() - c.request;

        std::ostringstream observed;
        observed << (stillWaiting ? "still waiting after 0.3 s" : "did NOT wait") << "; "
                 << (ended && seconds < 0.5 ? "ends within 0.5 s of the stop" : "does NOT end within 0.5 s of the stop")
                 << "; " << sentAfter << " requests sent after the long answer";

        const std::string expected = "still waiting after 0.3 s; ends within 0.5 s of the stop; 0 requests sent after the long answer";
        EXPECT_EQ (observed.str(), expected) << c.wait << ": ended after " << seconds << " s";
    }
}

TEST_F (Hostile, BootloaderThatStaysBusyIsGivenUpOnAtTheBound)
{
    struct Case { const char* name; std::vector<Fault> faults; UpdateOutcome expected; };

    const auto stuckCommand = [] (uint16_t block, int nth) { return Fault::on (RequestKind::dfuDnload).withValue (block).onlyNth (nth).stuck(); };
    const auto longPolls = Fault::on (RequestKind::dfuGetStatus).afterRequests (3).pollTimeout (longestPollTimeout);

    const Case cases[] = {
        { "busy for ever after the erase command (sector 1)",        { stuckCommand (0, 1) },
          failsIn (StepResult::erasing, "Guru meditation 0x301.", erasedSectors (1), -1) },
        { "busy for ever after set address (block 1)",               { stuckCommand (0, 9) },
          failsIn (StepResult::programming, "Guru meditation 0x411.", erasedSectors (8), -1) },
        { "busy for ever after data block 1",                        { stuckCommand (2, 1) },
          failsIn (StepResult::programming, "Guru meditation 0x401.", writtenBlocks (1, imageSize), -1) },
        { "busy for ever after the erase command, asking for 16,777,215 ms each time", { stuckCommand (0, 1), longPolls },
          failsIn (StepResult::erasing, "Guru meditation 0x301.", erasedSectors (1), -1) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();
        config.faults = c.faults;

        // 30 s in the product; the rule is the same.
        const auto run = update (config, {}, [] (STM32USBUpdater& e) { e.busyWaitLimit = 400; });

        EXPECT_GE (run.seconds, 0.4) << c.name << ": given up on before the bound";
        expectRow ("hostile bootloader", std::string (c.name) + " (bound lowered to 0.4 s)", c.expected, run, 2.0);
    }
}

TEST_F (Hostile, StatusAnswersCutShortInEveryWait)
{
    // The first status of each wait is cut short in the fault matrix; here the one that ends it.
    struct Case { const char* wait; int request; UpdateOutcome expected; };

    const Case cases[] = {
        { "the erase wait, sector 5",         numberOf (0, 5, 2),
          failsIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (5)) },
        { "the set-address wait, block 104",  numberOf (0, 8 + 104, 2),
          failsIn (StepResult::programming, "Guru meditation 0x410.", writtenBlocks (103, imageSize)) },
        { "the wait after data block 104",    numberOf (2, 104, 2),
          failsIn (StepResult::programming, "Guru meditation 0x400.", writtenBlocks (104, imageSize)) },
    };

    for (const auto& c : cases)
    {
        for (int bytes : { 0, 5 })
        {
            freshBus();
            auto config = bootloaderWithUsedFlash();
            config.faults.push_back (requestNumbered (c.request).shortAnswer (bytes));

            const auto run = update (config, requestNumber (c.request));
            expectRow ("hostile bootloader", "status answer of " + std::to_string (bytes) + " bytes ending " + c.wait,
                       c.expected, run);
        }
    }
}

TEST_F (Hostile, CommandTheBootloaderReportsAsFailedEndsItsOwnStep)
{
    struct Case { const char* name; Fault fault; int request; UpdateOutcome expected; };

    const auto failing = [] (uint16_t block, int nth, uint8_t status) { return Fault::on (RequestKind::dfuDnload).withValue (block).onlyNth (nth).failWith (status); };

    // The bootloader says so in the status after the command: dfuERROR and the reason.
    const Case cases[] = {
        { "erase of the last sector fails (errERASE)",   failing (0, 8, dfu::errERASE),        numberOf (0, 8, 2),
          failsIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (7)) },
        { "set address refused (errTARGET), block 104",  failing (0, 8 + 104, dfu::errTARGET), numberOf (0, 8 + 104, 2),
          failsIn (StepResult::programming, "Guru meditation 0x410.", writtenBlocks (103, imageSize)) },
        { "data block 104 not written (errPROG)",        failing (2, 104, dfu::errPROG),       numberOf (2, 104, 2),
          failsIn (StepResult::programming, "Guru meditation 0x400.", writtenBlocks (103, imageSize)) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();
        config.faults.push_back (c.fault);

        const auto run = update (config, requestNumber (c.request));
        expectRow ("hostile bootloader", c.name, c.expected, run);
    }
}

//==============================================================================
TEST_F (Hostile, OddLayoutStrings)
{
    const std::string f4 = layouts::f4InternalFlash;   // 55 characters

    // The name is free text; spaces make a layout of any length whose sectors come last.
    auto withNameOf = [&f4] (size_t length)
    {
        auto layout = f4;
        return layout.insert (15, length - f4.size(), ' ');
    };

    // The F4 sectors first, then runs of ten characters, so that the cut after 127 characters
    // falls inside a run: ",0" is all that is left of the eighth.
    std::string longTail = f4;
    while (longTail.size() < 200)
        longTail += ",001*016Kg";
    longTail.resize (200);

    struct Case { std::string name; std::string layout; UpdateOutcome expected; };

    const Case cases[] = {
        { "127 characters, the longest kept whole",                   withNameOf (127), completes (imageSize) },
        // Only 128 KB are described; sectors behind the last run are taken to be of its size.
        { "128 characters: the last run loses its type letter",       withNameOf (128), completes (imageSize) },
        { "200 characters, sectors behind the cut",                   withNameOf (200),
          failsIn (StepResult::initialising, "Guru meditation 0x232.", untouchedFlash(), -1) },
        { "200 characters, no terminator within the 128-byte buffer, the cut inside a run", longTail, completes (imageSize) },
        // The bootloader's memory ends with the described 128 KB: it refuses the next erase.
        { "54 characters, the last run without its type letter",     f4.substr (0, f4.size() - 1),
          failsIn (StepResult::erasing, "Guru meditation 0x300.", erasedSectors (5), -1) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();
        config.layout = c.layout;

        const auto run = update (config);
        expectRow ("odd layout string", c.name, c.expected, run);
    }
}

TEST_F (Hostile, DfuInterfaceWhereItIsNotExpected)
{
    struct Case { const char* name; DescriptorVariant variant; bool remembered; };

    const Case cases[] = {
        { "no DFU interface",                              DescriptorVariant::noDfuInterface,           false },
        { "DFU interface only as a later alternate setting", DescriptorVariant::dfuInLaterAltSetting,   false },
        { "DFU interface only in the second configuration", DescriptorVariant::dfuInSecondConfiguration, true },
        { "two DFU interfaces",                            DescriptorVariant::twoDfuInterfaces,         true },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();
        config.descriptors = c.variant;

        if (c.remembered)
        {
            const auto run = update (config);
            expectRow ("odd descriptors", c.name, completes (imageSize), run);
            continue;
        }

        // The panel scans every 50 ms until a bootloader is remembered.
        const auto id = bus->plug (config);
        auto& updater = makeEngine();
        bool everPresent = false;

        for (int pass = 0; pass < 5; ++pass)
        {
            updater.scan();
            everPresent = everPresent || updater.isDevicePresent();
        }

        const auto device = bus->snapshot (id);
        const bool untouched = ! everPresent && device.openHandles == 0 && bus->requestLog (id).empty();
        EXPECT_TRUE (untouched) << c.name << ": taken for a ZQ-4 or talked to";
    }
}

TEST_F (Hostile, SecondBootloaderPluggedDuringAnUpdate)
{
    struct Case { const char* name; bool pullTheFirst; UpdateOutcome expected; };

    const Case cases[] = {
        { "second plugged while erasing: the update goes on with the first",              false, completes (imageSize) },
        { "second plugged while erasing, the first pulled after block 104: no switch",    true,
          failsIn (StepResult::programming, "Guru meditation 0x400.", writtenBlocks (103, imageSize), -1) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();

        if (c.pullTheFirst)
            config.faults = pulledAfterRequest (numberOf (2, 104, 0));

        const auto first = bus->plug (config);
        auto& updater = makeEngine();
        ASSERT_EQ (updater.scan(), 1);

        ProgressValue progress { -1.0 };
        int phase = StepResult::initialising;
        int failedIn = StepResult::idle;
        EmulatedBus::DeviceId second = 0;

        for (int call = 0; call < 10000 && phase >= StepResult::initialising && phase <= StepResult::programming; ++call)
        {
            const int previous = phase;

            switch (phase)
            {
                case StepResult::initialising: phase = updater.initialise (&progress); break;
                case StepResult::erasing:      phase = updater.erase (&progress); break;
                default:                       phase = updater.program (&progress); break;
            }

            if (phase == StepResult::failed)
                failedIn = previous;

            if (phase == StepResult::erasing && second == 0)
                second = bus->plug (bootloaderWithUsedFlash());
        }

        Run run;
        run.device = first;
        run.outcome = { phase, failedIn, phase == StepResult::failed ? updater.resultMessage : juce::String(), -1,
                        shapeOf (bus->flash (first), config.initialFlash, updater.firmwareData, updater.firmwareSize) };

        // The second one is never talked to.
        ASSERT_NE (second, 0);
        EXPECT_TRUE (bus->requestLog (second).empty()) << c.name << ": the second bootloader was talked to";
        EXPECT_EQ (bus->snapshot (second).openHandles, 0) << c.name;
        EXPECT_EQ (shapeOf (bus->flash (second), config.initialFlash, updater.firmwareData, updater.firmwareSize), untouchedFlash()) << c.name;

        expectRow ("two bootloaders", c.name, c.expected, run);
    }
}

TEST_F (Hostile, EveryStateABootloaderMayStartIn)
{
    struct Case { const char* name; StartState start; std::vector<Fault> faults; UpdateOutcome expected; };

    const auto busyAtFirst = Fault::on (RequestKind::dfuGetStatus).onlyNth (1).reportBusy();

    const Case cases[] = {
        { "appIDLE (runs its application)",       StartState::appIdle,          {},
          failsIn (StepResult::initialising, "Guru meditation 0x221.", untouchedFlash()) },
        { "dfuDNBUSY",                            StartState::dfuIdle,          { busyAtFirst },
          failsIn (StepResult::initialising, "Guru meditation 0x224.", untouchedFlash()) },
        { "dfuERROR (errFIRMWARE): cleared, then updated", StartState::dfuErrorFirmware, {}, completes (imageSize) },
        { "dfuDNLOAD-IDLE: aborted, then updated", StartState::dfuDnloadIdle,    {}, completes (imageSize) },
        { "dfuUPLOAD-IDLE: aborted, then updated", StartState::dfuUploadIdle,    {}, completes (imageSize) },
    };

    for (const auto& c : cases)
    {
        freshBus();
        auto config = bootloaderWithUsedFlash();
        config.startState = c.start;
        config.faults = c.faults;

        // A refused state is seen in the first status answer; nothing may follow it.
        const bool refused = c.expected.finalResult == StepResult::failed;
        const auto run = update (config, refused ? requestNumber (1) : FaultLocator());
        expectRow ("start state", c.name, c.expected, run);
    }
}
