// The bootloader as a USB device: what its descriptors say, and what injected faults do to
// the requests they hit.

#include "RowNames.h"

#include <DeviceModel.h>
#include <DfuProtocol.h>

#include <gtest/gtest.h>

#include <cerrno>

using namespace dfuse_emulator;

namespace
{
    const auto atStart = Clock::time_point() + std::chrono::hours (1);

    const ControlSetup getStatusSetup { 0xA1, dfu::GETSTATUS, 0, 0, 6 };
    const ControlSetup abortSetup { 0x21, dfu::ABORT, 0, 0, 0 };

    ControlSetup stringRequest (uint8_t index)    { return { 0x80, dfu::GET_DESCRIPTOR, uint16_t (0x0300 | index), 0x0409, 255 }; }
    ControlSetup dnloadSetup (uint16_t block, uint16_t length)    { return { 0x21, dfu::DNLOAD, block, 0, length }; }

    std::string asciiOf (const std::vector<uint8_t>& descriptor)
    {
        std::string text;

        for (size_t i = 2; i + 1 < descriptor.size(); i += 2)
            text += char (descriptor[i]);

        return text;
    }

    /** Interface descriptors (class, subclass, iInterface, interface number, alt) of a configuration. */
    struct InterfaceEntry { int number, alt, interfaceClass, subClass, stringIndex; };

    std::vector<InterfaceEntry> interfacesOf (const std::vector<uint8_t>& configuration)
    {
        std::vector<InterfaceEntry> entries;

        for (size_t i = 0; i + 1 < configuration.size(); i += configuration[i])
            if (configuration[i + 1] == 4)
                entries.push_back ({ configuration[i + 2], configuration[i + 3], configuration[i + 5], configuration[i + 6], configuration[i + 8] });

        return entries;
    }

    struct Device
    {
        explicit Device (DeviceConfig config = {}) : model (config, "SERIAL") {}

        ControlReply send (const ControlSetup& setup, std::vector<uint8_t> out = {})
        {
            return model.control (setup, out, atStart);
        }

        DeviceModel model;
    };
}

TEST (Descriptors, TheStandardF4BootloaderDescribesItselfAsSTsDoes)
{
    Device device;
    auto descriptor = device.send ({ 0x80, dfu::GET_DESCRIPTOR, 0x0100, 0, 18 }).data;
    ASSERT_EQ (descriptor.size(), 18u);
    EXPECT_EQ (descriptor[8] | descriptor[9] << 8, 0x0483);
    EXPECT_EQ (descriptor[10] | descriptor[11] << 8, 0xDF11);
    EXPECT_EQ (descriptor[17], 1) << "one configuration";

    auto configuration = device.model.shape().configurationDescriptor (0);
    EXPECT_EQ (size_t (configuration[2] | configuration[3] << 8), configuration.size());

    auto interfaces = interfacesOf (configuration);
    ASSERT_EQ (interfaces.size(), 4u);
    const char* layouts[] = { layouts::f4InternalFlash, layouts::f4OptionBytes, layouts::f4OtpMemory, layouts::f4DeviceFeature };

    for (int alt = 0; alt < 4; ++alt)
    {
        EXPECT_EQ (interfaces[size_t (alt)].number, 0);
        EXPECT_EQ (interfaces[size_t (alt)].alt, alt);
        EXPECT_EQ (interfaces[size_t (alt)].interfaceClass, 0xFE);
        EXPECT_EQ (interfaces[size_t (alt)].subClass, 0x01);
        EXPECT_EQ (asciiOf (device.send (stringRequest (uint8_t (interfaces[size_t (alt)].stringIndex))).data), layouts[alt]);
    }

    // The functional descriptor closes the configuration: bmAttributes, detach timeout, wTransferSize, bcdDFUVersion.
    auto functional = std::vector<uint8_t> (configuration.end() - 9, configuration.end());
    EXPECT_EQ (functional, (std::vector<uint8_t> { 9, 0x21, 0x0B, 255, 0, 0x00, 0x08, 0x1A, 0x01 }));
}

namespace
{
    struct DescriptorCase
    {
        const char* name;
        DescriptorVariant variant;
        size_t configurations;
        int activeConfiguration;
        std::vector<std::vector<InterfaceEntry>> interfaces;    // per configuration: number, alt, class, subclass (string index not compared)
    };

