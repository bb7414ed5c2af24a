#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <string>

/** The update log's file while one batch of lines goes into it. Several copies of the program
    may record at once, so the file is locked for as long as it is open: one copy's trim then
    never meets another's append, and the trim rewrites the file in place, so that every copy
    keeps locking the same file.

    A link put in the file's place is never followed, and on Linux and macOS the file and the
    folders made for it are for their owner alone (0600 and 0700).
*/
class LogFile
{
public:
    /** Opens the file, made with the folders it needs when missing, and locks it. While another
        copy holds the lock it tries again, for as long as keepWaiting says so. Nothing when the
        file cannot be opened (no folder, a link in its place) or the wait was given up. */
    static std::unique_ptr<LogFile> open (const juce::File& file, const std::function<bool()>& keepWaiting);

    /** Unlocks and closes. */
    ~LogFile();

    bool append (const std::string& text);

    juce::int64 size() const;

    /** The whole file, read from its start; false on a read error. */
    bool read (std::string& contents) const;

    /** Makes the file hold exactly these bytes. */
    bool replaceWith (const char* data, size_t size);

private:
    struct Handle;

    explicit LogFile (std::unique_ptr<Handle>);

    std::unique_ptr<Handle> handle;

    JUCE_DECLARE_NON_COPYABLE (LogFile)
};
