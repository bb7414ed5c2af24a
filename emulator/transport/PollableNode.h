#pragma once

#include <string>

namespace dfuse_emulator
{
    /** The device node that libusb opens, made a FIFO so that poll() tells the truth.

        libusb waits for a usbfs node to become writable (POLLOUT) before it reaps URBs.
        The regular file umockdev creates is always writable, so libusb would spin on empty
        reaps while a transfer is held. A pipe shrunk to one page reports POLLOUT only while
        it is empty: the node holds one byte while nothing can be reaped, and is drained when
        an answer is ready.
    */
    class PollableNode
    {
    public:
        PollableNode() = default;
        ~PollableNode();

        /** Replaces the file at path with the FIFO; false (with errno set) on failure. */
        bool create (const std::string& path);

        /** Ready: clients see POLLOUT and reap. */
        void setReady (bool ready);

    private:
        int fd = -1;
        bool isReady = true;

        PollableNode (const PollableNode&) = delete;
        PollableNode& operator= (const PollableNode&) = delete;
    };
}
