// Which driver Windows has bound to the bootloader, as the engine's lookup reads it through
// SetupAPI, against devices this program puts into the registry (run under Wine):
//   bootloader-driver-under-wine.exe [ROW]
// Each row writes its devices under HKLM\System\CurrentControlSet\Enum\USB, looks the driver up,
// checks what the record and its cause line would say, and removes the devices again. Wine's
// SetupAPI lists whatever that key holds, DIGCF_PRESENT or not, provided it has a ClassGUID, so
// registry entries stand in for devices on the bus. Exit code 0 when every row passed.
#include "BootloaderDriver.h"
#include "FailureCauses.h"

#include <libusb.h>

#include <windows.h>

#include <cstdio>
#include <vector>

namespace
{
    const wchar_t* const enumUsb = L"System\\CurrentControlSet\\Enum\\USB";
    // Every instance this program writes starts with this, so that it removes only its own.
    const wchar_t* const testInstance = L"ZQ4TEST";

    // The setup classes Windows files these drivers under; Wine lists no device without one.
    const wchar_t* const usbDeviceClass = L"{88bae032-5a81-49f0-bc3d-a4ff138216d6}";
    const wchar_t* const usbControllerClass = L"{36fc9e60-c465-11cf-8056-444553540000}";
    const wchar_t* const libusbKClass = L"{ecfb0cfd-74c4-4f52-bbf7-343461cd72ac}";
    const wchar_t* const unknownClass = L"{4d36e97e-e325-11ce-bfc1-08002be10318}";
    const wchar_t* const hidClass = L"{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";
    const wchar_t* const portsClass = L"{4d36e978-e325-11ce-bfc1-08002be10318}";

    struct Entry
    {
        const wchar_t* device;       // the key under Enum\USB, e.g. VID_0483&PID_DF11
        const wchar_t* instance;     // after testInstance
        const wchar_t* classGuid;
        std::vector<const wchar_t*> hardwareIds;
        const wchar_t* service;      // null: no driver
    };

    Entry bootloaderWith (const wchar_t* instance, const wchar_t* classGuid, const wchar_t* service)
    {
        return { L"VID_0483&PID_DF11", instance, classGuid,
                 { L"USB\\VID_0483&PID_DF11&REV_2200", L"USB\\VID_0483&PID_DF11" }, service };
    }

    // Beside the bootloader on every computer: a keyboard, bound to its own driver.
    const Entry keyboard { L"VID_046D&PID_C31C", L"-KEYBOARD", hidClass,
                           { L"USB\\VID_046D&PID_C31C&REV_6400", L"USB\\VID_046D&PID_C31C" }, L"HidUsb" };
    // An ST device that is not the bootloader: the same vendor, another product (a serial port).
    const Entry stSerialPort { L"VID_0483&PID_5740", L"-SERIAL", portsClass,
                               { L"USB\\VID_0483&PID_5740&REV_0200", L"USB\\VID_0483&PID_5740" }, L"usbser" };

    using Kind = BootloaderDriver::Kind;
    using failureCauses::OpeningCall;

    struct Row
    {
        const char* name;
        std::vector<Entry> entries;
        Kind kind;
        const char* service;         // as the lookup should report it
        size_t bootloadersFound;
        bool causeNamesTheDriver;    // the cause line of a refused open says which driver is bound
        bool causeNamesWinUsbHolder; // a refused access is put down to WinUSB's one program at a time
    };

    const Row rows[] =
    {
        { "bound_to_winusb",   { keyboard, bootloaderWith (L"-WINUSB", usbDeviceClass, L"WINUSB") },
          Kind::winUsb, "WINUSB", 1, true, true },
        { "bound_to_st_driver", { keyboard, bootloaderWith (L"-STTUB30", usbControllerClass, L"STTub30") },
          Kind::stDfu, "STTub30", 1, true, false },
        { "bound_to_another",  { keyboard, bootloaderWith (L"-LIBUSBK", libusbKClass, L"libusbK") },
          Kind::other, "libusbK", 1, true, false },
        { "no_driver",         { keyboard, bootloaderWith (L"-NONE", unknownClass, nullptr) },
          Kind::none, "", 1, true, false },
        { "not_found",         { keyboard, stSerialPort },
          Kind::notFound, "", 0, false, false },
        { "two_bootloaders_with_different_drivers",
          { bootloaderWith (L"-FIRST", usbDeviceClass, L"WinUSB"), bootloaderWith (L"-SECOND", usbControllerClass, L"STTub30") },
          Kind::unknown, "", 2, false, false },
    };

    //==========================================================================
    bool setString (HKEY key, const wchar_t* name, DWORD type, const std::wstring& value)
    {
        return RegSetValueExW (key, name, 0, type, reinterpret_cast<const BYTE*> (value.c_str()),
                               (DWORD) ((value.size() + 1) * sizeof (wchar_t))) == ERROR_SUCCESS;
    }

    /** The devices of one row in the registry while it lives; the keys it made go with it. */
    class DevicesInRegistry
    {
    public:
        explicit DevicesInRegistry (const std::vector<Entry>& entries)
        {
            removeLeftovers();

            for (const auto& entry : entries)
                if (! add (entry))
                    problem = true;
        }

        ~DevicesInRegistry()   { removeLeftovers(); }

        bool written() const   { return ! problem; }

