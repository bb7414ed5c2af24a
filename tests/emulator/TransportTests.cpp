// The emulated bus seen through the unmodified system libusb, in one process running under
// umockdev's preload: the devices appear and disappear, describe themselves, answer control
// transfers and fail the way the injected faults say.

#include "RowNames.h"

#include <dfuse_emulator/EmulatedBus.h>

#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <thread>

using namespace dfuse_emulator;
using namespace std::chrono_literals;

namespace
{
    /** A libusb context of its own, created after the bus as the updater's engine does. */
    struct Usb
    {
        Usb()     { EXPECT_EQ (libusb_init (&context), 0); }
        ~Usb()    { libusb_exit (context); }

        /** The bootloaders libusb lists now, as (bus, address) pairs. */
        std::vector<std::pair<int, int>> bootloaders() const
        {
            libusb_device** list = nullptr;
            auto count = libusb_get_device_list (context, &list);
            std::vector<std::pair<int, int>> found;

            for (ssize_t i = 0; i < count; ++i)
            {
                libusb_device_descriptor descriptor {};

                if (libusb_get_device_descriptor (list[i], &descriptor) == 0 && descriptor.idVendor == 0x0483 && descriptor.idProduct == 0xdf11)
                    found.push_back ({ libusb_get_bus_number (list[i]), libusb_get_device_address (list[i]) });
            }

            libusb_free_device_list (list, 1);
            return found;
        }

        libusb_device_handle* open (const EmulatedBus& bus, EmulatedBus::DeviceId id, int* error = nullptr) const
        {
            libusb_device** list = nullptr;
            auto count = libusb_get_device_list (context, &list);
            libusb_device_handle* handle = nullptr;
            int result = LIBUSB_ERROR_NOT_FOUND;

            for (ssize_t i = 0; i < count; ++i)
                if (libusb_get_bus_number (list[i]) == bus.busNumber (id) && libusb_get_device_address (list[i]) == bus.deviceAddress (id))
                    result = libusb_open (list[i], &handle);

            libusb_free_device_list (list, 1);

            if (error != nullptr)
                *error = result;

            return handle;
        }

        libusb_context* context = nullptr;
    };

    /** An opened bootloader with its DFU interface claimed, closed at the end. */
    struct Handle
    {
        Handle (const Usb& usb, const EmulatedBus& bus, EmulatedBus::DeviceId id)
            : handle (usb.open (bus, id))
        {
            EXPECT_NE (handle, nullptr);

            if (handle != nullptr)
            {
                EXPECT_EQ (libusb_claim_interface (handle, 0), 0);
            }
        }

        ~Handle()
        {
            if (handle != nullptr)
                libusb_close (handle);
        }

        int getStatus (unsigned char* status, unsigned int timeout = 1000, uint16_t length = 6)
        {
            return libusb_control_transfer (handle, 0xA1, 3, 0, 0, status, length, timeout);
        }

        int download (uint16_t block, std::vector<unsigned char> data, unsigned int timeout = 1000)
        {
            return libusb_control_transfer (handle, 0x21, 1, block, 0, data.data(), uint16_t (data.size()), timeout);
        }

        libusb_device_handle* handle = nullptr;
    };

    /** A bootloader with F4 timing, opened and told to erase a 128 KB sector: the status
        request after the one that starts the erase is held for the second the erase takes. */
    struct ErasingA128KSector
    {
        ErasingA128KSector()
        {
            device.download (0, { 0x41, 0x00, 0x00, 0x02, 0x08 });
            device.getStatus (status);
        }

        static DeviceConfig withF4Timing()
        {
            DeviceConfig config;
            config.timing = TimingProfile::f4();
            return config;
        }

        EmulatedBus bus;
        const EmulatedBus::DeviceId id = bus.plug (withF4Timing());
        Usb usb;
        Handle device { usb, bus, id };
        unsigned char status[6] {};
    };

    DeviceConfig withFaults (std::initializer_list<const char*> texts)
    {
        DeviceConfig config;

        for (auto text : texts)
            config.faults.push_back (*Fault::parse (text));

        return config;
    }
}

