#include "UpdateLog.h"
#include "LogFile.h"

#include <FirmwareImage.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    /** Characters that would break a line, or make it read otherwise than it was sent: the C0
        and C1 controls, and the marks that reorder text on screen. */
    bool isWrittenAsEscape (juce::juce_wchar c)
    {
        return c < 0x20 || (c >= 0x7f && c <= 0x9f)
            || c == 0x061c                              // Arabic letter mark
            || c == 0x200e || c == 0x200f               // left-to-right and right-to-left marks
            || (c >= 0x202a && c <= 0x202e)             // embeddings, overrides and their end
            || (c >= 0x2066 && c <= 0x2069)             // isolates and their end
            || c == 0x2028 || c == 0x2029;              // line and paragraph separators
    }

    juce::String escapeControlCharacters (const juce::String& text)
    {
        juce::String escaped;
        escaped.preallocateBytes (text.getNumBytesAsUTF8() + 8);

        for (auto c : text)
        {
            if (c == '\n')       escaped << "\\n";
            else if (c == '\t')  escaped << "\\t";
            else if (c == '\\')  escaped << "\\\\";
            else if (! isWrittenAsEscape (c))
                escaped << juce::String::charToString (c);
            else if (c < 0x80)
                escaped << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
            else
                escaped << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
        }

        return escaped;
    }

    // Where the newest runs that fit in keep bytes begin: the first run that starts at or after
    // the cut, or, when one run alone is longer, the first whole line after it.
    size_t startOfNewestRuns (const std::string& contents, size_t keep)
    {
        if (contents.size() <= keep)
            return 0;

        const auto cut = contents.size() - keep;
        auto lineStart = contents.find ('\n', cut - 1);
        size_t firstWholeLine = std::string::npos;

        while (lineStart != std::string::npos && lineStart + 1 < contents.size())
        {
            const auto start = lineStart + 1;

            if (firstWholeLine == std::string::npos)
                firstWholeLine = start;

            const auto space = contents.find (' ', start);
            const auto lineEnd = contents.find ('\n', start);

            if (space != std::string::npos && space < lineEnd
                 && contents.compare (space + 1, std::strlen (UpdateLog::runMarker), UpdateLog::runMarker) == 0)
                return start;

            lineStart = lineEnd;
        }

        return firstWholeLine != std::string::npos ? firstWholeLine : contents.size();
    }

    std::string timestampOf (const std::string& line)
    {
        return line.substr (0, line.find (' '));
    }

    // Room within a run's limit for the two lines that say it was cut.
    constexpr juce::int64 notesOfACut = 512;
    constexpr juce::int64 runStartKept = UpdateLog::runLimit - UpdateLog::runEndKept - notesOfACut;
}

//==============================================================================
struct UpdateLog::Writer
{
    explicit Writer (juce::File f)  : file (std::move (f)) {}

    static void run (std::shared_ptr<Writer> self)
    {
        std::unique_lock<std::mutex> lock (self->mutex);

        for (;;)
        {
            self->wake.wait (lock, [&] { return self->stopping || ! self->pending.empty(); });

            if (self->pending.empty())
                break;

            auto batches = std::move (self->pending);
            self->pending.clear();
            self->writing = true;
            lock.unlock();

            for (const auto& batch : batches)
                self->write (batch);

            lock.lock();
            self->writing = false;
            self->caughtUp.notify_all();
        }

        self->finished = true;
        self->caughtUp.notify_all();
    }

    // Every failure here is silent: the record must never stand in the update's way.
    void write (const std::string& batch)
    {
        const auto out = LogFile::open (file, [this] { return ! abandoned.load(); });

        if (out == nullptr)
            return;

        if (out->size() + (juce::int64) batch.size() > UpdateLog::sizeLimit)
            trim (*out);

        out->append (batch);
    }

    static void trim (LogFile& out)
    {
        std::string contents;

        if (! out.read (contents))
            return;

        const auto start = startOfNewestRuns (contents, (size_t) UpdateLog::sizeKeptAfterTrim);
        out.replaceWith (contents.data() + start, contents.size() - start);
    }

    //==============================================================================
    // The current run's record, kept to runLimit; called with the mutex held.
    void accept (const std::string& line, bool startsRun)
    {
        if (startsRun)
        {
            endRun();
            pending.emplace_back();
        }
        else if (pending.empty())
        {
            pending.emplace_back();
        }

        const auto size = (juce::int64) line.size();

        if (! runFull && runBytes + size <= runStartKept)
        {
            pending.back() += line;
            runBytes += size;
            return;
        }

        if (! runFull)
        {
            runFull = true;
            pending.back() += timestampOf (line) + " the record of this run is full: what follows is left out, but for its last "
                              + std::to_string (UpdateLog::runEndKept) + " bytes, written when the run ends\n";
        }

        runEnd.push_back (line);
        runEndBytes += size;

        while (runEndBytes > UpdateLog::runEndKept)
        {
            if (leftOutLines == 0)
                leftOutFrom = timestampOf (runEnd.front());

            ++leftOutLines;
            leftOutBytes += (juce::int64) runEnd.front().size();
            runEndBytes -= (juce::int64) runEnd.front().size();
            runEnd.pop_front();
        }
    }

