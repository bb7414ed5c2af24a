#include "FailureCauses.h"

#include <libusb.h>

namespace failureCauses
{
    namespace
    {
        enum class System { any, onLinux, onWindows };

       #if defined (_WIN32)
        constexpr System thisSystem = System::onWindows;
       #elif defined (__linux__)
        constexpr System thisSystem = System::onLinux;
       #else
        constexpr System thisSystem = System::any;
       #endif

        using Driver = BootloaderDriver::Kind;

        struct Cause
        {
            OpeningCall call;
            int error;
            System system;
            const char* text;                   // {service}: the driver bound; {install}: installWinUsb
            std::optional<Driver> driver {};    // the driver the system reports bound; any when empty
        };

        const char* const leftTheBus = "the ZQ-4 left the bus";
        const char* const installWinUsb = "Install WinUSB for it (README, Windows), then start the updater again";

        // The first row that fits the call, the error, this system and the driver bound wins.
        // Where Windows names the bootloader's driver, the row says what it is; the rows after
        // them serve where it could not be asked.
        const Cause openingCauses[] =
        {
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "Windows has no driver bound to the bootloader, so libusb cannot open it. {install}", Driver::none },
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "Windows has ST's own DFU driver (service {service}) bound to the bootloader, which libusb cannot use. {install}", Driver::stDfu },
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "Windows has the driver {service} bound to the bootloader, not WinUSB, and libusb cannot open it through that one. {install}", Driver::other },
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "WinUSB is bound to the bootloader, yet libusb cannot open it through WinUSB: disconnect the ZQ-4, "
              "connect it again in bootloader mode, then start the updater again", Driver::winUsb },
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "Windows has no driver for the bootloader through which libusb can open it: none at all, or ST's own DFU driver. {install}" },
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::any,
              "libusb cannot open the bootloader through the driver this system gives it" },

            // WinUSB lets one program at a time open a device; Linux lets several open it and
            // refuses the second claim instead.
            { OpeningCall::open, LIBUSB_ERROR_ACCESS, System::onWindows,
              "Windows refused access: the bootloader's driver is WinUSB, which lets only one program at a time open it, "
              "so another program (a second updater, ST's tool, dfu-util) holds the bootloader. Close that program, "
              "then start the updater again", Driver::winUsb },
            { OpeningCall::open, LIBUSB_ERROR_ACCESS, System::onWindows,
              "Windows refused access: most likely another program (a second updater, ST's tool, dfu-util) holds the bootloader, "
              "as WinUSB lets only one program at a time open it. Close that program, then start the updater again" },
            { OpeningCall::open, LIBUSB_ERROR_ACCESS, System::onLinux,
              "this user may not write the bootloader's device node: install the updater's udev rule (README, Linux permissions) "
              "and replug the ZQ-4, or start the updater from the local desktop session" },
            { OpeningCall::open, LIBUSB_ERROR_ACCESS, System::any,
              "this user may not open the bootloader" },
            { OpeningCall::open, LIBUSB_ERROR_BUSY, System::any,
              "another program holds the bootloader: close it, then start the updater again" },
            { OpeningCall::open, LIBUSB_ERROR_NO_DEVICE, System::any, leftTheBus },

            { OpeningCall::claim, LIBUSB_ERROR_BUSY, System::any,
              "another program (a second updater, dfu-util) holds the bootloader's DFU interface: close it, then start the updater again" },
            { OpeningCall::claim, LIBUSB_ERROR_NOT_FOUND, System::any,
              "the bootloader has no DFU interface in the configuration it runs in" },
            { OpeningCall::claim, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "WinUSB is bound to the bootloader, yet libusb cannot claim its DFU interface through WinUSB: disconnect "
              "the ZQ-4, connect it again in bootloader mode, then start the updater again", Driver::winUsb },
            { OpeningCall::claim, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "Windows has no WinUSB driver for the bootloader's DFU interface: install WinUSB for it (README, Windows)" },
            { OpeningCall::claim, LIBUSB_ERROR_ACCESS, System::onWindows,
              "Windows refused access: the bootloader's driver is WinUSB, which lets only one program at a time hold it, "
              "so another program holds the bootloader. Close it, then start the updater again", Driver::winUsb },
            { OpeningCall::claim, LIBUSB_ERROR_ACCESS, System::onWindows,
              "Windows refused access: most likely another program holds the bootloader. Close it, then start the updater again" },
            { OpeningCall::claim, LIBUSB_ERROR_NO_DEVICE, System::any, leftTheBus },

            { OpeningCall::selectSetting, LIBUSB_ERROR_NOT_FOUND, System::any,
              "the bootloader's DFU interface has no alternate setting 0" },
            { OpeningCall::selectSetting, LIBUSB_ERROR_NO_DEVICE, System::any, leftTheBus },
        };
    }

    juce::String ofOpening (OpeningCall call, int libusbError, const std::optional<BootloaderDriver>& driver)
    {
        for (const auto& cause : openingCauses)
            if (cause.call == call && cause.error == libusbError
                 && (cause.system == thisSystem || cause.system == System::any)
                 && (! cause.driver.has_value() || (driver.has_value() && driver->getKind() == *cause.driver)))
                return juce::String (cause.text).replace ("{install}", installWinUsb)
                                                .replace ("{service}", driver.has_value() ? driver->getService() : juce::String());

        return {};
    }

    const char* const readProtected = "the flash is read-protected; this updater does not remove read protection, "
                                      "because that erases the whole chip";

    const char* ofFailedRequest (Presence presence, int libusbError)
    {
        if (libusbError == LIBUSB_ERROR_INTERRUPTED)
            return "the request was cancelled: the program is closing";

        // libusb's own word that the device is gone outweighs a listing that, a moment after
        // the cable was pulled, may still show it.
        if (presence == Presence::gone || libusbError == LIBUSB_ERROR_NO_DEVICE)
            return leftTheBus;

        if (presence == Presence::unknown)
            return "the bus could not be listed again to tell whether the ZQ-4 left it";

        return libusbError == LIBUSB_ERROR_TIMEOUT ? "the bootloader is still on the bus but did not answer the request"
                                                   : "the bootloader refused the request";
    }
}