    const DescriptorCase descriptorCases[] {
        { "noDfuInterface", DescriptorVariant::noDfuInterface, 1, 1, { { { 0, 0, 0xFF, 0, 0 } } } },
        { "dfuInLaterAltSetting", DescriptorVariant::dfuInLaterAltSetting, 1, 1, { { { 0, 0, 0xFF, 0, 0 }, { 0, 1, 0xFE, 1, 0 } } } },
        { "dfuInSecondConfiguration", DescriptorVariant::dfuInSecondConfiguration, 2, 2,
          { { { 0, 0, 0xFF, 0, 0 } }, { { 0, 0, 0xFE, 1, 0 }, { 0, 1, 0xFE, 1, 0 }, { 0, 2, 0xFE, 1, 0 }, { 0, 3, 0xFE, 1, 0 } } } },
        { "twoDfuInterfaces", DescriptorVariant::twoDfuInterfaces, 1, 1,
          { { { 0, 0, 0xFE, 1, 0 }, { 0, 1, 0xFE, 1, 0 }, { 0, 2, 0xFE, 1, 0 }, { 0, 3, 0xFE, 1, 0 }, { 1, 0, 0xFE, 1, 0 } } } },
    };
}

class DescriptorVariants : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P (DescriptorVariants, PutTheDfuInterfaceWhereTheTestsNeedIt)
{
    const auto& c = GetParam();
    DeviceConfig config;
    config.descriptors = c.variant;
    Device device (config);
    auto& shape = device.model.shape();

    ASSERT_EQ (shape.configurations.size(), c.configurations);
    EXPECT_EQ (shape.activeConfiguration, c.activeConfiguration);
    EXPECT_EQ (shape.deviceDescriptor()[17], c.configurations);

    for (size_t i = 0; i < c.configurations; ++i)
    {
        auto found = interfacesOf (shape.configurationDescriptor (i));
        ASSERT_EQ (found.size(), c.interfaces[i].size());

        for (size_t j = 0; j < found.size(); ++j)
        {
            EXPECT_EQ (found[j].number, c.interfaces[i][j].number);
            EXPECT_EQ (found[j].alt, c.interfaces[i][j].alt);
            EXPECT_EQ (found[j].interfaceClass, c.interfaces[i][j].interfaceClass);
            EXPECT_EQ (found[j].subClass, c.interfaces[i][j].subClass);
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Descriptors, DescriptorVariants, ::testing::ValuesIn (descriptorCases),
                          zq4test::NamedBy<&DescriptorCase::name>());

TEST (Descriptors, TheLayoutStringCanBeChangedOrLeftWithoutIndex)
{
    DeviceConfig config;
    config.layout = "@Flash /0x08000000/08*512Bg";
    Device custom (config);
    auto alt0 = interfacesOf (custom.model.shape().configurationDescriptor (0)).front();
    EXPECT_EQ (asciiOf (custom.send (stringRequest (uint8_t (alt0.stringIndex))).data), config.layout);
    EXPECT_EQ (custom.model.flash().size(), 8u * 512u) << "the flash follows the layout";

    config.layoutStringIndexZero = true;
    Device withoutString (config);
    EXPECT_EQ (interfacesOf (withoutString.model.shape().configurationDescriptor (0)).front().stringIndex, 0);
    EXPECT_EQ (withoutString.send (stringRequest (0)).data, (std::vector<uint8_t> { 4, 3, 0x09, 0x04 }));
    EXPECT_EQ (withoutString.send (stringRequest (42)).kind, ControlReply::Kind::stall);
}

TEST (Descriptors, TheFunctionalDescriptorCarriesTheConfiguredTransferSizeOrIsLeftOut)
{
    DeviceConfig config;
    config.transferSize = 1024;
    auto configuration = Device (config).model.shape().configurationDescriptor (0);
    EXPECT_EQ (std::vector<uint8_t> (configuration.end() - 9, configuration.end()),
               (std::vector<uint8_t> { 9, 0x21, 0x0B, 255, 0, 0x00, 0x04, 0x1A, 0x01 }));

    config.transferSize.reset();
    configuration = Device (config).model.shape().configurationDescriptor (0);
    EXPECT_EQ (size_t (configuration[2] | configuration[3] << 8), configuration.size());

    for (size_t i = 0; i + 1 < configuration.size(); i += configuration[i])
        EXPECT_NE (configuration[i + 1], 0x21) << "no functional descriptor at byte " << i;

    EXPECT_EQ (interfacesOf (configuration).size(), 4u);
}

namespace
{
    /** Sets the address pointer to the flash's start and sends one data block as block number block. */
    ControlReply sendBlock (Device& device, uint16_t block, const std::vector<uint8_t>& data)
    {
        device.send (dnloadSetup (0, 5), { 0x21, 0, 0, 0, 8 });
        device.send (getStatusSetup);
        device.send (getStatusSetup);
        auto reply = device.send (dnloadSetup (block, uint16_t (data.size())), data);
        device.send (getStatusSetup);
        return reply;
    }

    std::vector<uint8_t> counting (size_t length)
    {
        std::vector<uint8_t> bytes (length);

        for (size_t i = 0; i < length; ++i)
            bytes[i] = uint8_t (i * 7 + 1);

        return bytes;
    }
}

TEST (TransferSize, ABlockLongerThanTheTransferSizeStallsOrIsCutShortAsConfigured)
{
    const auto block = counting (2048);

    DeviceConfig config;
    config.transferSize = 1024;
    Device stalling (config);
    EXPECT_EQ (sendBlock (stalling, 2, block).kind, ControlReply::Kind::stall);
    EXPECT_EQ (stalling.model.flash()[0], 0xFF) << "nothing written";
    Device taking (config);
    EXPECT_EQ (sendBlock (taking, 2, std::vector<uint8_t> (block.begin(), block.begin() + 1024)).kind, ControlReply::Kind::answer)
        << "a block of wTransferSize bytes is taken";

    config.overlongBlock = OverlongBlock::truncate;
    Device truncating (config);
    EXPECT_EQ (sendBlock (truncating, 2, block).kind, ControlReply::Kind::answer);
    EXPECT_EQ (truncating.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::OK, 0, 0, 0, dfu::dfuDNLOAD_IDLE, 0 }));

