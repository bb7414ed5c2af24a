#include "BootloaderDriver.h"
#include "DfuConstants.h"

#include <algorithm>

#if defined (_WIN32)
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include <setupapi.h>
 #include <cfgmgr32.h>
#endif

namespace
{
    juce::String describeBinding (const BootloaderDriver::Device& device)
    {
        using Kind = BootloaderDriver::Kind;

        switch (BootloaderDriver::kindOfService (device.service))
        {
            case Kind::none:    return "none";
            case Kind::winUsb:  return "WinUSB";
            case Kind::stDfu:   return "ST's DFU driver (service " + device.service + ")";
            default:            return "another driver (service " + device.service + ")";
        }
    }

    /** The device's instance ID without its last part: for a bootloader with a serial number
        that part is the serial, which the record does not keep. */
    juce::String withoutSerial (const juce::String& instanceId)
    {
        return instanceId.containsChar ('\\') ? instanceId.upToLastOccurrenceOf ("\\", false, false)
                                              : juce::String ("(instance ID unreadable)");
    }

    juce::String describeDevices (const std::vector<BootloaderDriver::Device>& devices)
    {
        juce::StringArray each;

        for (const auto& device : devices)
            each.add (describeBinding (device) + ", for " + withoutSerial (device.instanceId));

        return each.joinIntoString ("; ");
    }
}

//==============================================================================
juce::String BootloaderDriver::hardwareId()
{
    const auto hex = [] (uint16_t id) { return juce::String::toHexString ((int) id).paddedLeft ('0', 4).toUpperCase(); };
    return "USB\\VID_" + hex (stm32bootloader::vendorId) + "&PID_" + hex (stm32bootloader::productId);
}

BootloaderDriver::Kind BootloaderDriver::kindOfService (const juce::String& service)
{
    if (service.isEmpty())                  return Kind::none;
    if (service.equalsIgnoreCase ("WinUSB"))  return Kind::winUsb;
    if (service.equalsIgnoreCase ("STTub30")) return Kind::stDfu;
    return Kind::other;
}

BootloaderDriver BootloaderDriver::of (std::vector<Device> found)
{
    BootloaderDriver driver;
    driver.devices = std::move (found);

    if (driver.devices.empty())
    {
        driver.kind = Kind::notFound;
        return driver;
    }

    const auto& first = driver.devices.front().service;
    const bool agree = std::all_of (driver.devices.begin(), driver.devices.end(),
                                    [&] (const Device& device) { return device.service.equalsIgnoreCase (first); });

    driver.kind = agree ? kindOfService (first) : Kind::unknown;

    if (! agree)
        driver.problem = "the bootloaders found have different drivers";

    return driver;
}

BootloaderDriver BootloaderDriver::failed (juce::String problem)
{
    BootloaderDriver driver;
    driver.problem = std::move (problem);
    return driver;
}

juce::String BootloaderDriver::getService() const
{
    const bool bound = kind == Kind::winUsb || kind == Kind::stDfu || kind == Kind::other;
    return bound ? devices.front().service : juce::String();
}

juce::String BootloaderDriver::describe() const
{
    if (kind == Kind::notFound)
        return "no present USB device has the hardware ID " + hardwareId();

    if (kind == Kind::unknown)
        return "unknown: " + problem + (devices.empty() ? juce::String() : " (" + describeDevices (devices) + ")");

    return describeDevices (devices);
}

//==============================================================================
#if defined (_WIN32)

namespace
{
    // Far beyond any real computer's USB devices and their hardware IDs; a list or a property
    // that claims more is not read.
    constexpr DWORD maxDevicesListed = 10000;
    constexpr DWORD maxPropertyBytes = 64 * 1024;

