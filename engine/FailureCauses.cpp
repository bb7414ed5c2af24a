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

        struct Cause
        {
            OpeningCall call;
            int error;
            System system;
            const char* text;
        };

        const char* const leftTheBus = "the ZQ-4 left the bus";

        // The first row that fits the call, the error and this system wins.
        const Cause openingCauses[] =
        {
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::onWindows,
              "Windows has no driver for the bootloader through which libusb can open it: none at all, or ST's own DFU driver. "
              "Install WinUSB for it (README, Windows), then start the updater again" },
            { OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, System::any,
              "libusb cannot open the bootloader through the driver this system gives it" },

            // WinUSB lets one program at a time open a device; Linux lets several open it and
            // refuses the second claim instead.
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
              "Windows has no WinUSB driver for the bootloader's DFU interface: install WinUSB for it (README, Windows)" },
            { OpeningCall::claim, LIBUSB_ERROR_ACCESS, System::onWindows,
              "Windows refused access: most likely another program holds the bootloader. Close it, then start the updater again" },
            { OpeningCall::claim, LIBUSB_ERROR_NO_DEVICE, System::any, leftTheBus },

            { OpeningCall::selectSetting, LIBUSB_ERROR_NOT_FOUND, System::any,
              "the bootloader's DFU interface has no alternate setting 0" },
            { OpeningCall::selectSetting, LIBUSB_ERROR_NO_DEVICE, System::any, leftTheBus },
        };
    }

    const char* ofOpening (OpeningCall call, int libusbError)
    {
        for (const auto& cause : openingCauses)
            if (cause.call == call && cause.error == libusbError
                 && (cause.system == thisSystem || cause.system == System::any))
                return cause.text;

        return nullptr;
    }

    const char* ofFailedRequest (bool stillOnTheBus, int libusbError)
    {
        if (! stillOnTheBus)
            return leftTheBus;

        return libusbError == LIBUSB_ERROR_TIMEOUT ? "the bootloader is still on the bus but did not answer the request"
                                                   : "the bootloader refused the request";
    }
}