    auto flash = truncating.model.flash();
    EXPECT_EQ (std::vector<uint8_t> (flash.begin(), flash.begin() + 1024), std::vector<uint8_t> (block.begin(), block.begin() + 1024));
    EXPECT_EQ (std::vector<uint8_t> (flash.begin() + 1024, flash.begin() + 2048), std::vector<uint8_t> (1024, 0xFF))
        << "only the first wTransferSize bytes are written";
}

TEST (TransferSize, DataBlocksFollowEachOtherByTheTransferSize)
{
    // DfuSe: block n lands at (n - 2) x wTransferSize + the address pointer.
    for (std::optional<uint16_t> size : { std::optional<uint16_t> (64), std::optional<uint16_t> (4096), std::optional<uint16_t>() })
    {
        DeviceConfig config;
        config.transferSize = size;
        Device device (config);
        const auto step = size.value_or (2048);
        ASSERT_EQ (sendBlock (device, 3, { 0x12, 0x34 }).kind, ControlReply::Kind::answer);

        auto flash = device.model.flash();
        EXPECT_EQ (flash[step], 0x12) << "wTransferSize " << step;
        EXPECT_EQ (flash[step + 1], 0x34);
        EXPECT_EQ (flash[0], 0xFF);

        auto upload = device.send ({ 0xA1, dfu::UPLOAD, 2, 0, uint16_t (step + 1) });
        EXPECT_EQ (upload.kind, ControlReply::Kind::stall) << "an upload longer than wTransferSize stalls";
    }
}

TEST (Descriptors, DfuRequestsToAnInterfaceThatIsNoDfuInterfaceStall)
{
    DeviceConfig config;
    config.descriptors = DescriptorVariant::noDfuInterface;
    Device device (config);
    EXPECT_EQ (device.send (getStatusSetup).kind, ControlReply::Kind::stall);

    Device standard;
    EXPECT_EQ (standard.send ({ 0xA1, dfu::GETSTATUS, 0, 1, 6 }).kind, ControlReply::Kind::stall) << "interface 1 does not exist";
}

//==============================================================================
TEST (Faults, OrdinalsCountMatchingRequestsOnly)
{
    DeviceConfig config;
    config.faults = { Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (2).stall() };
    Device device (config);

    std::vector<ControlReply::Kind> kinds;
    auto data = std::vector<uint8_t> (16, 0);

    // block 0, block 2 (first match), block 0, block 2 (second match: stalls), block 2
    for (uint16_t block : { 0, 2, 0, 2, 2 })
    {
        auto payload = block == 0 ? std::vector<uint8_t> { 0x21, 0, 0, 0, 8 } : data;
        kinds.push_back (device.send (dnloadSetup (block, uint16_t (payload.size())), payload).kind);
        device.send (getStatusSetup);
        device.send (getStatusSetup);
        device.send (abortSetup);
    }

    using K = ControlReply::Kind;
    EXPECT_EQ (kinds, (std::vector<K> { K::answer, K::answer, K::answer, K::stall, K::answer }));
    EXPECT_EQ (device.model.log()[12].outcome, Outcome::stalled);
}

