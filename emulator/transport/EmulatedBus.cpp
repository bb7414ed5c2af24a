#include <dfuse_emulator/EmulatedBus.h>

#include "UsbfsDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/prctl.h>

namespace dfuse_emulator
{
    namespace
    {
        constexpr int emulatedBusNumber = 1;
        const char* const hubPath = "/devices/pci0000:00/0000:00:14.0/usb1";

        std::string hex (const std::vector<uint8_t>& bytes)
        {
            std::string text;
            char digits[3];

            for (auto b : bytes)
            {
                std::snprintf (digits, sizeof (digits), "%02X", b);
                text += digits;
            }

            return text;
        }

        std::string format (const char* pattern, int value)
        {
            char text[32];
            std::snprintf (text, sizeof (text), pattern, value);
            return text;
        }

        /** The sysfs record of one device in umockdev's text format. The kernel ends text
            attributes with a newline, and libusb checks that it does. The node in /dev is
            not part of it: it is made, and answering, before the device is announced. */
        std::string sysfsRecord (const DeviceShape& shape, int port, int devnum)
        {
            auto attribute = [] (const std::string& name, const std::string& value)
            {
                return "A: " + name + "=" + value + "\\n\n";
            };

            auto& serial = shape.strings.at (3);
            std::string record;
            record += "P: " + std::string (hubPath) + "/1-" + std::to_string (port) + "\n";
            record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
            record += "E: DEVNAME=/dev/bus/usb/" + format ("%03d", emulatedBusNumber) + "/" + format ("%03d", devnum) + "\n";
            record += "E: BUSNUM=" + format ("%03d", emulatedBusNumber) + "\nE: DEVNUM=" + format ("%03d", devnum) + "\n";
            record += "E: PRODUCT=" + format ("%x", shape.vendorId) + "/" + format ("%x", shape.productId)
                    + "/" + format ("%x", shape.bcdDevice) + "\n";
            record += attribute ("busnum", std::to_string (emulatedBusNumber));
            record += attribute ("devnum", std::to_string (devnum));
            record += attribute ("speed", "12");
            record += attribute ("bConfigurationValue", std::to_string (shape.activeConfiguration));
            record += attribute ("bNumConfigurations", std::to_string (shape.configurations.size()));
            record += attribute ("dev", "189:" + std::to_string ((emulatedBusNumber - 1) * 128 + devnum - 1));
            record += attribute ("idVendor", format ("%04x", shape.vendorId));
            record += attribute ("idProduct", format ("%04x", shape.productId));
            record += attribute ("manufacturer", shape.strings.at (1));
            record += attribute ("product", shape.strings.at (2));
            record += attribute ("serial", serial);
            record += "H: descriptors=" + hex (shape.sysfsDescriptors()) + "\n";
            return record;
        }

        std::string serialFor (const DeviceConfig& config, int id)
        {
            if (! config.serialNumber.empty())
                return config.serialNumber;

            // Twelve hex digits, like the unique-ID based serials of real parts.
            return format ("3574364C%04X", id);
        }
    }

    //==============================================================================
    class EmulatedBus::Impl
    {
    public:
        struct Slot
        {
            std::unique_ptr<UsbfsDevice> device;
            std::string syspath;
            std::string devnode;
            int devnum = 0;
            bool plugged = false;
        };

        Impl()
        {
            if (! isAvailable())
                throw std::runtime_error ("the emulated USB bus needs umockdev's preload: run under umockdev-wrapper");

            // The preload sleeps briefly after each emulated ioctl; a fine timer slack keeps
            // those sleeps short for this thread and every thread or process started later.
            prctl (PR_SET_TIMERSLACK, 1);
            testbed = umockdev_testbed_new();
        }

        ~Impl()
        {
            scheduler.stop();

            for (size_t i = 0; i < slots.size(); ++i)
                unplug (int (i) + 1);

            slots.clear();
            g_object_unref (testbed);
        }

