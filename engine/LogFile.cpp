#include "LogFile.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#else
 #include <cerrno>
 #include <fcntl.h>
 #include <sys/file.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
    // Another copy holds the lock only while it writes a batch: a few milliseconds, unless its
    // disk hangs.
    constexpr auto lockRetryInterval = std::chrono::milliseconds (5);
}

#if JUCE_WINDOWS

struct LogFile::Handle
{
    explicit Handle (HANDLE h)  : file (h) {}

    ~Handle()
    {
        if (locked)
        {
            auto place = lockedPlace();
            UnlockFileEx (file, 0, 1, 0, &place);
        }

        CloseHandle (file);
    }

    // Windows' locks are mandatory for the bytes they cover: the one byte locked lies far past
    // any log, so that it keeps other copies of the program waiting without keeping anyone
    // (an editor, a viewer) from the file's contents.
    static OVERLAPPED lockedPlace()
    {
        OVERLAPPED place {};
        place.Offset = 0xffffffff;
        place.OffsetHigh = 0x7fffffff;
        return place;
    }

    bool seek (juce::int64 offset, DWORD from) const
    {
        LARGE_INTEGER distance {};
        distance.QuadPart = offset;
        return SetFilePointerEx (file, distance, nullptr, from) != 0;
    }

    bool write (const char* data, size_t size) const
    {
        while (size > 0)
        {
            DWORD written = 0;
            const auto chunk = (DWORD) std::min<size_t> (size, 1 << 20);

            if (! WriteFile (file, data, chunk, &written, nullptr) || written == 0)
                return false;

            data += written;
            size -= written;
        }

        return true;
    }

    HANDLE file;
    bool locked = false;
};

std::unique_ptr<LogFile> LogFile::open (const juce::File& path, const std::function<bool()>& keepWaiting)
{
    if (! path.getParentDirectory().createDirectory().wasOk())
        return {};

    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than what it names; one found
    // there is refused below.
    const auto file = CreateFileW (path.getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);

    if (file == INVALID_HANDLE_VALUE)
        return {};

    auto handle = std::make_unique<Handle> (file);
    BY_HANDLE_FILE_INFORMATION information {};

    if (! GetFileInformationByHandle (file, &information)
         || (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0)
        return {};

    for (;;)
    {
        auto place = Handle::lockedPlace();

        if (LockFileEx (file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place))
        {
            handle->locked = true;
            break;
        }

        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING)
            break;   // a file system without locks: written unlocked, as before there were any

        if (! keepWaiting())
            return {};

        std::this_thread::sleep_for (lockRetryInterval);
    }

    return std::unique_ptr<LogFile> (new LogFile (std::move (handle)));
}

bool LogFile::append (const std::string& text)
{
    // Every copy appends under the lock, so the end found is still the end when written.
    return handle->seek (0, FILE_END) && handle->write (text.data(), text.size());
}

juce::int64 LogFile::size() const
{
    LARGE_INTEGER size {};
    return GetFileSizeEx (handle->file, &size) ? (juce::int64) size.QuadPart : 0;
}

bool LogFile::read (std::string& contents) const
{
    contents.assign ((size_t) std::max<juce::int64> (size(), 0), '\0');

    if (! handle->seek (0, FILE_BEGIN))
        return false;

    size_t done = 0;

    while (done < contents.size())
    {
        DWORD got = 0;
        const auto chunk = (DWORD) std::min<size_t> (contents.size() - done, 1 << 20);

        if (! ReadFile (handle->file, contents.data() + done, chunk, &got, nullptr))
            return false;

        if (got == 0)
            break;

        done += got;
    }

    contents.resize (done);
    return true;
}

bool LogFile::replaceWith (const char* data, size_t size)
{
    return handle->seek (0, FILE_BEGIN) && handle->write (data, size) && SetEndOfFile (handle->file) != 0;
}

#else

struct LogFile::Handle
{
    explicit Handle (int fd)  : file (fd) {}
    ~Handle()   { ::close (file); }   // closing ends the lock

    int file;
};

namespace
{
    /** Makes the folder and those above it that are missing, each for its owner alone. */
    bool makeFolders (const juce::File& folder)
    {
        std::vector<juce::File> missing;

        for (auto f = folder; ! f.isDirectory() && f.getParentDirectory() != f; f = f.getParentDirectory())
            missing.push_back (f);

        for (auto f = missing.rbegin(); f != missing.rend(); ++f)
            if (::mkdir (f->getFullPathName().toRawUTF8(), 0700) != 0 && errno != EEXIST)
                return false;

        return folder.isDirectory();
    }

    bool writeAll (int fd, const char* data, size_t size, off_t* offset)
    {
        while (size > 0)
        {
            const auto written = offset != nullptr ? ::pwrite (fd, data, size, *offset)
                                                   : ::write (fd, data, size);

            if (written < 0 && errno == EINTR)
                continue;

            if (written <= 0)
                return false;

            data += written;
            size -= (size_t) written;

            if (offset != nullptr)
                *offset += written;
        }

        return true;
    }
}

std::unique_ptr<LogFile> LogFile::open (const juce::File& path, const std::function<bool()>& keepWaiting)
{
    if (! makeFolders (path.getParentDirectory()))
        return {};

    // O_NOFOLLOW: a link in the log's place is refused, never written through. O_NONBLOCK: a
    // pipe put there cannot hold the writer up.
    const int fd = ::open (path.getFullPathName().toRawUTF8(),
                           O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);

    if (fd < 0)
        return {};

    auto handle = std::make_unique<Handle> (fd);
    struct stat status {};

    if (::fstat (fd, &status) != 0)
        return {};

    // A log that an earlier release left readable by everyone becomes its owner's alone.
    if (S_ISREG (status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) != 0)
        ::fchmod (fd, 0600);

    while (::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (errno == EINTR)
            continue;

        if (errno != EWOULDBLOCK)
            break;   // a file system without locks: written unlocked, as before there were any

        if (! keepWaiting())
            return {};

        std::this_thread::sleep_for (lockRetryInterval);
    }

    return std::unique_ptr<LogFile> (new LogFile (std::move (handle)));
}

bool LogFile::append (const std::string& text)
{
    return writeAll (handle->file, text.data(), text.size(), nullptr);
}

juce::int64 LogFile::size() const
{
    struct stat status {};
    return ::fstat (handle->file, &status) == 0 ? (juce::int64) status.st_size : 0;
}

bool LogFile::read (std::string& contents) const
{
    contents.assign ((size_t) std::max<juce::int64> (size(), 0), '\0');
    size_t done = 0;

    while (done < contents.size())
    {
        const auto got = ::pread (handle->file, contents.data() + done, contents.size() - done, (off_t) done);

        if (got < 0 && errno == EINTR)
            continue;

        if (got < 0)
            return false;

        if (got == 0)
            break;

        done += (size_t) got;
    }

    contents.resize (done);
    return true;
}

bool LogFile::replaceWith (const char* data, size_t size)
{
    // Linux appends whatever offset pwrite is given while O_APPEND is set.
    const int flags = ::fcntl (handle->file, F_GETFL);

    if (flags < 0 || ::fcntl (handle->file, F_SETFL, flags & ~O_APPEND) != 0)
        return false;

    off_t offset = 0;
    const bool written = writeAll (handle->file, data, size, &offset) && ::ftruncate (handle->file, (off_t) size) == 0;
    ::fcntl (handle->file, F_SETFL, flags);
    return written;
}

#endif

LogFile::LogFile (std::unique_ptr<Handle> h)  : handle (std::move (h)) {}

LogFile::~LogFile() = default;
