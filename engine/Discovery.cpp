#include "STM32USBUpdater.h"
#include "DfuConstants.h"
#include "Failures.h"
#include "ThreadWait.h"
#include "UserTexts.h"

#include <algorithm>

namespace
{
    bool isBootloader (libusb_device* candidate)
    {
        libusb_device_descriptor descriptor;

        return libusb_get_device_descriptor (candidate, &descriptor) == 0
            && descriptor.idVendor == stm32bootloader::vendorId
            && descriptor.idProduct == stm32bootloader::productId;
    }

    bool isDfuInterface (const libusb_interface_descriptor& setting)
    {
        return setting.bInterfaceClass == dfu::interfaceClass
            && setting.bInterfaceSubClass == dfu::interfaceSubClass;
    }

    /** wTransferSize of the DFU functional descriptor among the descriptors that follow an
        interface's alternate settings; -1 when there is none. The bytes come from the device:
        every descriptor is taken only as far as its own length and the bytes given reach. */
    int transferSizeOf (const libusb_interface& usbInterface)
    {
        for (int alt = 0; alt < usbInterface.num_altsetting; ++alt)
        {
            const auto& setting = usbInterface.altsetting[alt];
            const auto* extra = setting.extra;
            const auto length = setting.extra != nullptr ? std::max (setting.extra_length, 0) : 0;

            for (int at = 0; at + 2 <= length && extra[at] >= 2 && at + extra[at] <= length; at += extra[at])
                if (extra[at + 1] == dfu::functionalDescriptorType && extra[at] >= dfu::functionalDescriptorLengthWithTransferSize)
                    return extra[at + 5] | (extra[at + 6] << 8);
        }

        return -1;
    }
}

//==============================================================================
int STM32USBUpdater::scan()
{
    if (context == nullptr)
    {
        // Without a libusb context nothing can ever be found; say why instead of waiting silently.
        resultMessage = UserTexts::usbUnavailable;
        return -1;
    }

    if (! listingPace.due (juce::Time::getMillisecondCounterHiRes()))
        return lastAnswer();

    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list (context, &list);

    // A failed listing says nothing about the bus (on Windows one misbehaving device fails
    // the whole listing): the last answer stands until a listing succeeds, so neither the
    // remembered bootloader nor the status line changes.
    if (count < 0)
        return lastAnswer();

    libusb_device* candidate = nullptr;
    severalBootloadersSeen = false;

    for (ssize_t i = 0; i < count; ++i)
    {
        if (! isBootloader (list[i]))
            continue;

        if (candidate == nullptr)
        {
            candidate = list[i];
        }
        else
        {
            resultMessage = UserTexts::multipleDevices;
            severalBootloadersSeen = true;
        }
    }

    int result = 0;

    if (! severalBootloadersSeen)
    {
        // Once a single bootloader is seen again, a later success must not be reported
        // with the stale multiple-devices text.
        if (resultMessage == UserTexts::multipleDevices)
            resultMessage = successText();

        if (candidate != device)
        {
            result = 1;
            forgetDevice();

            if (candidate != nullptr)
            {
                device = libusb_ref_device (candidate);

                if (findDFUInterface (device) != 0)
                    forgetDevice();
            }
        }
    }
    else
    {
        result = -1;
    }

    holdListedDevices (list);
    return result;
}

int STM32USBUpdater::lastAnswer() const
{
    return severalBootloadersSeen ? -1 : 0;
}

void STM32USBUpdater::holdListedDevices (libusb_device** list)
{
    // Without hot-plug (libusb on Windows) a listing finds a device it already knows only
    // while someone still references it; a device whose last reference went has been
    // destroyed, and the next listing builds it again, reading its configuration descriptors
    // from the device itself. Keeping the previous listing's references until the next list
    // is in hand spares every device on the computer those requests on every pass.
    releaseListedDevices();
    listedDevices = list;
}

void STM32USBUpdater::releaseListedDevices()
{
    if (listedDevices != nullptr)
    {
        libusb_free_device_list (listedDevices, 1);
        listedDevices = nullptr;
    }
}