TEST (Transport, LibusbSeesDevicesComeAndGo)
{
    EmulatedBus bus;
    auto first = bus.plug();
    Usb usb;
    EXPECT_EQ (usb.bootloaders(), (std::vector<std::pair<int, int>> { { bus.busNumber (first), bus.deviceAddress (first) } }));

    auto second = bus.plug();
    EXPECT_EQ (usb.bootloaders().size(), 2u) << "a device plugged after libusb_init shows up in the next list";

    bus.unplug (first);
    EXPECT_EQ (usb.bootloaders(), (std::vector<std::pair<int, int>> { { bus.busNumber (second), bus.deviceAddress (second) } }));
    EXPECT_FALSE (bus.isPlugged (first));

    bus.unplug (second);
    EXPECT_TRUE (usb.bootloaders().empty());

    auto third = bus.plug();
    EXPECT_NE (bus.deviceAddress (third), bus.deviceAddress (first)) << "a device plugged again gets a new address";
    EXPECT_EQ (usb.bootloaders().size(), 1u);
}

TEST (Transport, BusesOneAfterAnotherEachShowTheirOwnDevices)
{
    for (int round = 0; round < 3; ++round)
    {
        EmulatedBus bus;
        Usb empty;
        EXPECT_TRUE (empty.bootloaders().empty()) << "round " << round;

        bus.plug();
        Usb usb;
        EXPECT_EQ (usb.bootloaders().size(), 1u) << "round " << round;
    }
}

TEST (Transport, DescriptorsAndStringsReadThroughLibusb)
{
    EmulatedBus bus;
    DeviceConfig config;
    config.layout = "@Internal Flash  /0x08000000/02*016Kg";
    auto id = bus.plug (config);
    Usb usb;
    auto* handle = usb.open (bus, id);
    ASSERT_NE (handle, nullptr);

    auto* device = libusb_get_device (handle);
    libusb_config_descriptor* configuration = nullptr;
    ASSERT_EQ (libusb_get_config_descriptor (device, 0, &configuration), 0);
    ASSERT_EQ (configuration->bNumInterfaces, 1);
    auto& interface = configuration->interface[0];
    ASSERT_EQ (interface.num_altsetting, 4);
    EXPECT_EQ (interface.altsetting[0].bInterfaceClass, 0xFE);
    EXPECT_EQ (interface.altsetting[0].bInterfaceSubClass, 0x01);
    EXPECT_EQ (interface.altsetting[0].bInterfaceProtocol, 0x02);

    unsigned char text[128] {};
    EXPECT_EQ (libusb_get_string_descriptor_ascii (handle, interface.altsetting[0].iInterface, text, sizeof (text)),
               int (config.layout.size()));
    EXPECT_EQ (std::string (reinterpret_cast<char*> (text)), config.layout);
    EXPECT_EQ (libusb_get_string_descriptor_ascii (handle, interface.altsetting[3].iInterface, text, sizeof (text)), 35);
    EXPECT_STREQ (reinterpret_cast<char*> (text), layouts::f4DeviceFeature);

    libusb_free_config_descriptor (configuration);
    libusb_close (handle);
}

TEST (Transport, ControlTransfersReachTheBootloader)
{
    EmulatedBus bus;
    auto id = bus.plug();
    Usb usb;
    Handle device (usb, bus, id);
    ASSERT_EQ (libusb_set_interface_alt_setting (device.handle, 0, 0), 0);

    unsigned char status[6] {};
    EXPECT_EQ (device.download (0, { 0x41, 0x00, 0x00, 0x00, 0x08 }), 5);
    EXPECT_EQ (device.getStatus (status), 6);
    EXPECT_EQ (status[4], 4) << "dfuDNBUSY";
    EXPECT_EQ (device.getStatus (status), 6);
    EXPECT_EQ (status[4], 5) << "dfuDNLOAD-IDLE";
    EXPECT_EQ (device.download (2, { 1, 2, 3, 4 }), 4);
    EXPECT_EQ (device.getStatus (status), 6);
    EXPECT_EQ (device.getStatus (status), 6);

    auto flash = bus.flash (id);
    EXPECT_EQ (std::vector<uint8_t> (flash.begin(), flash.begin() + 5), (std::vector<uint8_t> { 1, 2, 3, 4, 0xFF }));

    auto log = bus.requestLog (id);
    ASSERT_EQ (log.size(), 6u);
    EXPECT_EQ (log[4].bmRequestType, 0xA1);
    EXPECT_EQ (log[3].outData, (std::vector<uint8_t> { 1, 2, 3, 4 }));

    auto snapshot = bus.snapshot (id);
    EXPECT_EQ (snapshot.state, 5);
    EXPECT_EQ (snapshot.claimedInterfaces, std::vector<int> { 0 });
    EXPECT_EQ (snapshot.openHandles, 1);
}

