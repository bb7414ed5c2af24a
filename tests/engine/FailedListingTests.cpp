// A listing of the bus that fails says nothing about the bus: what the window shows stays as
// it was, and a press is still taken up. The listings fail through FailingListing.c, preloaded
// into this program; the driver and the engine are the product's, on the emulated bus.
#include "EmulatedBootloader.h"

#include <UserTexts.h>

#include <dlfcn.h>

#include <set>
#include <thread>

using namespace zq4test;

namespace
{
    class FailedListings  : public EmulatedBootloaderTest
    {
    protected:
        void SetUp() override
        {
            EmulatedBootloaderTest::SetUp();

            setPattern = reinterpret_cast<void (*) (int, int)> (dlsym (RTLD_DEFAULT, "failingListingPattern"));
            failedCount = reinterpret_cast<long (*)()> (dlsym (RTLD_DEFAULT, "failedListings"));
            ASSERT_TRUE (setPattern != nullptr && failedCount != nullptr) << "run with the failing-listing library preloaded";

            // Two listings of every three fail.
            setPattern (2, 3);
        }

        void TearDown() override
        {
            if (setPattern != nullptr)
                setPattern (0, 1);

            EmulatedBootloaderTest::TearDown();
        }

        /** Lets the driver meet this many more failed listings (and half as many good ones). */
        void letListingsFail (long count)
        {
            const auto until = failedCount() + count;
            const auto deadline = SteadyClock::now() + std::chrono::seconds (20);

            while (failedCount() < until)
            {
                ASSERT_LT (SteadyClock::now(), deadline) << "the driver stopped listing the bus";
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }

        void (*setPattern) (int, int) = nullptr;
        long (*failedCount)() = nullptr;
    };

    const juce::String lookingText (UserTexts::looking);
    const juce::String detectedText (UserTexts::detected);
}

TEST_F (FailedListings, KeepTheBootloaderAndThePressIsTakenUp)
{
    bus->plug();
    DrivenUpdate driven (makeEngine());
    driven.user.pressed = false;
    driven.startThread();

    letListingsFail (30);
    driven.user.pressed = true;
    driven.waitForThreadToExit (-1);

    EXPECT_EQ (driven.user.statusTexts, std::vector<juce::String> { detectedText });
    EXPECT_EQ (driven.user.outcomeTitle, UserTexts::updateComplete) << driven.user.outcomeMessage;
    EXPECT_EQ (driven.lastPhase, StepResult::complete);
}

TEST_F (FailedListings, ShowEachPlugAndUnplugOnce)
{
    DrivenUpdate driven (makeEngine());
    driven.user.pressed = false;
    driven.startThread();

    letListingsFail (10);
    const auto id = bus->plug();
    letListingsFail (10);
    bus->unplug (id);
    letListingsFail (10);
    driven.stopThread (-1);

    EXPECT_EQ (driven.user.statusTexts, (std::vector<juce::String> { detectedText, lookingText }));
    EXPECT_FALSE (driven.user.allowed);
}

TEST_F (FailedListings, KeepSeveralBootloadersReportedAndNoUpdateStarts)
{
    bus->plug();
    bus->plug();
    DrivenUpdate driven (makeEngine());
    driven.user.pressed = false;
    driven.startThread();

    letListingsFail (30);
    driven.user.pressed = true;   // as if the button had not been disabled yet
    letListingsFail (30);
    driven.stopThread (-1);

    const std::set<juce::String> shown (driven.user.statusTexts.begin(), driven.user.statusTexts.end());
    ASSERT_EQ (shown.size(), 1u);
    EXPECT_TRUE (shown.begin()->isNotEmpty() && juce::String (UserTexts::multipleDevices).startsWith (*shown.begin()))
        << *shown.begin();
    EXPECT_FALSE (driven.user.allowed);
    EXPECT_TRUE (driven.user.phaseTexts.empty());
    EXPECT_TRUE (driven.recorder.calls.empty());
}
