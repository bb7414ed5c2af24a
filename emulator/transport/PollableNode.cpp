#include "PollableNode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dfuse_emulator
{
    PollableNode::~PollableNode()
    {
        if (fd >= 0)
            close (fd);
    }

    bool PollableNode::create (const std::string& path)
    {
        unlink (path.c_str());

        if (mkfifo (path.c_str(), 0666) != 0)
            return false;

        // Opening both ends keeps the pipe alive whoever else opens or closes it, and a
        // FIFO opened for reading and writing does not block.
        fd = open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

        if (fd < 0)
            return false;

        fcntl (fd, F_SETPIPE_SZ, 4096);
        setReady (false);
        return true;
    }

    void PollableNode::setReady (bool ready)
    {
        if (fd < 0 || ready == isReady)
            return;

        char byte = 0;

        if (ready)
        {
            while (read (fd, &byte, 1) > 0)
                continue;
        }
        else if (write (fd, &byte, 1) != 1)
        {
            return;
        }

        isReady = ready;
    }
}