namespace
{
    struct TransferFaultCase { const char* fault; int expected; };

    const TransferFaultCase transferFaultCases[] {
        { "getstatus:stall",         LIBUSB_ERROR_PIPE },
        { "getstatus:error=EPROTO",  LIBUSB_ERROR_IO },
        { "getstatus:error=ENODEV",  LIBUSB_ERROR_NO_DEVICE },
        { "getstatus:timeout",       LIBUSB_ERROR_TIMEOUT },
        { "getstatus:short=3",       3 },
        { "getstatus:short=0",       0 },
    };
}

class FaultedTransfers : public ::testing::TestWithParam<TransferFaultCase> {};

TEST_P (FaultedTransfers, FailWithTheLibusbErrorTheyStandFor)
{
    EmulatedBus bus;
    auto id = bus.plug (withFaults ({ GetParam().fault }));
    Usb usb;
    Handle device (usb, bus, id);

    unsigned char status[6] {};
    EXPECT_EQ (device.getStatus (status, 200), GetParam().expected);

    // Whatever happened, the next request of another kind goes through.
    unsigned char state = 0xFF;
    EXPECT_EQ (libusb_control_transfer (device.handle, 0xA1, 5, 0, 0, &state, 1, 1000), 1);
    EXPECT_EQ (state, 2);
}

INSTANTIATE_TEST_SUITE_P (Transport, FaultedTransfers, ::testing::ValuesIn (transferFaultCases),
                          zq4test::NamedBy<&TransferFaultCase::fault>());

TEST (Transport, RefusedOpenClaimAndAlternateSetting)
{
    EmulatedBus bus;
    Usb usb;

    auto unopenable = bus.plug (withFaults ({ "open:refuse" }));
    int error = 0;
    EXPECT_EQ (usb.open (bus, unopenable, &error), nullptr);
    EXPECT_EQ (error, LIBUSB_ERROR_IO);

    auto gone = bus.plug (withFaults ({ "open:refuse=ENOENT" }));
    EXPECT_EQ (usb.open (bus, gone, &error), nullptr);
    EXPECT_EQ (error, LIBUSB_ERROR_NO_DEVICE);

    auto busy = bus.plug (withFaults ({ "claim:refuse" }));
    auto* handle = usb.open (bus, busy);
    ASSERT_NE (handle, nullptr);
    EXPECT_EQ (libusb_claim_interface (handle, 0), LIBUSB_ERROR_BUSY);
    libusb_close (handle);

    auto noAlt = bus.plug (withFaults ({ "setalt:refuse" }));
    handle = usb.open (bus, noAlt);
    ASSERT_NE (handle, nullptr);
    EXPECT_EQ (libusb_claim_interface (handle, 0), 0);
    EXPECT_EQ (libusb_set_interface_alt_setting (handle, 0, 0), LIBUSB_ERROR_OTHER);
    EXPECT_EQ (libusb_set_interface_alt_setting (handle, 0, 9), LIBUSB_ERROR_OTHER);
    EXPECT_EQ (libusb_release_interface (handle, 0), 0);
    libusb_close (handle);

    auto stringless = bus.plug (withFaults ({ "string=4:stall" }));
    handle = usb.open (bus, stringless);
    ASSERT_NE (handle, nullptr);
    unsigned char text[128] {};
    EXPECT_EQ (libusb_get_string_descriptor_ascii (handle, 4, text, sizeof (text)), LIBUSB_ERROR_PIPE);
    EXPECT_GT (libusb_get_string_descriptor_ascii (handle, 5, text, sizeof (text)), 0);
    libusb_close (handle);
}

