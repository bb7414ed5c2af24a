#pragma once

#include "DeviceConfig.h"
#include "MemoryContents.h"
#include "RequestLog.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace dfuse_emulator
{
    /** What the emulated device looks like from outside at one moment. */
    struct DeviceSnapshot
    {
        bool plugged = false;
        uint8_t state = 0;                     // DFU bState
        uint8_t status = 0;                    // DFU bStatus
        int configuration = 1;                 // bConfigurationValue in use
        int alternateSetting = 0;              // last selected alternate setting of the DFU interface
        std::vector<int> claimedInterfaces;    // by any open handle
        int openHandles = 0;                   // device node opened and not yet closed
        uint32_t addressPointer = 0;
        int controlRequests = 0;               // seen so far
    };

    //==============================================================================
    /** An emulated USB bus with STM32 DfuSe bootloaders on it, seen by the unmodified
        system libusb of this process and of the processes it starts.

        The process must run under umockdev's preload (started by umockdev-wrapper, or with
        libumockdev-preload.so.0 in LD_PRELOAD); isAvailable() tells.

        Create the bus before the libusb context that is to see it: libusb learns of plugged
        and unplugged devices through uevents, and its monitor must be opened inside the
        emulated environment. A device plugged or unplugged here shows up in (or disappears
        from) the next libusb_get_device_list of any context created after the bus.

        Several buses may be created one after another in one process; only one at a time.

        Every method may be called from any thread. The devices answer on a thread of their
        own; the log and flash accessors return copies.
    */
    class EmulatedBus
    {
    public:
        using DeviceId = int;

        EmulatedBus();
        ~EmulatedBus();

        /** True when this process runs under umockdev's preload. */
        static bool isAvailable();

        /** Plugs in a device made from the config and returns its id (1, 2, 3 ... in the
            order of plugging). Returns when libusb can see it. */
        DeviceId plug (const DeviceConfig& config = {});

        /** Takes a device off the bus. Open handles then fail with LIBUSB_ERROR_NO_DEVICE;
            its log and flash stay readable. */
        void unplug (DeviceId);

        bool isPlugged (DeviceId) const;

        /** Waits until what the devices have already set in motion is done: above all a
            device that leaves the bus after answering a request (Fault::unplug) has gone.
            umockdev 0.17 aborts the process when a uevent meets a libusb monitor socket
            closing at that moment, so tear a libusb context down only after this. */
        void settle();

        /** Adds a fault to a plugged device at run time. Ordinals count from the device's
            first request, not from the moment the fault is added. */
        void addFault (DeviceId, const Fault&);
        void clearFaults (DeviceId);

        /** Every control request the device has seen so far, oldest first. */
        std::vector<LoggedRequest> requestLog (DeviceId) const;

        /** The memory of the DFU interface's alternate setting 0 (the internal flash), every
            byte in address order: for memories of a few megabytes. */
        std::vector<uint8_t> flash (DeviceId) const;

        /** What the memory of every alternate setting holds, by alternate setting: its
            sectors in the order the layout string lists them, each with its type letter,
            the erases done on it and its bytes, kept sparse. Where sectors overlap, the one
            listed first holds an address: commands and reads go to it. */
        std::vector<MemoryContents> memories (DeviceId) const;

        /** The device's state now. Opens and closes made before the call are counted:
            umockdev reports them a moment late, so this waits (at most a second) until the
            handles it knows match the descriptors that processes really hold open. */
        DeviceSnapshot snapshot (DeviceId) const;

        /** Waits until the device has seen at least count control requests. */
        bool waitForRequests (DeviceId, int count, std::chrono::milliseconds timeout) const;

        /** Bus number and device address as libusb reports them (libusb_get_bus_number,
            libusb_get_device_address). */
        int busNumber (DeviceId) const;
        int deviceAddress (DeviceId) const;

        /** The root of the emulated sysfs and /dev (UMOCKDEV_DIR). */
        std::string rootDirectory() const;

    private:
        class Impl;
        std::unique_ptr<Impl> impl;

        EmulatedBus (const EmulatedBus&) = delete;
        EmulatedBus& operator= (const EmulatedBus&) = delete;
    };
}
