#pragma once

#include <string>
#include <sys/types.h>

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

        /** How many file descriptors of any process, this one's own excepted, have the node
            open now: what the kernel would count as open handles. */
        int countOpeners() const;

    private:
        int fd = -1;
        bool isReady = true;
        dev_t device = 0;
        ino_t inode = 0;

        PollableNode (const PollableNode&) = delete;
        PollableNode& operator= (const PollableNode&) = delete;
    };
}