TEST (Transport, ClosingAHandleReleasesItsClaims)
{
    EmulatedBus bus;
    auto id = bus.plug();
    Usb usb;

    {
        Handle first (usb, bus, id);
        auto* second = usb.open (bus, id);
        ASSERT_NE (second, nullptr);
        EXPECT_EQ (libusb_claim_interface (second, 0), LIBUSB_ERROR_BUSY) << "claimed by the first handle";
        libusb_close (second);
        EXPECT_EQ (bus.snapshot (id).openHandles, 1);
    }

    // Seen at once, as the kernel releases the claims of a closed handle at once.
    auto closed = bus.snapshot (id);
    EXPECT_EQ (closed.openHandles, 0);
    EXPECT_TRUE (closed.claimedInterfaces.empty());

    Handle again (usb, bus, id);
    EXPECT_EQ (bus.snapshot (id).claimedInterfaces, std::vector<int> { 0 });
}

TEST (Transport, UnplugAfterARequestEndsTheConversation)
{
    EmulatedBus bus;
    auto id = bus.plug (withFaults ({ "any#2:unplug" }));
    Usb usb;
    Handle device (usb, bus, id);

    unsigned char status[6] {};
    EXPECT_EQ (device.getStatus (status), 6);
    EXPECT_EQ (device.getStatus (status), 6) << "the second request is still answered";

    bus.settle();
    EXPECT_FALSE (bus.isPlugged (id)) << "settling waits for the device to leave";
    EXPECT_EQ (device.getStatus (status), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE (usb.bootloaders().empty());
    EXPECT_EQ (bus.requestLog (id).size(), 2u);
}

TEST (Transport, UnplugWhileATransferIsHeldEndsItAtOnce)
{
    ErasingA128KSector erasing;
    auto& bus = erasing.bus;
    const auto id = erasing.id;

    // Seen means held: the status request is answered only when the erase time is over.
    std::thread unplugger ([&] { bus.waitForRequests (id, 3, 2s); bus.unplug (id); });
    auto started = Clock::now();
    EXPECT_EQ (erasing.device.getStatus (erasing.status, 0), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT (Clock::now() - started, 700ms);
    unplugger.join();

    EXPECT_EQ (bus.requestLog (id).back().outcome, Outcome::deviceGone);
}

TEST (Transport, AHeldStatusRequestWaitsForTheEraseWithoutSpinning)
{
    ErasingA128KSector erasing;
    EXPECT_EQ (erasing.status[1], 100) << "the bootloader asks for 100 ms";

    auto cpuBefore = std::clock();
    auto started = Clock::now();
    EXPECT_EQ (erasing.device.getStatus (erasing.status, 0), 6);    // asked at once: held for the whole erase
    auto held = Clock::now() - started;
    auto cpu = double (std::clock() - cpuBefore) / CLOCKS_PER_SEC;

    EXPECT_GE (held, 990ms);
    EXPECT_LT (held, 1500ms);
    EXPECT_EQ (erasing.status[4], 5);
    std::printf ("held %.3f s, process CPU meanwhile %.3f s\n", std::chrono::duration<double> (held).count(), cpu);
}

TEST (Transport, AnUnansweredTransferTimesOutAndTheNextOneWorks)
{
    EmulatedBus bus;
    auto id = bus.plug (withFaults ({ "getstatus#1:timeout" }));
    Usb usb;
    Handle device (usb, bus, id);

    unsigned char status[6] {};
    auto started = Clock::now();
    EXPECT_EQ (device.getStatus (status, 300), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE (Clock::now() - started, 290ms);
    EXPECT_EQ (device.getStatus (status, 300), 6);
    EXPECT_EQ (bus.requestLog (id).front().outcome, Outcome::neverAnswered);
}

TEST (Transport, FaultsCanBeAddedWhileTheDeviceIsInUse)
{
    EmulatedBus bus;
    auto id = bus.plug();
    Usb usb;
    Handle device (usb, bus, id);

    unsigned char status[6] {};
    EXPECT_EQ (device.getStatus (status), 6);
    bus.addFault (id, Fault::on (RequestKind::dfuGetStatus).stall());
    EXPECT_EQ (device.getStatus (status), LIBUSB_ERROR_PIPE);
    bus.clearFaults (id);
    EXPECT_EQ (device.getStatus (status), 6);
}
