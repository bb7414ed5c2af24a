#include "UsbfsDevice.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dfuse_emulator
{
    namespace
    {
        constexpr size_t setupLength = 8;
        constexpr int claimPatience = 10;
        constexpr auto claimRetryInterval = std::chrono::milliseconds (10);
        constexpr uint8_t directionIn = 0x80;
        constexpr uint32_t capabilities = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM
                                        | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

        void complete (UMockdevIoctlClient* client, int errnoValue)
        {
            umockdev_ioctl_client_complete (client, errnoValue == 0 ? 0 : -1, errnoValue);
        }

        /** The ioctl's argument points at a structure of the given size: a local copy of it,
            written back to the caller when the ioctl completes. */
        UMockdevIoctlData* resolveArgument (UMockdevIoctlClient* client, size_t size)
        {
            return umockdev_ioctl_data_resolve (umockdev_ioctl_client_get_arg (client), 0, size, nullptr);
        }

        template <typename Field>
        void writeField (UMockdevIoctlData* urb, size_t offset, Field value)
        {
            umockdev_ioctl_data_update (urb, offset, reinterpret_cast<guint8*> (&value), int (sizeof (value)));
        }

        uint16_t word (const uint8_t* bytes)
        {
            return uint16_t (bytes[0] | bytes[1] << 8);
        }

        /** A node that libusb cannot open, failing with the errno wanted as far as a
            process running as root can be refused at all. */
        bool makeUnopenable (const std::string& path, int errnoValue)
        {
            if (errnoValue == ENOENT || errnoValue == ENODEV)
                return true;

            std::error_code ignored;
            std::filesystem::create_directories (std::filesystem::path (path).parent_path(), ignored);

            if (errnoValue == EACCES && geteuid() != 0)
            {
                auto* file = fopen (path.c_str(), "w");

                if (file != nullptr)
                    fclose (file);

                return chmod (path.c_str(), 0) == 0;
            }

            // Opening a directory for writing fails with EISDIR, which libusb reports as
            // LIBUSB_ERROR_IO.
            return mkdir (path.c_str(), 0755) == 0;
        }
    }

    UsbfsDevice::UsbfsDevice (std::unique_ptr<DeviceModel> m, Scheduler& s, UnplugRequest unplug)
        : model (std::move (m)), scheduler (s), requestUnplug (std::move (unplug))
    {
        watch->device = this;
    }

    UsbfsDevice::~UsbfsDevice()
    {
        {
            // A client umockdev drops from now on, even one it is dropping in this moment,
            // finds no device; its weak reference goes with it.
            std::lock_guard<std::mutex> watching (watch->lock);
            watch->device = nullptr;
        }

        std::lock_guard<std::mutex> guard (lock);

        for (auto& urb : pending)
            g_object_unref (urb.urb);

        if (handler != nullptr)
        {
            g_signal_handlers_disconnect_by_data (handler, this);
            g_object_unref (handler);
        }
    }

    bool UsbfsDevice::attach (UMockdevTestbed* testbed, const std::string& devnode, const std::string& nodePath)
    {
        std::lock_guard<std::mutex> guard (lock);

        if (auto refusal = model->openRefusal())
            return makeUnopenable (nodePath, refusal);

        if (! node.create (nodePath))
            return false;

        handler = umockdev_ioctl_base_new();
        g_signal_connect (handler, "handle-ioctl", G_CALLBACK (onIoctl), this);
        g_signal_connect (handler, "client-connected", G_CALLBACK (onClientConnected), this);

        return umockdev_testbed_attach_ioctl (testbed, devnode.c_str(), handler, nullptr);
    }

    void UsbfsDevice::detach (UMockdevTestbed* testbed, const std::string& devnode)
    {
        // Stops new opens; handles already open keep talking to the handler and get ENODEV.
        if (handler != nullptr)
            umockdev_testbed_detach_ioctl (testbed, devnode.c_str(), nullptr);
    }

    void UsbfsDevice::disconnect()
    {
        std::lock_guard<std::mutex> guard (lock);
        plugged = false;
        auto now = Clock::now();

        for (auto& urb : pending)
        {
            if (urb.readyAt > now)
            {
                urb.readyAt = now;
                urb.status = -ESHUTDOWN;
                urb.inData.clear();
                model->setOutcome (urb.requestNumber, Outcome::deviceGone);
            }
        }

        updateReadiness();
    }

    //==============================================================================
    gboolean UsbfsDevice::onIoctl (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        static_cast<UsbfsDevice*> (self)->handle (client);
        return TRUE;
    }

    void UsbfsDevice::onClientConnected (UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
    {
        auto* device = static_cast<UsbfsDevice*> (self);
        std::lock_guard<std::mutex> guard (device->lock);
        device->clients[client];
        device->clientsChanged.notify_all();

        // umockdev drops its client once the node is closed: that is the close.
        g_object_weak_ref (G_OBJECT (client), onClientGone, new std::shared_ptr<ClientWatch> (device->watch));
    }

    void UsbfsDevice::onClientGone (gpointer watch, GObject* client)
    {
        const std::unique_ptr<std::shared_ptr<ClientWatch>> share (static_cast<std::shared_ptr<ClientWatch>*> (watch));
        std::lock_guard<std::mutex> watching ((*share)->lock);

        if (auto* device = (*share)->device)
        {
            std::lock_guard<std::mutex> guard (device->lock);
            device->forgetClient (reinterpret_cast<UMockdevIoctlClient*> (client));
        }
    }

    void UsbfsDevice::forgetClient (UMockdevIoctlClient* client)
    {
        // Closing the node releases what the handle claimed and drops its URBs.
        clients.erase (client);
        clientsChanged.notify_all();

        for (auto urb = pending.begin(); urb != pending.end();)
        {
            if (urb->client == client)
            {
                g_object_unref (urb->urb);
                urb = pending.erase (urb);
            }
            else
            {
                ++urb;
            }
        }

        updateReadiness();
    }

    void UsbfsDevice::handle (UMockdevIoctlClient* client)
    {
        std::lock_guard<std::mutex> guard (lock);
        auto request = umockdev_ioctl_client_get_request (client);

        // Reaping and discarding still work on a device that is gone, for what was in flight.
        if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB)
            return reap (client);

        if (request == USBDEVFS_DISCARDURB)
            return discard (client);

        if (! plugged)
            return complete (client, ENODEV);

        switch (request)
        {
            case USBDEVFS_SUBMITURB:
                return submit (client);

            case USBDEVFS_GET_CAPABILITIES:
                if (auto* caps = resolveArgument (client, sizeof (uint32_t)))
                {
                    auto value = capabilities;
                    umockdev_ioctl_data_update (caps, 0, reinterpret_cast<guint8*> (&value), sizeof (value));
                }
                return complete (client, 0);

            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_DISCONNECT_CLAIM:
            {
                // Both start with the interface number.
                auto* argument = resolveArgument (client, request == USBDEVFS_CLAIMINTERFACE
                                                              ? sizeof (unsigned int) : sizeof (usbdevfs_disconnect_claim));
                return argument == nullptr ? complete (client, EFAULT)
                                           : claim (client, *reinterpret_cast<unsigned int*> (argument->data), claimPatience);
            }

            case USBDEVFS_RELEASEINTERFACE: return release (client);
            case USBDEVFS_SETINTERFACE:     return setInterface (client);
            case USBDEVFS_SETCONFIGURATION: return setConfiguration (client);

            // No kernel driver is bound to an emulated device.
            case USBDEVFS_GETDRIVER:
            case USBDEVFS_IOCTL:
                return complete (client, ENODATA);

            case USBDEVFS_RESET:
                model->busReset();
                return complete (client, 0);

            case USBDEVFS_CLEAR_HALT:
            case USBDEVFS_RESETEP:
                return complete (client, 0);

            case USBDEVFS_GET_SPEED:
                umockdev_ioctl_client_complete (client, 2, 0);    // full speed, as the bootloader runs
                return;

            default:
                return complete (client, ENOTTY);
        }
    }

    //==============================================================================
    void UsbfsDevice::submit (UMockdevIoctlClient* client)
    {
        auto* urb = resolveArgument (client, sizeof (usbdevfs_urb));

        if (urb == nullptr)
            return complete (client, EFAULT);

        auto* header = reinterpret_cast<usbdevfs_urb*> (urb->data);

        if (header->type != USBDEVFS_URB_TYPE_CONTROL || header->endpoint != 0 || header->buffer_length < int (setupLength))
            return complete (client, EINVAL);

        auto* buffer = umockdev_ioctl_data_resolve (urb, offsetof (usbdevfs_urb, buffer), size_t (header->buffer_length), nullptr);

        if (buffer == nullptr)
            return complete (client, EFAULT);

        ControlSetup setup { buffer->data[0], buffer->data[1], word (buffer->data + 2), word (buffer->data + 4), word (buffer->data + 6) };
        auto isIn = (setup.bmRequestType & directionIn) != 0;
        auto dataLength = std::min<size_t> (setup.wLength, size_t (header->buffer_length) - setupLength);
        std::vector<uint8_t> outData;

        if (! isIn)
            outData.assign (buffer->data + setupLength, buffer->data + setupLength + dataLength);

        auto reply = model->control (setup, outData, Clock::now());
        requestSeen.notify_all();

        // Only a device that is gone refuses the submission itself.
        if (reply.kind == ControlReply::Kind::fail && reply.errnoValue == ENODEV)
            return complete (client, ENODEV);

        PendingUrb entry;
        entry.client = client;
        entry.urb = G_TYPE_CHECK_INSTANCE_CAST (g_object_ref (urb), UMOCKDEV_TYPE_IOCTL_DATA, UMockdevIoctlData);
        entry.readyAt = reply.kind == ControlReply::Kind::never ? Clock::time_point::max() : reply.readyAt;
        entry.status = reply.kind == ControlReply::Kind::stall ? -EPIPE
                     : reply.kind == ControlReply::Kind::fail  ? -reply.errnoValue
                                                               : 0;
        entry.inData = std::move (reply.data);
        entry.inData.resize (std::min (entry.inData.size(), dataLength));
        entry.isIn = isIn;
        entry.outLength = isIn ? 0 : dataLength;
        entry.requestNumber = reply.requestNumber;
        entry.unplugAfter = reply.unplugAfter;
        pending.push_back (std::move (entry));

        complete (client, 0);
        updateReadiness();

        if (reply.kind != ControlReply::Kind::never && reply.readyAt > Clock::now())
            scheduleReadiness (reply.readyAt);
    }

    void UsbfsDevice::reap (UMockdevIoctlClient* client)
    {
        auto now = Clock::now();
        auto due = pending.end();

        for (auto urb = pending.begin(); urb != pending.end(); ++urb)
            if (urb->client == client && urb->readyAt <= now && (due == pending.end() || urb->readyAt < due->readyAt))
                due = urb;

        if (due == pending.end())
            return complete (client, plugged ? EAGAIN : ENODEV);

        auto* pointer = resolveArgument (client, sizeof (void*));

        if (pointer == nullptr)
            return complete (client, EFAULT);

        auto* urb = due->urb;
        auto* header = reinterpret_cast<usbdevfs_urb*> (urb->data);

        if (! due->inData.empty())
            if (auto* buffer = umockdev_ioctl_data_resolve (urb, offsetof (usbdevfs_urb, buffer), size_t (header->buffer_length), nullptr))
                umockdev_ioctl_data_update (buffer, setupLength, due->inData.data(), int (due->inData.size()));

        // A control URB's actual length counts the data stage only.
        auto actualLength = due->status != 0 ? 0 : due->isIn ? int (due->inData.size()) : int (due->outLength);

        writeField (urb, offsetof (usbdevfs_urb, status), due->status);
        writeField (urb, offsetof (usbdevfs_urb, actual_length), actualLength);
        umockdev_ioctl_data_set_ptr (pointer, 0, urb);

        // Queued before the host has the answer, so that whoever waits for the bus to
        // settle after seeing it also waits for the device to leave.
        if (due->unplugAfter)
            scheduler.at (Clock::now(), requestUnplug);

        g_object_unref (urb);
        pending.erase (due);

        complete (client, 0);
        updateReadiness();
    }

    void UsbfsDevice::discard (UMockdevIoctlClient* client)
    {
        auto address = *reinterpret_cast<gulong*> (umockdev_ioctl_client_get_arg (client)->data);

        for (auto& urb : pending)
        {
            if (urb.client == client && urb.urb->client_addr == address)
            {
                // A cancelled URB comes back with ENOENT, as the kernel returns it.
                if (urb.readyAt > Clock::now())
                {
                    urb.readyAt = Clock::now();
                    urb.status = -ENOENT;
                    urb.inData.clear();
                }

                complete (client, 0);
                return updateReadiness();
            }
        }

        complete (client, EINVAL);
    }

    //==============================================================================
    void UsbfsDevice::claim (UMockdevIoctlClient* client, unsigned int interface, int retries)
    {
        auto claimedElsewhere = false;

        for (auto& other : clients)
            claimedElsewhere = claimedElsewhere || (other.first != client && other.second.count (int (interface)) != 0);

        if (claimedElsewhere && retries > 0)
        {
            // The kernel releases the claims of a closed handle at once; here the close
            // reaches this thread a moment later. Give it that moment before refusing.
            g_object_ref (client);
            scheduler.at (Clock::now() + claimRetryInterval, [this, client, interface, retries]
            {
                {
                    std::lock_guard<std::mutex> guard (lock);

                    if (umockdev_ioctl_client_get_connected (client))
                        claim (client, interface, retries - 1);
                }

                // Outside the lock: the last reference going calls onClientGone.
                g_object_unref (client);
            });
            return;
        }

        if (claimedElsewhere)
            return complete (client, EBUSY);

        auto result = model->claimInterface (int (interface));

        if (result == 0)
            clients[client].insert (int (interface));

        complete (client, result);
    }

    void UsbfsDevice::release (UMockdevIoctlClient* client)
    {
        auto* argument = resolveArgument (client, sizeof (unsigned int));

        if (argument == nullptr)
            return complete (client, EFAULT);

        auto interface = int (*reinterpret_cast<unsigned int*> (argument->data));
        auto& claimed = clients[client];
        complete (client, claimed.erase (interface) != 0 ? 0 : EINVAL);
    }

    void UsbfsDevice::setInterface (UMockdevIoctlClient* client)
    {
        auto* argument = resolveArgument (client, sizeof (usbdevfs_setinterface));

        if (argument == nullptr)
            return complete (client, EFAULT);

        auto* selection = reinterpret_cast<usbdevfs_setinterface*> (argument->data);
        complete (client, model->setInterface (int (selection->interface), int (selection->altsetting)));
    }

    void UsbfsDevice::setConfiguration (UMockdevIoctlClient* client)
    {
        auto* argument = resolveArgument (client, sizeof (unsigned int));

        if (argument == nullptr)
            return complete (client, EFAULT);

        complete (client, model->setConfiguration (int (*reinterpret_cast<unsigned int*> (argument->data))));
    }

    //==============================================================================
    void UsbfsDevice::updateReadiness()
    {
        auto now = Clock::now();
        auto ready = false;

        for (auto& urb : pending)
            ready = ready || urb.readyAt <= now;

        node.setReady (ready);
    }

    void UsbfsDevice::scheduleReadiness (Clock::time_point when)
    {
        scheduler.at (when, [this]
        {
            std::lock_guard<std::mutex> guard (lock);
            updateReadiness();
        });
    }

    //==============================================================================
    void UsbfsDevice::addFault (const Fault& fault)
    {
        std::lock_guard<std::mutex> guard (lock);
        model->addFault (fault);
    }

    void UsbfsDevice::clearFaults()
    {
        std::lock_guard<std::mutex> guard (lock);
        model->clearFaults();
    }

    std::vector<LoggedRequest> UsbfsDevice::log() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return model->log();
    }

    std::vector<uint8_t> UsbfsDevice::flash() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return model->flash();
    }

    std::vector<MemoryContents> UsbfsDevice::memories() const
    {
        std::lock_guard<std::mutex> guard (lock);
        return model->memories();
    }

    DeviceSnapshot UsbfsDevice::snapshot() const
    {
        // An open or close reaches the handler thread a moment after the caller's call has
        // returned; wait for it to catch up with what the processes really have open.
        auto openers = node.countOpeners();
        std::unique_lock<std::mutex> guard (lock);
        clientsChanged.wait_for (guard, std::chrono::seconds (1), [&] { return int (clients.size()) == openers; });

        model->advanceTo (Clock::now());
        DeviceSnapshot snapshot;
        snapshot.plugged = plugged;
        snapshot.state = model->dfu().state();
        snapshot.status = model->dfu().status();
        snapshot.configuration = model->shape().activeConfiguration;
        snapshot.alternateSetting = model->alternateSetting();
        snapshot.addressPointer = model->dfu().addressPointer();
        snapshot.controlRequests = model->controlRequests();
        snapshot.openHandles = int (clients.size());

        std::set<int> claimed;

        for (auto& client : clients)
            claimed.insert (client.second.begin(), client.second.end());

        snapshot.claimedInterfaces.assign (claimed.begin(), claimed.end());
        return snapshot;
    }

    bool UsbfsDevice::waitForRequests (int count, std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> guard (lock);
        return requestSeen.wait_for (guard, timeout, [this, count] { return model->controlRequests() >= count; });
    }
}
