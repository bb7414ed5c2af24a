#pragma once

#include <juce_core/juce_core.h>

#include <memory>

/** The record of every update, kept for the user and for whoever helps them: one plain UTF-8
    file per user, one line per event, each line starting with an ISO 8601 timestamp.

    Nothing is written until an update starts, so a run that only looks for devices leaves no
    trace. Lines are handed to a writer thread of the log's own: adding one never waits for
    the disk, and a file that cannot be written (no folder, disk full, read-only home) costs
    the update nothing; the lines are then dropped without a word.

    The file stays within sizeLimit bytes: before a batch of lines would take it past that,
    the oldest runs are dropped until it holds at most sizeKeptAfterTrim, while a run goes on
    as well as when one starts. One run's record is kept to runLimit bytes, so that it always
    fits: past its first lines, only its last runEndKept bytes are kept, written when the run
    ends (the next run starts, or the program closes) after a line saying how much was left out.

    Other copies of the program may record in the same file at once; the file is locked while
    each batch is written (LogFile), so that no copy's trim drops what another appended.
*/
class UpdateLog
{
public:
    /** Keeps the record in the given file, naming the program (name and version) at the
        start of each run. */
    UpdateLog (juce::File file, juce::String program);

    /** Gives the writer a short time to write what is queued; a disk that hangs cannot hold
        up the program's end. */
    ~UpdateLog();

    /** Where the record is kept for this user: $XDG_STATE_HOME/zq4-updater/updates.log (or
        ~/.local/state/...) on Linux, %LOCALAPPDATA%\ZQ-4 Firmware Updater\updates.log on
        Windows, ~/Library/Logs/ZQ-4 Firmware Updater/updates.log on macOS. */
    static juce::File defaultFile();

    /** Starts the record of an update: its first line names the program and the system, and
        ends with demoMark in a demo build. Called from one thread only, the update thread. */
    void beginRun();

    /** Adds one event to the running record; ignored when no update has started. Line breaks,
        other control characters and the marks that reorder text on screen (bidirectional
        controls, which a device's strings may hold) are written as escapes, so one event
        stays one line and reads as it was sent.
        Safe from any thread (libusb reports its errors on threads of its own). */
    void add (const juce::String& event);

    bool isRecording() const noexcept     { return recording; }

    /** Waits until every line added so far has been written or dropped, at most the given
        time; true when the writer caught up. The last lines of a run past runLimit are held
        back until the run ends. */
    bool flush (int timeoutMilliseconds);

    juce::File getFile() const            { return file; }

    /** The first line of every run starts with this after its timestamp; trimming cuts there. */
    static constexpr const char* runMarker = "=== ";

    /** Ends the first line of every run in a demo build, which carries the stand-in image. */
    static constexpr const char* demoMark = " - DEMO BUILD: a stand-in firmware image, not ZQ-4 firmware";

    static constexpr juce::int64 sizeLimit = 1024 * 1024;
    static constexpr juce::int64 runLimit = 256 * 1024;
    static constexpr juce::int64 runEndKept = 32 * 1024;
    static constexpr juce::int64 sizeKeptAfterTrim = sizeLimit - runLimit;

private:
    struct Writer;

    void queue (const juce::String& text, bool startsRun);

    const juce::File file;
    const juce::String program;
    std::atomic<bool> recording { false };
    std::shared_ptr<Writer> writer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (UpdateLog)
};
