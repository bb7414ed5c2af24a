#pragma once

#include "PollableNode.h"
#include "Scheduler.h"

#include <DeviceModel.h>
#include <dfuse_emulator/EmulatedBus.h>

#include <umockdev.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace dfuse_emulator
{
    /** One emulated device behind its usbfs node: answers the ioctls libusb issues on the
        node, hands control transfers to the device model and keeps the URBs until they
        are reaped. Knows USB, not DfuSe.

        The ioctls arrive on umockdev's worker thread, timed answers come due on the
        scheduler's thread and tests read from theirs: one lock guards it all.
    */
    class UsbfsDevice
    {
    public:
        using UnplugRequest = std::function<void()>;

        UsbfsDevice (std::unique_ptr<DeviceModel> model, Scheduler& scheduler, UnplugRequest requestUnplug);
        ~UsbfsDevice();

        /** Puts the node in place at nodePath (a FIFO, or something that cannot be opened if
            the device refuses every open) and attaches the ioctl handler to devnode. */
        bool attach (UMockdevTestbed* testbed, const std::string& devnode, const std::string& nodePath);
        void detach (UMockdevTestbed* testbed, const std::string& devnode);

        /** The device left the bus: URBs in flight end with ESHUTDOWN, later ioctls fail
            with ENODEV. */
        void disconnect();

        void addFault (const Fault&);
        void clearFaults();
        std::vector<LoggedRequest> log() const;
        std::vector<uint8_t> flash() const;
        std::vector<MemoryContents> memories() const;
        DeviceSnapshot snapshot() const;
        bool waitForRequests (int count, std::chrono::milliseconds timeout) const;

    private:
        struct PendingUrb
        {
            UMockdevIoctlClient* client = nullptr;
            UMockdevIoctlData* urb = nullptr;        // one reference held
            Clock::time_point readyAt;
            int status = 0;
            std::vector<uint8_t> inData;
            bool isIn = false;
            size_t outLength = 0;
            int requestNumber = 0;
            bool unplugAfter = false;
        };

        static gboolean onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);
        static void onClientConnected (UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer self);
        static void onClientGone (gpointer watch, GObject* client);

        void handle (UMockdevIoctlClient*);
        void submit (UMockdevIoctlClient*);
        void reap (UMockdevIoctlClient*);
        void discard (UMockdevIoctlClient*);
        void claim (UMockdevIoctlClient*, unsigned int interface, int retries);
        void release (UMockdevIoctlClient*);
        void setInterface (UMockdevIoctlClient*);
        void setConfiguration (UMockdevIoctlClient*);
        void forgetClient (UMockdevIoctlClient*);

        void updateReadiness();
        void scheduleReadiness (Clock::time_point when);

        /** What a client's going reaches: this device, or nothing once it is destroyed.
            umockdev drops a client on its own thread, and may do so while the device is being
            destroyed; each weak reference holds one share of the watch. */
        struct ClientWatch
        {
            std::mutex lock;
            UsbfsDevice* device = nullptr;
        };

        std::shared_ptr<ClientWatch> watch = std::make_shared<ClientWatch>();
        mutable std::mutex lock;
        mutable std::condition_variable requestSeen;
        mutable std::condition_variable clientsChanged;
        std::unique_ptr<DeviceModel> model;
        Scheduler& scheduler;
        UnplugRequest requestUnplug;

        PollableNode node;
        UMockdevIoctlBase* handler = nullptr;
        std::deque<PendingUrb> pending;
        std::map<UMockdevIoctlClient*, std::set<int>> clients;
        bool plugged = true;

        UsbfsDevice (const UsbfsDevice&) = delete;
        UsbfsDevice& operator= (const UsbfsDevice&) = delete;
    };
}