TEST (Faults, AfterRequestAndFromNthHitEveryLaterMatch)
{
    DeviceConfig config;
    config.faults = { Fault::on (RequestKind::dfuGetStatus).afterRequests (3).reportBusy() };
    Device device (config);

    std::vector<uint8_t> states;

    for (int i = 0; i < 6; ++i)
        states.push_back (device.send (getStatusSetup).data.at (4));

    EXPECT_EQ (states, (std::vector<uint8_t> { 2, 2, 2, 4, 4, 4 }));
    EXPECT_EQ (device.model.dfu().state(), dfu::dfuIDLE) << "only the answer says busy";
}

namespace
{
    struct FaultCase
    {
        const char* fault;
        ControlSetup setup;
        ControlReply::Kind kind;
        std::vector<uint8_t> data;
        int errnoValue;
    };

    using K = ControlReply::Kind;
    const FaultCase faultCases[] {
        { "getstatus:stall",            getStatusSetup, K::stall,  {}, 0 },
        { "getstatus:timeout",          getStatusSetup, K::never,  {}, 0 },
        { "getstatus:error=EPROTO",     getStatusSetup, K::fail,   {}, EPROTO },
        { "any:error=ENODEV",           getStatusSetup, K::fail,   {}, ENODEV },
        { "getstatus:short=3",          getStatusSetup, K::answer, { 0, 0, 0 }, 0 },
        { "getstatus:short=0",          getStatusSetup, K::answer, {}, 0 },
        { "getstatus:poll=16777215",    getStatusSetup, K::answer, { 0, 0xFF, 0xFF, 0xFF, 2, 0 }, 0 },
        { "getstatus:busy",             getStatusSetup, K::answer, { 0, 0, 0, 0, 4, 0 }, 0 },
        { "string=3:stall",             stringRequest (3), K::stall, {}, 0 },
        { "string=4:stall",             stringRequest (3), K::answer, {}, 0 },
    };
}

class FaultActions : public ::testing::TestWithParam<FaultCase> {};

TEST_P (FaultActions, DoWhatTheySay)
{
    const auto& c = GetParam();
    DeviceConfig config;
    config.faults = { *Fault::parse (c.fault) };
    Device device (config);
    auto reply = device.send (c.setup);

    EXPECT_EQ (reply.kind, c.kind);
    EXPECT_EQ (reply.errnoValue, c.errnoValue);

    if (c.setup.bRequest == dfu::GETSTATUS)
    {
        EXPECT_EQ (reply.data, c.data);
    }
}

INSTANTIATE_TEST_SUITE_P (Faults, FaultActions, ::testing::ValuesIn (faultCases), zq4test::NamedBy<&FaultCase::fault>());

TEST (Faults, AFailedOrStalledRequestNeverReachesTheBootloader)
{
    DeviceConfig config;
    config.faults = { Fault::on (RequestKind::dfuDnload).stall() };
    Device device (config);
    device.send (dnloadSetup (0, 5), { 0x21, 0, 0, 0, 8 });
    EXPECT_EQ (device.model.dfu().state(), dfu::dfuIDLE);
}

TEST (Faults, DownloadFaultsActWhenTheCommandRuns)
{
    DeviceConfig config;
    config.faults = { *Fault::parse ("dnload=2:fail=errPROG") };
    Device failing (config);
    failing.send (dnloadSetup (2, 4), { 1, 2, 3, 4 });
    failing.send (getStatusSetup);
    EXPECT_EQ (failing.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::errPROG, 0, 0, 0, dfu::dfuERROR, 0 }));
    EXPECT_EQ (failing.model.flash()[0], 0xFF);

    config.faults = { *Fault::parse ("dnload#1:stuck") };
    Device stuck (config);
    stuck.send (dnloadSetup (0, 5), { 0x41, 0, 0, 0, 8 });

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (stuck.send (getStatusSetup).data.at (4), dfu::dfuDNBUSY);
}

