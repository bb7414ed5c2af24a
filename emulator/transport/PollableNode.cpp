#include "PollableNode.h"

#include <cstdlib>
#include <filesystem>
#include <dirent.h>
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
        std::error_code ignored;
        std::filesystem::create_directories (std::filesystem::path (path).parent_path(), ignored);
        unlink (path.c_str());

        if (mkfifo (path.c_str(), 0666) != 0)
            return false;

        // Opening both ends keeps the pipe alive whoever else opens or closes it, and a
        // FIFO opened for reading and writing does not block.
        fd = open (path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);

        if (fd < 0)
            return false;

        struct stat status {};
        fstat (fd, &status);
        device = status.st_dev;
        inode = status.st_ino;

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

namespace dfuse_emulator
{
    namespace
    {
        bool isNumber (const char* name)
        {
            char* end = nullptr;
            std::strtol (name, &end, 10);
            return *name != '\0' && *end == '\0';
        }

        /** Calls the function with each numeric entry of a directory. */
        template <typename Function>
        void forEachNumber (const std::string& path, Function&& function)
        {
            auto* directory = opendir (path.c_str());

            if (directory == nullptr)
                return;

            while (auto* entry = readdir (directory))
                if (isNumber (entry->d_name))
                    function (entry->d_name);

            closedir (directory);
        }
    }

    int PollableNode::countOpeners() const
    {
        if (fd < 0)
            return 0;

        const auto self = std::to_string (getpid());
        int count = 0;

        forEachNumber ("/proc", [&] (const std::string& pid)
        {
            forEachNumber ("/proc/" + pid + "/fd", [&] (const std::string& descriptor)
            {
                struct stat status {};

                if (pid == self && descriptor == std::to_string (fd))
                    return;

                if (stat (("/proc/" + pid + "/fd/" + descriptor).c_str(), &status) == 0
                     && status.st_dev == device && status.st_ino == inode)
                    ++count;
            });
        });

        return count;
    }
}