        /** Removes every instance this program wrote, and the device keys it left empty. */
        static void removeLeftovers()
        {
            HKEY usb = nullptr;

            if (RegOpenKeyExW (HKEY_LOCAL_MACHINE, enumUsb, 0, KEY_ALL_ACCESS, &usb) != ERROR_SUCCESS)
                return;

            for (const auto& device : subkeys (usb))
            {
                HKEY deviceKey = nullptr;

                if (RegOpenKeyExW (usb, device.c_str(), 0, KEY_ALL_ACCESS, &deviceKey) != ERROR_SUCCESS)
                    continue;

                for (const auto& instance : subkeys (deviceKey))
                    if (instance.rfind (testInstance, 0) == 0)
                        RegDeleteTreeW (deviceKey, instance.c_str());

                const bool deviceEmpty = subkeys (deviceKey).empty();
                RegCloseKey (deviceKey);

                if (deviceEmpty)
                    RegDeleteKeyW (usb, device.c_str());
            }

            const bool empty = subkeys (usb).empty();
            RegCloseKey (usb);

            if (empty)
                RegDeleteKeyW (HKEY_LOCAL_MACHINE, enumUsb);
        }

    private:
        static std::vector<std::wstring> subkeys (HKEY key)
        {
            std::vector<std::wstring> names;
            wchar_t name[256];

            for (DWORD i = 0;; ++i)
            {
                DWORD length = 256;

                if (RegEnumKeyExW (key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                    break;

                names.emplace_back (name, length);
            }

            return names;
        }

        static bool add (const Entry& entry)
        {
            const auto path = std::wstring (enumUsb) + L"\\" + entry.device + L"\\" + testInstance + entry.instance;
            HKEY key = nullptr;

            if (RegCreateKeyExW (HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
                return false;

            std::wstring ids;

            for (const auto* id : entry.hardwareIds)
                ids.append (id).push_back (L'\0');

            bool ok = setString (key, L"ClassGUID", REG_SZ, entry.classGuid)
                   && setString (key, L"HardwareID", REG_MULTI_SZ, ids);

            if (entry.service != nullptr)
                ok = ok && setString (key, L"Service", REG_SZ, entry.service);

            RegCloseKey (key);
            return ok;
        }

        bool problem = false;
    };

    //==========================================================================
    struct Check
    {
        const char* row;
        bool passed = true;

        void expect (bool condition, const char* what, const juce::String& seen = {})
        {
            if (condition)
                return;

            passed = false;
            std::printf ("FAIL %s: %s%s%s\n", row, what, seen.isEmpty() ? "" : ": ", seen.toRawUTF8());
        }
    };

    bool run (const Row& row)
    {
        Check check { row.name };
        const DevicesInRegistry devices (row.entries);
        check.expect (devices.written(), "the test devices could not be written into the registry");

        const auto driver = BootloaderDriver::lookUp();
        check.expect (driver.has_value(), "Windows' lookup gave no answer");

        if (! check.passed)
            return false;

        const auto record = driver->describe();
        std::printf ("%s: driver: %s\n", row.name, record.toRawUTF8());

        check.expect (driver->getKind() == row.kind, "the driver's kind", juce::String ((int) driver->getKind()));
        check.expect (driver->getService() == row.service, "the service", driver->getService());
        check.expect (driver->getDevices().size() == row.bootloadersFound, "the bootloaders found",
                      juce::String ((int) driver->getDevices().size()));

        // Only the bootloader's own entries count, never its neighbours on the bus.
        for (const auto& found : driver->getDevices())
        {
            check.expect (found.instanceId.startsWithIgnoreCase ("USB\\VID_0483&PID_DF11\\ZQ4TEST"),
                          "a device that is not the bootloader was taken for it", found.instanceId);
        }

        // The record names the devices by their USB ID, never by the instance's last part,
        // which on a real bootloader is its serial number.
        if (row.bootloadersFound > 0)
            check.expect (record.contains ("for USB\\VID_0483&PID_DF11"), "the record names the device found", record);

        check.expect (! record.containsIgnoreCase ("ZQ4TEST"), "the record holds the device's serial number", record);

        if (*row.service != 0)
            check.expect (record.containsIgnoreCase (row.service), "the record names the service bound", record);

        // The cause line states what the lookup found; without the lookup it can only guess.
        const auto refused = failureCauses::ofOpening (OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, driver);
        const auto refusedUnasked = failureCauses::ofOpening (OpeningCall::open, LIBUSB_ERROR_NOT_SUPPORTED, std::nullopt);
        check.expect (refused.isNotEmpty(), "a refused open has a cause");
        check.expect ((refused != refusedUnasked) == row.causeNamesTheDriver,
                      row.causeNamesTheDriver ? "the cause names the driver found" : "the cause claims a driver not found", refused);

        if (row.kind == Kind::other)
            check.expect (refused.contains (row.service), "the cause names the other driver", refused);

        const auto denied = failureCauses::ofOpening (OpeningCall::open, LIBUSB_ERROR_ACCESS, driver);
        const auto deniedUnasked = failureCauses::ofOpening (OpeningCall::open, LIBUSB_ERROR_ACCESS, std::nullopt);
        check.expect ((denied != deniedUnasked) == row.causeNamesWinUsbHolder,
                      "a refused access is put down to WinUSB only where WinUSB is bound", denied);

        std::printf ("%s %s\n", check.passed ? "PASS" : "FAIL", row.name);
        return check.passed;
    }
}

int main (int argc, char** argv)
{
    const juce::String only (argc > 1 ? argv[1] : "");
    int ran = 0, failed = 0;

    for (const auto& row : rows)
    {
        if (only.isNotEmpty() && only != row.name)
            continue;

        ++ran;
        failed += run (row) ? 0 : 1;
    }

    DevicesInRegistry::removeLeftovers();

    if (ran == 0)
    {
        std::printf ("FAIL: no row named %s\n", only.toRawUTF8());
        return 2;
    }

    return failed == 0 ? 0 : 1;
}