TEST (Faults, AStateThatStaysSurvivesTheRequestThatShouldEndIt)
{
    const ControlSetup clearStatusSetup { 0x21, dfu::CLRSTATUS, 0, 0, 0 };

    DeviceConfig config;
    config.startState = StartState::dfuErrorFirmware;
    config.faults = { *Fault::parse ("clrstatus#1:stay") };
    Device inError (config);
    EXPECT_EQ (inError.send (clearStatusSetup).kind, ControlReply::Kind::answer);
    EXPECT_EQ (inError.send (getStatusSetup).data.at (4), dfu::dfuERROR);
    inError.send (clearStatusSetup);
    EXPECT_EQ (inError.model.dfu().state(), dfu::dfuIDLE) << "only the first clear status was hit";

    config.startState = StartState::dfuDnloadIdle;
    config.faults = { *Fault::parse ("abort:stay") };
    Device inDownload (config);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (inDownload.send (abortSetup).kind, ControlReply::Kind::answer);

    EXPECT_EQ (inDownload.send (getStatusSetup).data.at (4), dfu::dfuDNLOAD_IDLE);
}

TEST (Faults, ABootloaderChangesItsStateByItselfBeforeTheHitRequest)
{
    DeviceConfig config;
    config.faults = { *Fault::parse ("getstatus#2:become=dfuERROR") };
    Device device (config);
    EXPECT_EQ (device.send (getStatusSetup).data, (std::vector<uint8_t> { 0, 0, 0, 0, dfu::dfuIDLE, 0 }));
    EXPECT_EQ (device.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::errUNKNOWN, 0, 0, 0, dfu::dfuERROR, 0 }));

    // Work in hand is done first: the block is written, then the bootloader is idle.
    config.faults = { *Fault::parse ("any#5:become=dfuIDLE") };
    Device finishing (config);
    finishing.send (dnloadSetup (0, 5), { 0x21, 0, 0, 0, 8 });
    finishing.send (getStatusSetup);
    finishing.send (getStatusSetup);
    finishing.send (dnloadSetup (2, 4), { 1, 2, 3, 4 });
    EXPECT_EQ (finishing.send (getStatusSetup).data.at (4), dfu::dfuIDLE);
    const auto written = finishing.model.flash();
    EXPECT_EQ (std::vector<uint8_t> (written.begin(), written.begin() + 4), (std::vector<uint8_t> { 1, 2, 3, 4 }));

    // A failure not yet shown is not forgotten; once shown, the state may change.
    config.faults = { *Fault::parse ("dnload:fail=errPROG"), *Fault::parse ("getstatus#2+:become=dfuDNLOAD-IDLE") };
    Device failing (config);
    failing.send (dnloadSetup (2, 4), { 1, 2, 3, 4 });
    failing.send (getStatusSetup);
    EXPECT_EQ (failing.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::errPROG, 0, 0, 0, dfu::dfuERROR, 0 }));
    EXPECT_EQ (failing.send (getStatusSetup).data.at (4), dfu::dfuDNLOAD_IDLE);

    // Busy by itself, and for good.
    config.faults = { *Fault::parse ("getstatus#1:become=dfuDNBUSY") };
    Device busy (config);

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (busy.send (getStatusSetup).data.at (4), dfu::dfuDNBUSY);
}

TEST (Faults, AReportedStateAndStatusLeaveTheBootloaderItsOwn)
{
    // The first status answer after an erase says done with dfuMANIFEST while the bootloader
    // is still busy; the next one tells the truth.
    DeviceConfig config;
    config.timing = *TimingProfile::named ("f4");
    config.faults = { *Fault::parse ("getstatus#1:report=dfuMANIFEST") };
    Device erasing (config);
    erasing.send (dnloadSetup (0, 5), { 0x41, 0, 0, 0, 8 });
    auto reported = erasing.send (getStatusSetup);
    EXPECT_EQ (reported.data.at (0), dfu::OK);
    EXPECT_EQ (reported.data.at (4), dfu::dfuMANIFEST);
    EXPECT_EQ (reported.data.at (1) | reported.data.at (2) << 8, 100) << "the poll timeout is the bootloader's own";
    EXPECT_EQ (erasing.model.dfu().state(), dfu::dfuDNBUSY);
    EXPECT_FALSE (erasing.model.dfu().hasLeft());
    EXPECT_EQ (erasing.send (getStatusSetup).data.at (4), dfu::dfuDNLOAD_IDLE);

    // A status and a state that disagree; a failure reported as something else is still
    // there for the next answer.
    config = {};
    config.faults = { *Fault::parse ("dnload=2:fail=errPROG"), *Fault::parse ("getstatus#2:report=dfuDNLOAD-IDLE") };
    Device failing (config);
    failing.send (dnloadSetup (2, 4), { 1, 2, 3, 4 });
    failing.send (getStatusSetup);
    EXPECT_EQ (failing.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::OK, 0, 0, 0, dfu::dfuDNLOAD_IDLE, 0 }));
    EXPECT_EQ (failing.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::errPROG, 0, 0, 0, dfu::dfuERROR, 0 }));

    config.faults = { *Fault::parse ("getstatus:report=dfuIDLE/errERASE") };
    Device disagreeing (config);
    EXPECT_EQ (disagreeing.send (getStatusSetup).data, (std::vector<uint8_t> { dfu::errERASE, 0, 0, 0, dfu::dfuIDLE, 0 }));
    EXPECT_EQ (disagreeing.model.dfu().status(), dfu::OK);
}