    /** Reads a string property (REG_SZ, or REG_MULTI_SZ as a list) into strings: ERROR_SUCCESS,
        or the error SetupAPI gave. Whatever size SetupAPI claims, only what lies inside the
        buffer is read. */
    DWORD readStrings (HDEVINFO set, SP_DEVINFO_DATA& device, DWORD property, juce::StringArray& strings)
    {
        std::vector<wchar_t> text (256);

        for (int attempt = 0; attempt < 2; ++attempt)
        {
            DWORD type = 0, required = 0;

            if (SetupDiGetDeviceRegistryPropertyW (set, &device, property, &type,
                                                   reinterpret_cast<BYTE*> (text.data()),
                                                   (DWORD) (text.size() * sizeof (wchar_t)), &required))
            {
                if (type != REG_SZ && type != REG_MULTI_SZ)
                    return ERROR_INVALID_DATA;

                const auto end = text.begin() + (std::ptrdiff_t) std::min<size_t> (required / sizeof (wchar_t), text.size());

                for (auto start = text.begin(); start < end;)
                {
                    const auto stop = std::find (start, end, L'\0');

                    if (stop != start)
                        strings.add (juce::String (&*start, (size_t) (stop - start)));

                    start = stop + (stop < end ? 1 : 0);
                }

                return ERROR_SUCCESS;
            }

            const auto error = GetLastError();

            if (error != ERROR_INSUFFICIENT_BUFFER || required > maxPropertyBytes)
                return error;

            text.assign (required / sizeof (wchar_t) + 1, L'\0');
        }

        return ERROR_INSUFFICIENT_BUFFER;
    }

    bool namesBootloader (const juce::StringArray& hardwareIds)
    {
        // The device's IDs run from the most specific (with its revision) to the least.
        const auto id = BootloaderDriver::hardwareId();

        for (const auto& candidate : hardwareIds)
            if (candidate.equalsIgnoreCase (id) || candidate.startsWithIgnoreCase (id + "&"))
                return true;

        return false;
    }

    juce::String instanceIdOf (HDEVINFO set, SP_DEVINFO_DATA& device)
    {
        wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};

        if (! SetupDiGetDeviceInstanceIdW (set, &device, id, MAX_DEVICE_ID_LEN, nullptr))
            return "(instance ID unreadable)";

        return juce::String (id, (size_t) MAX_DEVICE_ID_LEN);
    }
}

std::optional<BootloaderDriver> BootloaderDriver::lookUp()
{
    // DIGCF_PRESENT: a bootloader connected once before, to another port or with another
    // driver, keeps its entry in the registry, and only the one on the bus now counts.
    const auto set = SetupDiGetClassDevsW (nullptr, L"USB", nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);

    if (set == INVALID_HANDLE_VALUE)
        return failed ("SetupAPI could not list the USB devices (error " + juce::String ((int) GetLastError()) + ")");

    std::vector<Device> found;
    juce::String problem;
    SP_DEVINFO_DATA device {};
    device.cbSize = sizeof (device);

    for (DWORD index = 0; index < maxDevicesListed && problem.isEmpty() && SetupDiEnumDeviceInfo (set, index, &device); ++index)
    {
        juce::StringArray hardwareIds;

        if (readStrings (set, device, SPDRP_HARDWAREID, hardwareIds) != ERROR_SUCCESS || ! namesBootloader (hardwareIds))
            continue;

        juce::StringArray service;
        const auto error = readStrings (set, device, SPDRP_SERVICE, service);

        // A device without a driver has no service value at all.
        if (error == ERROR_SUCCESS || error == ERROR_INVALID_DATA || error == ERROR_FILE_NOT_FOUND)
            found.push_back ({ instanceIdOf (set, device), service[0] });
        else
            problem = "SetupAPI could not read the driver of " + withoutSerial (instanceIdOf (set, device))
                      + " (error " + juce::String ((int) error) + ")";
    }

    SetupDiDestroyDeviceInfoList (set);
    return problem.isEmpty() ? of (std::move (found)) : failed (problem);
}

#else

std::optional<BootloaderDriver> BootloaderDriver::lookUp()
{
    return std::nullopt;
}

#endif
