// Finding the one bootloader on the bus, its DFU interface, and opening it.
#include "EmulatedBootloader.h"

#include <Failures.h>
#include <UserTexts.h>

#include <cerrno>

using namespace zq4test;

namespace
{
    const juce::String multipleDevicesText (UserTexts::multipleDevices);
}

using Discovery = EmulatedBootloaderTest;

TEST_F (Discovery, EmptyBusFindsNothing)
{
    auto& engine = makeEngine();

    for (int pass = 0; pass < 3; ++pass)
    {
        EXPECT_EQ (engine.scan(), 0);
    }

    EXPECT_FALSE (engine.isDevicePresent());
}

TEST_F (Discovery, OneBootloaderIsRememberedUntilPulled)
{
    auto& engine = makeEngine();
    const auto id = bus->plug();

    EXPECT_EQ (engine.scan(), 1);
    EXPECT_TRUE (engine.isDevicePresent());
    EXPECT_EQ (engine.interfaceNumber, 0);
    EXPECT_EQ (engine.alternateSetting, 0);
    EXPECT_NE (engine.interfaceStringIndex, 0);   // the string of alternate setting 0 names the flash
    EXPECT_EQ (engine.scan(), 0);
    EXPECT_EQ (engine.scan(), 0);

    bus->unplug (id);
    EXPECT_EQ (engine.scan(), 1);
    EXPECT_FALSE (engine.isDevicePresent());
    EXPECT_EQ (engine.scan(), 0);
}

TEST_F (Discovery, SecondBootloaderKeepsTheFirstAndIsReportedUntilRemoved)
{
    auto& engine = makeEngine();
    bus->plug();
    ASSERT_EQ (engine.scan(), 1);

    const auto second = bus->plug();
    EXPECT_EQ (engine.scan(), -1);
    EXPECT_EQ (engine.resultMessage, multipleDevicesText);
    EXPECT_TRUE (engine.isDevicePresent());

    // A later success must not be reported with the stale multiple-devices text.
    bus->unplug (second);
    EXPECT_EQ (engine.scan(), 0);
    EXPECT_EQ (engine.resultMessage, Updater::successText());
    EXPECT_TRUE (engine.isDevicePresent());

    // The remembered one is still the one that is updated.
    EXPECT_EQ (engine.openDevice(), 0);
}

TEST_F (Discovery, TwoBootloadersWhileNoneRemembered)
{
    auto& engine = makeEngine();
    const auto first = bus->plug();
    bus->plug();

    EXPECT_EQ (engine.scan(), -1);
    EXPECT_FALSE (engine.isDevicePresent());
    EXPECT_EQ (engine.resultMessage, multipleDevicesText);

    bus->unplug (first);
    EXPECT_EQ (engine.scan(), 1);
    EXPECT_TRUE (engine.isDevicePresent());
    EXPECT_EQ (engine.resultMessage, Updater::successText());
}

TEST_F (Discovery, OtherDevicesAreIgnored)
{
    DeviceConfig other;
    other.productId = 0x5740;   // same vendor, not the bootloader
    bus->plug (other);

    auto& engine = makeEngine();
    EXPECT_EQ (engine.scan(), 0);
    EXPECT_FALSE (engine.isDevicePresent());
}

TEST_F (Discovery, TwoDfuInterfacesUseTheFirstOnesLayout)
{
    DeviceConfig config;
    config.descriptors = DescriptorVariant::twoDfuInterfaces;
    bus->plug (config);

    auto& engine = openedEngine();
    ASSERT_EQ (engine.readMemoryLayout(), 0);
    ASSERT_EQ (engine.segments.size(), 3);
    EXPECT_EQ (engine.segments[0].startAddress, 0x08000000u);
}

//==============================================================================
using Opening = EmulatedBootloaderTest;

TEST_F (Opening, SucceedsAndClaimsTheDfuInterface)
{
    const auto id = bus->plug();
    auto& engine = openedEngine();

    EXPECT_NE (engine.handle, nullptr);
    const auto device = bus->snapshot (id);
    EXPECT_EQ (device.claimedInterfaces, std::vector<int> { 0 });
    EXPECT_EQ (device.alternateSetting, 0);
}

namespace
{
    struct RefusedOpening
    {
        const char* name;
        RequestKind refused;
        int errnoValue;
        Failure failure;
    };

    const RefusedOpening refusedOpenings[] = {
        { "open",                  RequestKind::open,           EACCES, Failure::cannotOpen },
        { "claim_interface",       RequestKind::claimInterface, EBUSY,  Failure::claimRefused },
        { "set_alternate_setting", RequestKind::setInterface,   EBUSY,  Failure::alternateSettingRefused },
    };

    void PrintTo (const RefusedOpening& c, std::ostream* os)
    {
        *os << c.name;
    }

    class RefusedOpen  : public EmulatedBootloaderTest,
                         public ::testing::WithParamInterface<RefusedOpening>
    {
    };
}

TEST_P (RefusedOpen, LeavesNothingOpen)
{
    const auto& c = GetParam();
    const auto id = bus->plug (withFault (Fault::on (c.refused).refuse (c.errnoValue)));

    auto& engine = makeEngine();
    ASSERT_EQ (engine.scan(), 1);
    EXPECT_LT (engine.openDevice(), 0);
    EXPECT_EQ (engine.resultMessage, juce::String (failureText (c.failure)));
    EXPECT_EQ (engine.handle, nullptr);

    // The interface is released and the device closed again, before the engine goes.
    EXPECT_TRUE (bus->snapshot (id).claimedInterfaces.empty());
    EXPECT_EQ (bus->snapshot (id).openHandles, 0);

    ProgressValue progress { -1.0 };
    EXPECT_EQ (engine.initialise (&progress), StepResult::failed);
}

INSTANTIATE_TEST_SUITE_P (Opening, RefusedOpen, ::testing::ValuesIn (refusedOpenings),
                          [] (const ::testing::TestParamInfo<RefusedOpening>& info) { return std::string (info.param.name); });

TEST_F (Opening, DevicePulledBeforeTheFirstStep)
{
    const auto id = bus->plug();
    auto& engine = makeEngine();
    ASSERT_EQ (engine.scan(), 1);
    bus->unplug (id);
    ASSERT_EQ (engine.scan(), 1);   // gone

    ProgressValue progress { -1.0 };
    EXPECT_EQ (engine.initialise (&progress), StepResult::failed);
    EXPECT_EQ (engine.resultMessage, juce::String (failureText (Failure::deviceGone)));
    EXPECT_EQ (engine.handle, nullptr);
    EXPECT_EQ (progress.load(), -1.0);
}

TEST_F (Opening, DestructionGivesEverythingBack)
{
    const auto id = bus->plug();
    openedEngine();
    ASSERT_EQ (bus->snapshot (id).openHandles, 1);

    engine.reset();
    EXPECT_EQ (bus->snapshot (id).openHandles, 0);
    EXPECT_TRUE (bus->snapshot (id).claimedInterfaces.empty());
}

TEST_F (Discovery, WithoutUsbTheScanSaysSoAndNothingIsFound)
{
    bus->plug();
    auto& engine = makeEngine();

    // As if libusb_init had failed: the engine must never hand libusb a context it lacks.
    libusb_exit (engine.context);
    engine.context = nullptr;

    EXPECT_EQ (engine.scan(), -1);
    EXPECT_EQ (engine.resultMessage, juce::String (UserTexts::usbUnavailable));
    EXPECT_FALSE (engine.isDevicePresent());

    ProgressValue progress { -1.0 };
    EXPECT_EQ (engine.initialise (&progress), StepResult::failed);
}
