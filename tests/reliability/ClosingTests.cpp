// The window closed while the bootloader holds a request it never answers: the update thread
// cancels it and ends at once, instead of waiting out the 10 s transfer timeout, and leaves the
// bootloader free for the next program. Here the engine runs on a thread of the panel's name and
// is stopped as the panel's destructor stops it; the window table does the same with the real
// program (window.unanswered_*).
#include "Reliability.h"

using namespace reliability;

namespace
{
    struct HeldRow
    {
        const char* name;
        Fault fault;   // never answered
    };

    const HeldRow heldRows[] = {
        { "the first status request, returning to dfuIDLE",  Fault::on (RequestKind::dfuGetStatus).onlyNth (1).timeout() },
        { "the status request after the first erase",        Fault::on (RequestKind::dfuGetStatus).onlyNth (2).timeout() },
        { "the third erase command",                         Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (3).timeout() },
        { "the set-address command of block 20",             Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (8 + 20).timeout() },
        { "data block 20",                                   Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (20).timeout() },
        { "the status request after data block 20",          Fault::on (RequestKind::dfuGetStatus).onlyNth (96).timeout() },
    };

    void PrintTo (const HeldRow& row, std::ostream* os)   { *os << row.name; }

    class HeldRequest  : public EmulatedBootloaderTest,
                         public ::testing::WithParamInterface<HeldRow>
    {
    protected:
        /** Waits until the device holds a request without an answer. */
        bool holdsARequest (EmulatedBus::DeviceId device)
        {
            const auto end = SteadyClock::now() + std::chrono::seconds (20);

            while (SteadyClock::now() < end)
            {
                for (const auto& request : bus->requestLog (device))
                    if (request.outcome == Outcome::neverAnswered)
                        return true;

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }

            return false;
        }
    };
}

TEST_P (HeldRequest, IsCancelledWhenTheUpdateIsStopped)
{
    const auto device = bus->plug (withFault (GetParam().fault));
    auto& updater = makeEngine();
    ASSERT_EQ (updater.transferTimeout, STM32USBUpdater::defaultTransferTimeout) << "the product's own timeout";

    {
        DrivenUpdate driven (updater);
        driven.startThread();
        ASSERT_TRUE (holdsARequest (device)) << "the faulted request was never sent";
        const auto requestsBefore = bus->requestLog (device).size();

        const auto closed = SteadyClock::now();
        driven.signalThreadShouldExit();
        driven.notify();
        ASSERT_TRUE (driven.waitForThreadToExit (2 * STM32USBUpdater::defaultTransferTimeout));
        const auto seconds = secondsSince (closed);

        // The program must end within 2 s of its window closing; a request waited out would take
        // the whole 10 s. Well below that, so that a loaded machine cannot fail the row.
        std::cout << "the update thread ended " << seconds << " s after it was asked to stop" << std::endl;
        EXPECT_LT (seconds, STM32USBUpdater::defaultTransferTimeout / 2000.0);
        EXPECT_EQ (bus->requestLog (device).size(), requestsBefore) << "a request went out after the stop";
    }

    dropEngine();
    const auto snapshot = bus->snapshot (device);
    EXPECT_EQ (snapshot.openHandles, 0);
    EXPECT_TRUE (snapshot.claimedInterfaces.empty());

    // The next program on the bus opens and claims the bootloader.
    auto& next = makeEngine();
    EXPECT_EQ (next.scan(), 1);
    EXPECT_EQ (next.openDevice(), 0);
}

INSTANTIATE_TEST_SUITE_P (Closing, HeldRequest, ::testing::ValuesIn (heldRows), zq4test::NamedBy<&HeldRow::name>());
