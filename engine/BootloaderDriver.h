#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** The driver Windows has bound to the STM32 bootloader, for the record of an update that could
    not open it: libusb opens the bootloader only through WinUSB, and the usual reasons it cannot
    are ST's own DFU driver or no driver at all, which look the same from libusb's side.

    Windows answers through SetupAPI: the service property of every present USB device whose
    hardware IDs name the bootloader's USB ID. Other systems have no such binding to report.
*/
class BootloaderDriver
{
public:
    enum class Kind
    {
        unknown,    // SetupAPI could not say; see problem
        notFound,   // no present USB device has the bootloader's hardware ID
        none,       // the bootloader has no driver
        winUsb,
        stDfu,      // ST's DFU driver, STTub30
        other
    };

    struct Device
    {
        juce::String instanceId;   // e.g. USB\VID_0483&PID_DF11\205F37833134, the last part its serial
        juce::String service;   // empty when no driver is bound
    };

    /** Asks Windows; on any other system there is nothing to ask, and nothing is returned. */
    static std::optional<BootloaderDriver> lookUp();

    /** The binding of the devices found: their common driver, unknown when they disagree. */
    static BootloaderDriver of (std::vector<Device> found);

    /** The lookup that SetupAPI could not finish, and why. */
    static BootloaderDriver failed (juce::String problem);

    static Kind kindOfService (const juce::String& service);

    /** The bootloader's hardware ID without its revision, e.g. USB\VID_0483&PID_DF11. */
    static juce::String hardwareId();

    Kind getKind() const noexcept                     { return kind; }

    /** The service of the driver bound, as the registry spells it; empty for none. */
    juce::String getService() const;

    const std::vector<Device>& getDevices() const     { return devices; }

    /** For the update log, e.g. "WinUSB, for USB\VID_0483&PID_DF11": the devices' instance
        IDs without their last part, which holds the bootloader's serial number. */
    juce::String describe() const;

private:
    Kind kind = Kind::unknown;
    std::vector<Device> devices;
    juce::String problem;
};