TEST (Faults, UnplugIsAskedForAfterTheAnswer)
{
    DeviceConfig config;
    config.faults = { Fault::on (RequestKind::anyControl).onlyNth (2).unplug() };
    Device device (config);
    EXPECT_FALSE (device.send (getStatusSetup).unplugAfter);

    auto second = device.send (getStatusSetup);
    EXPECT_TRUE (second.unplugAfter);
    EXPECT_EQ (second.kind, ControlReply::Kind::answer);
    EXPECT_EQ (second.data.size(), 6u);
}

TEST (Faults, UsbOperationsAreRefusedWithTheirErrno)
{
    DeviceConfig config;
    config.faults = { *Fault::parse ("claim#2:refuse"), *Fault::parse ("setalt=1:refuse=EINVAL"), *Fault::parse ("open:refuse") };
    Device device (config);

    EXPECT_EQ (device.model.claimInterface (0), 0);
    EXPECT_EQ (device.model.claimInterface (0), EBUSY);
    EXPECT_EQ (device.model.claimInterface (0), 0);
    EXPECT_EQ (device.model.claimInterface (5), ENOENT) << "no such interface";

    EXPECT_EQ (device.model.setInterface (0, 0), 0);
    EXPECT_EQ (device.model.setInterface (0, 1), EINVAL);
    EXPECT_EQ (device.model.setInterface (0, 4), EINVAL) << "no such alternate setting";
    EXPECT_EQ (device.model.openRefusal(), EIO);
}

TEST (Faults, SelectingAnAlternateSettingSwitchesTheMemory)
{
    Device device;
    ASSERT_EQ (device.model.setInterface (0, 1), 0);    // option bytes at 0x1FFFC000
    device.send (dnloadSetup (0, 5), { 0x21, 0x00, 0xC0, 0xFF, 0x1F });
    device.send (getStatusSetup);
    EXPECT_EQ (device.send (getStatusSetup).data.at (0), dfu::OK);
    EXPECT_EQ (device.model.dfu().addressPointer(), 0x1FFFC000u);
}

//==============================================================================
TEST (RequestLog, EachRequestIsLoggedWithItsOutcomeAndState)
{
    DeviceConfig config;
    config.faults = { *Fault::parse ("abort:error=EIO") };
    Device device (config);
    device.send (dnloadSetup (0, 5), { 0x21, 0, 0, 0, 8 });
    device.send (getStatusSetup);
    device.send (abortSetup);

    auto& log = device.model.log();
    ASSERT_EQ (log.size(), 3u);
    EXPECT_EQ (log[0].number, 1);
    EXPECT_EQ (log[0].outData, (std::vector<uint8_t> { 0x21, 0, 0, 0, 8 }));
    EXPECT_EQ (log[0].stateAfter, dfu::dfuDNLOAD_SYNC);
    EXPECT_EQ (log[1].inData.size(), 6u);
    EXPECT_EQ (log[1].stateAfter, dfu::dfuDNBUSY);
    EXPECT_EQ (log[2].outcome, Outcome::failed);
    EXPECT_EQ (log[2].errnoValue, EIO);

    EXPECT_EQ (log[0].toLine(), "1 21 01 0000 0000 5 answered DNLOAD state=dfuDNLOAD-SYNC status=0 out[5]=2100000008");
    EXPECT_EQ (log[2].toLine(), "3 21 06 0000 0000 0 failed=EIO ABORT state=dfuDNBUSY status=0");
}
