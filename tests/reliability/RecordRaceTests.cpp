// Threads that meet in the update's record. libusb may call its log callback on a thread of its
// own while the update thread starts the record and hands it to the engine. ThreadSanitizer
// (scripts/sanitize.sh) fails these tests on any unsynchronised access; in every build they
// check that the record keeps its shape: the run's first line first, every line whole.
#include "Reliability.h"

#include <UpdateDriver.h>
#include <UpdateLog.h>

#include <atomic>
#include <thread>

using namespace reliability;

namespace
{
    constexpr int rounds = 50;

    class FolderForRecords  : public ::testing::Test
    {
    protected:
        juce::TemporaryFile folder;

        void SetUp() override      { ASSERT_TRUE (folder.getFile().createDirectory()); }
        void TearDown() override   { folder.getFile().deleteRecursively(); }

        juce::File recordFile (int round) const   { return folder.getFile().getChildFile ("updates-" + juce::String (round) + ".log"); }
    };

    /** Every line of a record, checked to be whole: a timestamp, a space and an event. */
    juce::StringArray eventsIn (const juce::File& file)
    {
        juce::StringArray lines, events;
        lines.addLines (file.loadFileAsString());
        lines.removeEmptyStrings();

        for (auto& line : lines)
        {
            EXPECT_TRUE (line.containsChar (' ') && line.startsWith ("20")) << "a torn line: " << line;
            events.add (line.fromFirstOccurrenceOf (" ", false, false));
        }

        return events;
    }

    /** Starts `work` on a thread of its own at the moment the returned gate is opened. */
    struct StartTogether
    {
        std::atomic<bool> open { false };
        std::thread thread;

        template <typename Work>
        explicit StartTogether (Work work)
            : thread ([this, work] { while (! open.load()) std::this_thread::yield(); work(); })
        {
        }

        ~StartTogether()   { if (thread.joinable()) thread.join(); }
    };

    class SilentView  : public UpdateView
    {
    public:
        void showDevice (const juce::String&, bool) override   {}
        bool beginUpdate (const juce::String&) override        { return false; }
        void dropUpdateRequest() override                      {}
        void showPhase (const juce::String&) override          {}
        void showOutcome (const juce::String&, const juce::String&) override {}
    };

    /** libusb's own error line, written through the context's log callback on the calling thread. */
    void makeLibusbReportAnError (libusb_context* context)
    {
        libusb_device_handle* handle = nullptr;
        EXPECT_LT (libusb_wrap_sys_device (context, (intptr_t) -1, &handle), 0);
    }

    const char* const libusbError = "connectinfo failed";

    using RecordRaces = FolderForRecords;
}

TEST_F (RecordRaces, EventsAddedWhileARunBeginsGoToItsOneWriterAfterItsFirstLine)
{
    constexpr int events = 40;

    for (int round = 0; round < rounds; ++round)
    {
        const auto file = recordFile (round);
        {
            UpdateLog log (file, "race test");
            StartTogether other ([&log] { for (int i = 0; i < events; ++i) log.add ("from another thread"); });

            other.open = true;
            log.beginRun();
            other.thread.join();
            ASSERT_TRUE (log.flush (5000));
        }

        const auto lines = eventsIn (file);
        ASSERT_FALSE (lines.isEmpty());
        EXPECT_TRUE (lines[0].startsWith (UpdateLog::runMarker)) << "round " << round << ": " << lines[0];
        EXPECT_LE (lines.size(), 1 + events);

        for (int i = 1; i < lines.size(); ++i)
            EXPECT_EQ (lines[i], "from another thread");
    }
}

TEST_F (RecordRaces, LibusbMessagesOnAnotherThreadWhileTheRecordIsHandedToTheEngine)
{
    for (int round = 0; round < rounds; ++round)
    {
        const auto file = recordFile (round);
        {
            UpdateLog log (file, "race test");
            log.beginRun();
            STM32USBUpdater engine;
            ASSERT_NE (engine.context, nullptr);

            {
                StartTogether libusbThread ([&engine] { for (int i = 0; i < 10; ++i) makeLibusbReportAnError (engine.context); });
                ProgressValue progress { 0.0 };
                SilentView view;

                // As the update thread does when it starts: the driver hands the record to the engine.
                libusbThread.open = true;
                UpdateDriver driver (engine, progress, view, &log);
            }

            // Once it has been handed over, libusb's lines reach the record.
            makeLibusbReportAnError (engine.context);
            ASSERT_TRUE (log.flush (5000));
        }

        const auto lines = eventsIn (file);
        ASSERT_FALSE (lines.isEmpty());
        EXPECT_TRUE (lines[0].startsWith (UpdateLog::runMarker));
        EXPECT_TRUE (lines[lines.size() - 1].contains (libusbError)) << lines.joinIntoString ("\n");
    }
}

TEST_F (RecordRaces, TwoCopiesOfTheProgramRecordingAtOnceLoseNoLines)
{
    // About 4 MB from each, in runs within a run's limit: each copy trims the file many times
    // while the other appends. The copies meet before their last runs (record-writer), so that
    // each one's newest events must be in the file, however the system schedules them.
    constexpr int runs = 80, events = 400;
    const auto file = recordFile (0);
    const auto meeting = folder.getFile().getChildFile ("meeting");
    ASSERT_TRUE (meeting.createDirectory());
    const juce::StringArray names { "first", "second" };
    juce::OwnedArray<juce::ChildProcess> copies;

    for (auto& name : names)
    {
        auto* copy = copies.add (new juce::ChildProcess());
        ASSERT_TRUE (copy->start (juce::StringArray { ZQ4_RECORD_WRITER, file.getFullPathName(), name,
                                                      juce::String (runs), juce::String (events),
                                                      meeting.getFullPathName(), juce::String (names.size()) }, 0));
    }

    for (auto* copy : copies)
    {
        ASSERT_TRUE (copy->waitForProcessToFinish (60000));
        EXPECT_EQ (copy->getExitCode(), 0u);
    }

    EXPECT_LE (file.getSize(), UpdateLog::sizeLimit);
    const auto lines = eventsIn (file);

    // A trim drops each copy's oldest events only: what is left of each is its newest events,
    // without a gap.
    for (auto& name : names)
    {
        std::vector<int> numbers;

        for (auto& line : lines)
            if (line.startsWith (name + " "))
                numbers.push_back (line.fromFirstOccurrenceOf (" ", false, false).getIntValue());

        ASSERT_FALSE (numbers.empty()) << name;
        EXPECT_EQ (numbers.back(), runs * events - 1) << name << "'s last event";

        for (size_t i = 1; i < numbers.size(); ++i)
            ASSERT_EQ (numbers[i], numbers[i - 1] + 1) << name << "'s events have a gap";
    }
}