    void endRun()
    {
        if (runFull)
        {
            if (pending.empty())
                pending.emplace_back();

            auto& text = pending.back();
            text += (leftOutLines > 0 ? leftOutFrom : timestampOf (runEnd.front()))
                    + " " + std::to_string (leftOutLines) + " lines (" + std::to_string (leftOutBytes)
                    + " bytes) of this run were left out here\n";

            for (const auto& line : runEnd)
                text += line;
        }

        runBytes = runEndBytes = leftOutLines = leftOutBytes = 0;
        runFull = false;
        runEnd.clear();
        leftOutFrom.clear();
    }

    const juce::File file;
    std::mutex mutex;
    std::condition_variable wake, caughtUp;
    std::vector<std::string> pending;   // a batch for each run, written as one
    bool stopping = false, writing = false, finished = false;
    std::atomic<bool> abandoned { false };
    std::thread thread;

    juce::int64 runBytes = 0, runEndBytes = 0, leftOutLines = 0, leftOutBytes = 0;
    bool runFull = false;
    std::deque<std::string> runEnd;
    std::string leftOutFrom;
};

//==============================================================================
UpdateLog::UpdateLog (juce::File logFile, juce::String programName)
    : file (std::move (logFile)), program (std::move (programName))
{
}

UpdateLog::~UpdateLog()
{
    if (writer == nullptr)
        return;

    {
        const std::lock_guard<std::mutex> lock (writer->mutex);
        writer->endRun();
        writer->stopping = true;
    }

    writer->wake.notify_all();

    std::unique_lock<std::mutex> lock (writer->mutex);
    const bool finished = writer->caughtUp.wait_for (lock, std::chrono::seconds (2), [this] { return writer->finished; });
    lock.unlock();

    // A writer stuck on a hung disk, or waiting for another copy's lock, keeps its own share of
    // the state and ends with the process; it waits for the lock no longer.
    if (finished)
    {
        writer->thread.join();
    }
    else
    {
        writer->abandoned = true;
        writer->thread.detach();
    }
}

juce::File UpdateLog::defaultFile()
{
   #if JUCE_WINDOWS
    return juce::File::getSpecialLocation (juce::File::windowsLocalAppData)
               .getChildFile ("ZQ-4 Firmware Updater").getChildFile ("updates.log");
   #elif JUCE_MAC
    return juce::File ("~/Library/Logs/ZQ-4 Firmware Updater/updates.log");
   #else
    const auto stateHome = juce::SystemStats::getEnvironmentVariable ("XDG_STATE_HOME", {});

    // Only an absolute path counts; anything else is to be ignored.
    const auto base = juce::File::isAbsolutePath (stateHome) ? juce::File (stateHome)
                                                             : juce::File ("~/.local/state");
    return base.getChildFile ("zq4-updater").getChildFile ("updates.log");
   #endif
}

void UpdateLog::beginRun()
{
    // The writer exists, and the run's first line is queued, before any other thread can see
    // the record as recording: an event from libusb's thread never makes a second writer, nor
    // comes before the line it belongs under.
    if (writer == nullptr)
    {
        writer = std::make_shared<Writer> (file);
        writer->thread = std::thread (Writer::run, writer);
    }

    queue (juce::String (runMarker) + program + " on " + juce::SystemStats::getOperatingSystemName()
           + (juce::SystemStats::isOperatingSystem64Bit() ? " (64-bit)" : " (32-bit)")
           + (FirmwareImage::demo ? demoMark : ""), true);
    recording = true;
}

void UpdateLog::add (const juce::String& event)
{
    if (recording)
        queue (event, false);
}

void UpdateLog::queue (const juce::String& event, bool startsRun)
{
    const auto line = juce::Time::getCurrentTime().toISO8601 (true) + " " + escapeControlCharacters (event) + "\n";

    {
        const std::lock_guard<std::mutex> lock (writer->mutex);
        writer->accept (line.toStdString(), startsRun);
    }

    writer->wake.notify_one();
}

bool UpdateLog::flush (int timeoutMilliseconds)
{
    if (! recording)
        return true;

    std::unique_lock<std::mutex> lock (writer->mutex);
    return writer->caughtUp.wait_for (lock, std::chrono::milliseconds (timeoutMilliseconds),
                                      [this] { return writer->pending.empty() && ! writer->writing; });
}