        DeviceId plug (const DeviceConfig& config)
        {
            std::lock_guard<std::recursive_mutex> guard (lock);
            auto id = DeviceId (slots.size()) + 1;

            Slot slot;
            slot.devnum = nextDevnum++;
            slot.syspath = "/sys" + std::string (hubPath) + "/1-" + std::to_string (id);
            slot.devnode = "/dev/bus/usb/" + format ("%03d", emulatedBusNumber) + "/" + format ("%03d", slot.devnum);

            auto model = std::make_unique<DeviceModel> (config, serialFor (config, id));
            auto record = sysfsRecord (model->shape(), id, slot.devnum);
            slot.device = std::make_unique<UsbfsDevice> (std::move (model), scheduler, [this, id] { unplug (id); });

            if (! slot.device->attach (testbed, slot.devnode, rootDirectory() + slot.devnode))
                throw std::runtime_error ("cannot create the node " + slot.devnode + ": " + std::strerror (errno));

            GError* error = nullptr;

            if (! umockdev_testbed_add_from_string (testbed, record.c_str(), &error))
            {
                std::string message = error != nullptr ? error->message : "?";
                g_clear_error (&error);
                slot.device->detach (testbed, slot.devnode);
                throw std::runtime_error ("cannot add the emulated device: " + message);
            }

            slot.plugged = true;

            // Adding the device to the testbed has sent the "add" uevent.
            slots.push_back (std::move (slot));
            return id;
        }

        void unplug (DeviceId id)
        {
            std::lock_guard<std::recursive_mutex> guard (lock);
            auto* slot = find (id);

            if (slot == nullptr || ! slot->plugged)
                return;

            slot->plugged = false;
            slot->device->disconnect();

            // The remove event is built from the device's sysfs entry, so it goes first.
            umockdev_testbed_uevent (testbed, slot->syspath.c_str(), "remove");

            slot->device->detach (testbed, slot->devnode);
            umockdev_testbed_remove_device (testbed, slot->syspath.c_str());
        }

        Slot* find (DeviceId id)
        {
            return id >= 1 && id <= int (slots.size()) ? &slots[size_t (id - 1)] : nullptr;
        }

        UsbfsDevice& device (DeviceId id)
        {
            std::lock_guard<std::recursive_mutex> guard (lock);
            auto* slot = find (id);

            if (slot == nullptr)
                throw std::out_of_range ("no emulated device " + std::to_string (id));

            return *slot->device;
        }

        std::string rootDirectory() const
        {
            auto* root = umockdev_testbed_get_root_dir (testbed);
            std::string path (root);
            g_free (root);
            return path;
        }

        std::recursive_mutex lock;
        UMockdevTestbed* testbed = nullptr;
        Scheduler scheduler;
        std::vector<Slot> slots;
        int nextDevnum = 2;
    };

    //==============================================================================
    EmulatedBus::EmulatedBus()
        : impl (std::make_unique<Impl>())
    {
    }

    EmulatedBus::~EmulatedBus() = default;

    bool EmulatedBus::isAvailable()
    {
        auto* preload = std::getenv ("LD_PRELOAD");
        return preload != nullptr && std::strstr (preload, "libumockdev-preload") != nullptr;
    }

    EmulatedBus::DeviceId EmulatedBus::plug (const DeviceConfig& config)   { return impl->plug (config); }
    void EmulatedBus::unplug (DeviceId id)                                 { impl->unplug (id); }

    bool EmulatedBus::isPlugged (DeviceId id) const
    {
        std::lock_guard<std::recursive_mutex> guard (impl->lock);
        auto* slot = impl->find (id);
        return slot != nullptr && slot->plugged;
    }

    void EmulatedBus::settle()    { impl->scheduler.waitForDueActions(); }

    void EmulatedBus::addFault (DeviceId id, const Fault& fault)     { impl->device (id).addFault (fault); }
    void EmulatedBus::clearFaults (DeviceId id)                      { impl->device (id).clearFaults(); }
    std::vector<LoggedRequest> EmulatedBus::requestLog (DeviceId id) const    { return impl->device (id).log(); }
    std::vector<uint8_t> EmulatedBus::flash (DeviceId id) const      { return impl->device (id).flash(); }
    std::vector<MemoryContents> EmulatedBus::memories (DeviceId id) const    { return impl->device (id).memories(); }
    DeviceSnapshot EmulatedBus::snapshot (DeviceId id) const         { return impl->device (id).snapshot(); }

    bool EmulatedBus::waitForRequests (DeviceId id, int count, std::chrono::milliseconds timeout) const
    {
        return impl->device (id).waitForRequests (count, timeout);
    }

    int EmulatedBus::busNumber (DeviceId) const    { return emulatedBusNumber; }

    int EmulatedBus::deviceAddress (DeviceId id) const
    {
        std::lock_guard<std::recursive_mutex> guard (impl->lock);
        auto* slot = impl->find (id);
        return slot != nullptr ? slot->devnum : 0;
    }

    std::string EmulatedBus::rootDirectory() const    { return impl->rootDirectory(); }
}