//==============================================================================
int STM32USBUpdater::findDFUInterface (libusb_device* candidate)
{
    libusb_device_descriptor descriptor;

    if (libusb_get_device_descriptor (candidate, &descriptor) != 0 || descriptor.bNumConfigurations == 0)
        return -1;

    bool found = false;

    for (uint8_t index = 0; index < descriptor.bNumConfigurations && ! found; ++index)
    {
        libusb_config_descriptor* config = nullptr;

        if (libusb_get_config_descriptor (candidate, index, &config) != 0 || config == nullptr)
            continue;

        for (uint8_t i = 0; i < config->bNumInterfaces && ! found; ++i)
        {
            const auto& usbInterface = config->interface[i];

            // Only the first alternate setting of each interface is considered.
            if (usbInterface.num_altsetting < 1 || usbInterface.altsetting == nullptr)
                continue;

            const auto& setting = usbInterface.altsetting[0];

            if (isDfuInterface (setting))
            {
                interfaceNumber = setting.bInterfaceNumber;
                interfaceStringIndex = setting.iInterface;
                alternateSetting = 0;
                transferSize = transferSizeOf (usbInterface);
                found = true;
            }
        }

        libusb_free_config_descriptor (config);
    }

    return found ? 0 : -1;
}

int STM32USBUpdater::openDevice()
{
    if (device == nullptr)
    {
        // The bootloader went away between the press of "Update" and this first step.
        lastCall = UsbCall::other ("no device remembered to open", LIBUSB_ERROR_NO_DEVICE);
        fail (Failure::deviceGone);
        return LIBUSB_ERROR_NO_DEVICE;
    }

    recordDevice();

    using failureCauses::OpeningCall;
    auto result = recordCall ("libusb_open", libusb_open (device, &handle));

    if (result < 0)
    {
        handle = nullptr;
        return failOpening (OpeningCall::open, result, Failure::cannotOpen);
    }

    result = recordCall ("libusb_claim_interface", libusb_claim_interface (handle, interfaceNumber));

    if (result < 0)
    {
        libusb_close (handle);
        handle = nullptr;
        return failOpening (OpeningCall::claim, result, Failure::claimRefused);
    }

    result = recordCall ("libusb_set_interface_alt_setting",
                         libusb_set_interface_alt_setting (handle, interfaceNumber, alternateSetting));

    if (result < 0)
    {
        libusb_release_interface (handle, interfaceNumber);
        libusb_close (handle);
        handle = nullptr;
        return failOpening (OpeningCall::selectSetting, result, Failure::alternateSettingRefused);
    }

    return result;
}

void STM32USBUpdater::recordDevice()
{
    if (log == nullptr)
        return;

    uint8_t ports[8] = {};
    const auto depth = libusb_get_port_numbers (device, ports, (int) sizeof (ports));
    juce::StringArray path;

    for (int i = 0; i < depth; ++i)
        path.add (juce::String (ports[i]));

    libusb_device_descriptor descriptor {};
    const bool described = libusb_get_device_descriptor (device, &descriptor) == 0;
    const auto* version = libusb_get_version();

    note ("libusb " + juce::String (version->major) + "." + juce::String (version->minor) + "."
          + juce::String (version->micro) + "." + juce::String (version->nano));
    note ("device: bus " + juce::String (libusb_get_bus_number (device))
          + ", port " + (path.isEmpty() ? juce::String ("unknown") : path.joinIntoString ("."))
          + ", bcdDevice " + (described ? "0x" + juce::String::toHexString (descriptor.bcdDevice).paddedLeft ('0', 4)
                                        : juce::String ("unreadable"))
          + ", DFU interface " + juce::String (interfaceNumber));
}

//==============================================================================
void STM32USBUpdater::forgetDevice()
{
    if (device != nullptr)
    {
        libusb_unref_device (device);
        device = nullptr;
    }
}

void STM32USBUpdater::closeDevice()
{
    if (handle != nullptr)
    {
        libusb_release_interface (handle, interfaceNumber);
        libusb_close (handle);
        handle = nullptr;
    }
}

//==============================================================================
/** Lists the bus once more after a failed request. The system learns of a pulled cable a
    moment after the transfer that met it fails, so the listing waits for that first. */
failureCauses::Presence STM32USBUpdater::presenceOnTheBus()
{
    using failureCauses::Presence;

    if (context == nullptr || device == nullptr)
        return Presence::unknown;

    waitUnlessStopping (busSettleTime);

    libusb_device** list = nullptr;
    const auto count = libusb_get_device_list (context, &list);

    // A listing that fails says nothing about where the bootloader is.
    if (count < 0)
        return Presence::unknown;

    bool listed = false;

    for (ssize_t i = 0; i < count && ! listed; ++i)
        listed = list[i] == device;

    libusb_free_device_list (list, 1);
    return listed ? Presence::stillThere : Presence::gone;
}
