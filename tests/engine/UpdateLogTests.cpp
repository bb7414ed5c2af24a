// The record of an update: what a whole update and each kind of failure leave in the log file,
// that a log which cannot be written changes nothing, and that the file stays within its bound.

#include "EmulatedBootloader.h"
#include "DrivenUpdate.h"

#include <FailureCauses.h>
#include <Failures.h>
#include <UpdateDriver.h>
#include <UpdateLog.h>
#include <UserTexts.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <regex>

using namespace zq4test;

namespace
{
    juce::StringArray linesOf (const juce::File& file)
    {
        juce::StringArray lines;
        lines.addLines (file.loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    /** The events of the lines, without their timestamps. */
    juce::StringArray eventsOf (const juce::StringArray& lines)
    {
        juce::StringArray events;

        for (auto& line : lines)
            events.add (line.fromFirstOccurrenceOf (" ", false, false));

        return events;
    }

    juce::StringArray matching (const juce::StringArray& events, const juce::String& start)
    {
        juce::StringArray found;

        for (auto& event : events)
            if (event.startsWith (start))
                found.add (event);

        return found;
    }

    juce::String escaped (juce::String text)
    {
        return text.replace ("\n", "\\n").replace ("\t", "\\t");
    }

    /** A pattern that matches exactly the text. */
    std::string literally (const juce::String& text)
    {
        return std::regex_replace (text.toStdString(), std::regex (R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    }

    int indexMatching (const juce::StringArray& events, const std::string& pattern)
    {
        for (int i = 0; i < events.size(); ++i)
            if (std::regex_match (events[i].toStdString(), std::regex (pattern)))
                return i;

        return -1;
    }

    /** The calling thread, and the threads it starts, without root's power to open any file:
        refused by a node's mode bits as any other user is. Gives the power back when it ends. */
    class WithoutFileAccessOverride
    {
    public:
        WithoutFileAccessOverride()
        {
            dropped = capget (&header, saved) == 0;

            if (! dropped)
                return;

            __user_cap_data_struct reduced[2] = { saved[0], saved[1] };
            reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
            dropped = capset (&header, reduced) == 0;
        }

        ~WithoutFileAccessOverride()
        {
            if (dropped)
                capset (&header, saved);
        }

        bool dropped = false;

    private:
        static int capget (__user_cap_header_struct* h, __user_cap_data_struct* d)  { return (int) syscall (SYS_capget, h, d); }
        static int capset (__user_cap_header_struct* h, __user_cap_data_struct* d)  { return (int) syscall (SYS_capset, h, d); }

        __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
        __user_cap_data_struct saved[2] {};
    };
}

//==============================================================================
class UpdateLogTest  : public EmulatedBootloaderTest
{
public:
    void SetUp() override
    {
        EmulatedBootloaderTest::SetUp();
        logFile = folder.getFile().getChildFile ("state").getChildFile ("zq4-updater").getChildFile ("updates.log");
    }

    void TearDown() override
    {
        otherProgram.reset();
        EmulatedBootloaderTest::TearDown();
    }

    /** One update through the driver, unpaced, with the record kept in file. */
    void runUpdate (const DeviceConfig& config, const juce::File& file, const juce::String& closeWindowAt = {})
    {
        device = bus->plug (config);

        if (whenPlugged)
            whenPlugged();

        auto& updater = makeEngine();
        shortenTimeoutIfSilent (updater, config);

        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        DrivenUpdate update (updater);
        update.log = &log;

        // The window closed as the phase appears.
        update.user.whenPhaseShown = [&] (const juce::String& phase)
        {
            if (phase == closeWindowAt)
                update.signalThreadShouldExit();
        };

        {
            // The update's thread inherits what the node allows this one.
            std::unique_ptr<WithoutFileAccessOverride> asAUser;

            if (asOrdinaryUser)
            {
                asAUser = std::make_unique<WithoutFileAccessOverride>();
                ASSERT_TRUE (asAUser->dropped);
            }

            update.runToEnd();
        }

        ASSERT_TRUE (log.flush (5000));
        title = update.user.outcomeTitle;
        message = update.user.outcomeMessage;
    }

    /** The node of the plugged device, as the emulated /dev holds it. */
    juce::File deviceNode() const
    {
        return juce::File (bus->rootDirectory()).getChildFile ("dev/bus/usb")
                   .getChildFile (juce::String (bus->busNumber (device)).paddedLeft ('0', 3))
                   .getChildFile (juce::String (bus->deviceAddress (device)).paddedLeft ('0', 3));
    }

    juce::TemporaryFile folder;
    juce::File logFile;
    juce::String title, message;
    EmulatedBus::DeviceId device {};

    std::function<void()> whenPlugged;          // runs once the device is on the bus, before the engine exists
    bool asOrdinaryUser = false;                // the update runs without root's override of file modes
    std::unique_ptr<STM32USBUpdater> otherProgram;
};

TEST_F (UpdateLogTest, ACleanUpdateIsRecordedPhaseByPhase)
{
    ASSERT_TRUE (folder.getFile().createDirectory());
    ASSERT_NO_FATAL_FAILURE (runUpdate (DeviceConfig(), logFile));
    EXPECT_EQ (title, UserTexts::updateComplete);

    const auto lines = linesOf (logFile);
    const std::regex timestamp (R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) .+)");

    for (auto& line : lines)
        EXPECT_TRUE (std::regex_match (line.toStdString(), timestamp)) << line;

    const auto events = eventsOf (lines);
    ASSERT_FALSE (events.isEmpty());
    EXPECT_TRUE (events[0].startsWith ("=== ZQ-4 Firmware Updater 1.0.2 on ")) << events[0];
    EXPECT_EQ (matching (events, "libusb 1.").size(), 1);
    EXPECT_EQ (matching (events, "device: bus ").size(), 1);
    EXPECT_EQ (matching (events, "layout: @Internal Flash").size(), 1);
    EXPECT_EQ (matching (events, "Update pressed").size(), 1);

    // The phases in order, each ended with its duration.
    const auto phases = matching (events, "phase ");
    ASSERT_EQ (phases.size(), 8) << phases.joinIntoString (" | ");
    const char* const names[] = { "initialising", "erasing", "programming", "tidying up" };

    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (phases[2 * i], "phase " + juce::String (names[i]) + " started");
        EXPECT_TRUE (std::regex_match (phases[2 * i + 1].toStdString(),
                                       std::regex ("phase " + std::string (names[i]) + R"( done after \d+\.\d{3} s)")))
            << phases[2 * i + 1];
    }

    // The F4's sectors that hold the image: four of 16 KB, one of 64 KB, three of 128 KB.
    const juce::StringArray sectors { "0x08000000", "0x08004000", "0x08008000", "0x0800c000",
                                      "0x08010000", "0x08020000", "0x08040000", "0x08060000" };
    const auto erases = matching (events, "erasing the sector at ");
    ASSERT_EQ (erases.size(), sectors.size());

    for (int i = 0; i < sectors.size(); ++i)
        EXPECT_EQ (erases[i], "erasing the sector at " + sectors[i]);

    EXPECT_TRUE (events.contains ("erased 8 sectors, 524288 bytes"));
    EXPECT_EQ (matching (events, "programmed ").size(), 10);   // 10 % to 90 %, then the counts
    EXPECT_TRUE (events.contains ("programmed " + juce::String ((ZQ4_FIRMWARE_BYTES + 2047) / 2048) + " blocks, "
                                  + juce::String (ZQ4_FIRMWARE_BYTES) + " bytes"));
    EXPECT_TRUE (events.contains ("outcome: " + juce::String (UserTexts::updateComplete) + ": " + escaped (Updater::successText() + UserTexts::closingLine)));
    EXPECT_TRUE (events.contains ("final box closed"));
    EXPECT_TRUE (matching (events, "failed").isEmpty());
}

//==============================================================================
/** What the record says the bus showed after a request failed, if one did. */
enum class BusFinding { none, gone, refused, unanswered };

struct FailureRecord
{
    const char* name;
    DeviceConfig config;
    Failure failure;
    Failure orFailure;           // a pulled cable may be met by either of two requests
    const char* failedCall;      // how the record names the call that failed
    const char* statusRecord;    // the status the record shows, or empty when any will do
    BusFinding bus;
    std::string detail;          // the step's own line (the failed block, the cause in words), or empty for none
    const char* libusbMessage;   // what one of libusb's own lines says, or empty when none is required
    void (*arrange) (UpdateLogTest&) = nullptr;
};

void PrintTo (const FailureRecord& row, std::ostream* os)   { *os << row.name; }

class FailureRecordTest  : public UpdateLogTest,
                           public ::testing::WithParamInterface<FailureRecord>
{
};

TEST_P (FailureRecordTest, NamesTheFailingRequestAndTheText)
{
    const auto& row = GetParam();
    ASSERT_TRUE (folder.getFile().createDirectory());

    if (row.arrange != nullptr)
        row.arrange (*this);

    ASSERT_NO_FATAL_FAILURE (runUpdate (row.config, logFile));

    const juce::String text (message.startsWith (failureText (row.orFailure)) ? failureText (row.orFailure)
                                                                              : failureText (row.failure));
    EXPECT_EQ (title, UserTexts::updateFailed);
    EXPECT_EQ (message, text + UserTexts::closingLine);

    const auto events = eventsOf (linesOf (logFile));
    const auto failed = events.indexOf ("failed: " + text);
    EXPECT_GE (failed, 0) << events.joinIntoString ("\n");

    const auto lastCall = matching (events, "last USB call: ");
    ASSERT_EQ (lastCall.size(), 1);
    EXPECT_TRUE (std::regex_match (lastCall[0].toStdString(), std::regex (std::string ("last USB call: ") + row.failedCall)))
        << lastCall[0];

    const auto status = matching (events, "last status: ");
    ASSERT_EQ (status.size(), 1);
    EXPECT_TRUE (status[0].contains (row.statusRecord)) << status[0];

    EXPECT_EQ (matching (events, "so far: ").size(), 1);
    EXPECT_TRUE (events.contains ("outcome: " + juce::String (UserTexts::updateFailed) + ": " + escaped (text + UserTexts::closingLine)));

    // Listed again, the bus tells a pulled cable from a refusal; a bootloader that reported
    // its error in a status answer needs no listing.
    const juce::StringArray findings { failureCauses::ofFailedRequest (failureCauses::Presence::gone, LIBUSB_ERROR_IO),
                                       failureCauses::ofFailedRequest (failureCauses::Presence::stillThere, LIBUSB_ERROR_PIPE),
                                       failureCauses::ofFailedRequest (failureCauses::Presence::stillThere, LIBUSB_ERROR_TIMEOUT) };
    juce::StringArray found;

    for (auto& event : events)
        if (findings.contains (event))
            found.add (event);

    if (row.bus == BusFinding::none)
    {
        EXPECT_TRUE (found.isEmpty()) << found.joinIntoString (" | ");
    }
    else
    {
        EXPECT_EQ (found, juce::StringArray (findings[(int) row.bus - 1])) << events.joinIntoString ("\n");
    }

    if (! row.detail.empty())
    {
        EXPECT_GT (indexMatching (events, row.detail), failed) << events.joinIntoString ("\n");
    }

    // libusb's own errors, in order with the engine's lines: before the failure they led to.
    if (*row.libusbMessage != 0)
    {
        const auto libusbLine = indexMatching (events, std::string (R"(libusb: error \[\w+\] )") + row.libusbMessage);
        EXPECT_GE (libusbLine, 0) << events.joinIntoString ("\n");
        EXPECT_LT (libusbLine, failed);
    }
}

namespace
{
    std::string causeOf (failureCauses::OpeningCall call, int error)
    {
        // Only Windows names the driver bound to the bootloader.
        const auto cause = failureCauses::ofOpening (call, error, std::nullopt);
        return cause.isNotEmpty() ? "cause: " + literally (cause) : "cause: (none)";
    }

    const char* const anyStatus = "";
    const char* const noLibusbLine = "";
}

INSTANTIATE_TEST_SUITE_P (Failures, FailureRecordTest, ::testing::Values (
    FailureRecord { "stalled_erase",
                    withFault (Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (3).stall()), Failure::eraseFailed, Failure::eraseFailed,
                    R"(DFU_DNLOAD \(bmRequestType 0x21, bRequest 1, wValue 0x0000, wIndex 0, wLength 5\): LIBUSB_ERROR_PIPE)", anyStatus,
                    BusFinding::refused, {}, noLibusbLine },
    FailureRecord { "stalled_block",
                    withFault (Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (3).stall()), Failure::blockNotSent, Failure::blockNotSent,
                    R"(DFU_DNLOAD \(bmRequestType 0x21, bRequest 1, wValue 0x0002, wIndex 0, wLength 2048\): LIBUSB_ERROR_PIPE)", anyStatus,
                    BusFinding::refused, "failed block: number 3, flash address 0x08001000, 2048 bytes", noLibusbLine },
    // A read-protected STM32 refuses the first erase with errVENDOR and erases nothing.
    FailureRecord { "flash_read_protected",
                    withFault (Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (1).failWith (dfu::errVENDOR)),
                    Failure::eraseFailed, Failure::eraseFailed,
                    R"(DFU_GETSTATUS \(bmRequestType 0xa1, bRequest 3, wValue 0x0000, wIndex 0, wLength 6\): 6 bytes)",
                    "bStatus 11 (errVENDOR), bState 10 (dfuERROR)", BusFinding::none,
                    "cause: " + literally (failureCauses::readProtected), noLibusbLine },
    FailureRecord { "request_timed_out",
                    withFault (Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (4).timeout()), Failure::blockNotSent, Failure::blockNotSent,
                    R"(DFU_DNLOAD \(bmRequestType 0x21, bRequest 1, wValue 0x0002, wIndex 0, wLength 2048\): LIBUSB_ERROR_TIMEOUT)", anyStatus,
                    BusFinding::unanswered, "failed block: number 4, flash address 0x08001800, 2048 bytes", noLibusbLine },
    // Answered, then gone: the status request that follows the 5th block, or the next block's
    // set-address command (the 14th command after the eight erases), meets the empty bus. The
    // emulated device leaves on a thread of its own; on a real bus that command meets a device
    // that is gone, and so it does here, however busy the machine is.
    FailureRecord { "device_pulled_while_programming",
                    [] { auto config = withFault (Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (5).unplug());
                         config.faults.push_back (Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (8 + 6).error (ENODEV));
                         return config; }(), Failure::blockFailed, Failure::setAddressFailed,
                    R"((DFU_GETSTATUS \(bmRequestType 0xa1, bRequest 3, wValue 0x0000, wIndex 0, wLength 6\))"
                    R"(|DFU_DNLOAD \(bmRequestType 0x21, bRequest 1, wValue 0x0000, wIndex 0, wLength 5\)): LIBUSB_ERROR_(NO_DEVICE|IO))", anyStatus,
                    BusFinding::gone, "failed block: number (5, flash address 0x08002000|6, flash address 0x08002800), 2048 bytes", noLibusbLine },
    // libusb says the device is gone while it is still listed (as a moment after the cable
    // was pulled): the record believes libusb.
    FailureRecord { "block_meets_no_device_while_still_listed",
                    withFault (Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (3).error (ENODEV)), Failure::blockNotSent, Failure::blockNotSent,
                    R"(DFU_DNLOAD \(bmRequestType 0x21, bRequest 1, wValue 0x0002, wIndex 0, wLength 2048\): LIBUSB_ERROR_NO_DEVICE)", anyStatus,
                    BusFinding::gone, "failed block: number 3, flash address 0x08001000, 2048 bytes", noLibusbLine },
    FailureRecord { "block_refused",
                    withFault (Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (3).failWith (0x03)), Failure::blockFailed, Failure::blockFailed,
                    R"(DFU_GETSTATUS \(bmRequestType 0xa1, bRequest 3, wValue 0x0000, wIndex 0, wLength 6\): 6 bytes)",
                    "bStatus 3 (errWRITE), bState 10 (dfuERROR)",
                    BusFinding::none, "failed block: number 3, flash address 0x08001000, 2048 bytes", noLibusbLine },
    FailureRecord { "error_state_that_stays",
                    [] { auto config = withFault (Fault::on (RequestKind::dfuClrStatus).stay());
                         config.startState = StartState::dfuErrorFirmware;
                         return config; }(), Failure::neverIdle, Failure::neverIdle,
                    R"(DFU_GETSTATUS \(bmRequestType 0xa1, bRequest 3, wValue 0x0000, wIndex 0, wLength 6\): 6 bytes)",
                    "bState 10 (dfuERROR)", BusFinding::none,
                    R"(the bootloader kept state 10 \(dfuERROR\) after )" + std::to_string (STM32USBUpdater::defaultCorrectiveRequestLimit)
                    + " corrective and " + std::to_string (STM32USBUpdater::defaultCorrectiveRequestLimit + 1)
                    + " status requests, the most that are sent", noLibusbLine },
    FailureRecord { "image_larger_than_the_layout",
                    [] { DeviceConfig config;
                         config.layout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Kg";
                         return config; }(), Failure::imageDoesNotFit, Failure::imageDoesNotFit,
                    ".*GET_DESCRIPTOR.*", anyStatus, BusFinding::none,
                    "the image of " + std::to_string (ZQ4_FIRMWARE_BYTES) + R"( bytes does not fit the layout; )"
                    R"(writable: 4 x 16384 bytes at 0x08000000 \('g'\), 1 x 65536 bytes at 0x08010000 \('g'\), 1 x 131072 bytes at 0x08020000 \('g'\); )"
                    R"(not writable: none; the first address it needs that cannot be written: 0x08040000)", noLibusbLine },

    // Opening: one box text, or one code, for causes the record tells apart.
    FailureRecord { "node_not_writable_for_this_user",
                    DeviceConfig(), Failure::cannotOpen, Failure::cannotOpen, "libusb_open: LIBUSB_ERROR_ACCESS", anyStatus,
                    BusFinding::none, causeOf (failureCauses::OpeningCall::open, LIBUSB_ERROR_ACCESS),
                    R"(.*/dev/bus/usb/\d{3}/\d{3}.*)",
                    [] (UpdateLogTest& test)
                    {
                        test.whenPlugged = [&test] { ASSERT_EQ (chmod (test.deviceNode().getFullPathName().toRawUTF8(), 0), 0); };
                        test.asOrdinaryUser = true;
                    } },
    FailureRecord { "bootloader_held_by_another_program",
                    DeviceConfig(), Failure::claimRefused, Failure::claimRefused, "libusb_claim_interface: LIBUSB_ERROR_BUSY", anyStatus,
                    BusFinding::none, causeOf (failureCauses::OpeningCall::claim, LIBUSB_ERROR_BUSY), noLibusbLine,
                    [] (UpdateLogTest& test)
                    {
                        test.whenPlugged = [&test]
                        {
                            test.otherProgram = std::make_unique<STM32USBUpdater>();
                            ASSERT_EQ (test.otherProgram->scan(), 1);
                            ASSERT_EQ (test.otherProgram->openDevice(), 0);
                        };
                    } },
    FailureRecord { "no_dfu_interface_to_claim",
                    withFault (Fault::on (RequestKind::claimInterface).refuse (ENOENT)), Failure::claimRefused, Failure::claimRefused,
                    "libusb_claim_interface: LIBUSB_ERROR_NOT_FOUND", anyStatus,
                    BusFinding::none, causeOf (failureCauses::OpeningCall::claim, LIBUSB_ERROR_NOT_FOUND), noLibusbLine }),
    [] (const ::testing::TestParamInfo<FailureRecord>& info) { return std::string (info.param.name); });

//==============================================================================
TEST_F (UpdateLogTest, AWindowClosedDuringAnUpdateIsRecorded)
{
    ASSERT_TRUE (folder.getFile().createDirectory());
    ASSERT_NO_FATAL_FAILURE (runUpdate (DeviceConfig(), logFile, UserTexts::programming));

    const auto events = eventsOf (linesOf (logFile));
    EXPECT_TRUE (title.isEmpty());
    EXPECT_EQ (matching (events, "phase programming stopped after ").size(), 1) << events.joinIntoString ("\n");
    EXPECT_TRUE (events.contains ("the window was closed before the update finished"));
    EXPECT_TRUE (matching (events, "outcome:").isEmpty());
}

struct UnwritableLog
{
    const char* name;
    bool (*prepare) (const juce::File& folder, juce::File& logFile);
};

void PrintTo (const UnwritableLog& row, std::ostream* os)   { *os << row.name; }

class UnwritableLogTest  : public UpdateLogTest,
                           public ::testing::WithParamInterface<UnwritableLog>
{
};

TEST_P (UnwritableLogTest, TheUpdateStillCompletesWithTheSameBox)
{
    juce::File unwritable;
    ASSERT_TRUE (GetParam().prepare (folder.getFile(), unwritable));
    ASSERT_NO_FATAL_FAILURE (runUpdate (DeviceConfig(), unwritable));

    EXPECT_EQ (title, UserTexts::updateComplete);
    EXPECT_EQ (message, Updater::successText() + UserTexts::closingLine);
    const auto flash = bus->flash (device);
    ASSERT_GE (flash.size(), (size_t) engine->firmwareSize);
    EXPECT_TRUE (std::equal (flash.begin(), flash.begin() + engine->firmwareSize, engine->firmwareData));
}

INSTANTIATE_TEST_SUITE_P (Logs, UnwritableLogTest, ::testing::Values (
    // A file where the folder should be: the folder can never be made, not even by root.
    UnwritableLog { "folder_cannot_be_made", [] (const juce::File& folder, juce::File& logFile)
    {
        logFile = folder.getChildFile ("zq4-updater").getChildFile ("updates.log");
        return folder.replaceWithText ("not a folder");
    } },
    // A link in the log's place, which is not written through.
    UnwritableLog { "link_in_the_logs_place", [] (const juce::File& folder, juce::File& logFile)
    {
        logFile = folder.getChildFile ("updates.log");
        return folder.createDirectory() && folder.getChildFile ("elsewhere").replaceWithText ("")
            && ::symlink ("elsewhere", logFile.getFullPathName().toRawUTF8()) == 0;
    } },
    // Every write fails as on a full disk.
    UnwritableLog { "disk_full", [] (const juce::File&, juce::File& logFile)
    {
        logFile = juce::File ("/dev/full");
        return logFile.exists();
    } }),
    [] (const ::testing::TestParamInfo<UnwritableLog>& info) { return std::string (info.param.name); });

//==============================================================================
TEST (UpdateLogAlone, WritesNothingUntilAnUpdateStarts)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");

    {
        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        log.add ("a scan that found nothing");
        EXPECT_TRUE (log.flush (2000));
    }

    EXPECT_FALSE (file.exists());
    EXPECT_FALSE (folder.getFile().exists());
}

struct EscapedEvent
{
    const char* name;
    juce::String event;
    juce::String written;
};

void PrintTo (const EscapedEvent& row, std::ostream* os)   { *os << row.name; }

class EscapedEventTest  : public ::testing::TestWithParam<EscapedEvent>
{
};

TEST_P (EscapedEventTest, KeepsOneEventOnOneLineAsItWasSent)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");

    {
        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        log.beginRun();
        log.add (GetParam().event);
    }

    const auto events = eventsOf (linesOf (file));
    ASSERT_EQ (events.size(), 2);
    EXPECT_EQ (events[1], GetParam().written);
}

namespace
{
    juce::String chars (std::initializer_list<juce::juce_wchar> codes)
    {
        juce::String text;

        for (auto c : codes)
            text += juce::String::charToString (c);

        return text;
    }
}

INSTANTIATE_TEST_SUITE_P (Events, EscapedEventTest, ::testing::Values (
    EscapedEvent { "line_break_tab_and_c0_control",
                   juce::String ("layout: @Flash\n/0x08000000\t\x01") + chars ({ 0x00e9 }),
                   "layout: @Flash\\n/0x08000000\\t\\x01" + chars ({ 0x00e9 }) },
    // A device's string that turns the rest of its line around on screen.
    EscapedEvent { "right_to_left_override",
                   "layout: @Internal Flash" + chars ({ 0x202e }) + "gK821*70",
                   "layout: @Internal Flash\\u202egK821*70" },
    EscapedEvent { "marks_embeddings_and_isolates",
                   chars ({ 0x200e, 0x200f, 0x061c, 0x202a, 0x202b, 0x202c, 0x202d, 0x2066, 0x2067, 0x2068, 0x2069 }),
                   "\\u200e\\u200f\\u061c\\u202a\\u202b\\u202c\\u202d\\u2066\\u2067\\u2068\\u2069" },
    EscapedEvent { "c1_controls_and_line_separators",
                   "a" + chars ({ 0x0085 }) + "b" + chars ({ 0x009b }) + "c" + chars ({ 0x2028, 0x2029 }) + "d",
                   "a\\u0085b\\u009bc\\u2028\\u2029d" },
    EscapedEvent { "other_scripts_kept",
                   "device: " + chars ({ 0x05e9, 0x05dc, 0x05d5, 0x05dd, 0x0020, 0x4e2d, 0x6587 }),
                   "device: " + chars ({ 0x05e9, 0x05dc, 0x05d5, 0x05dd, 0x0020, 0x4e2d, 0x6587 }) }),
    [] (const ::testing::TestParamInfo<EscapedEvent>& info) { return std::string (info.param.name); });

TEST (UpdateLogAlone, StaysWithinItsBoundAndKeepsTheNewestRuns)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");
    const auto filler = juce::String::repeatedString ("x", 90);
    const int runs = 400;   // about 1.5 MB written in all

    for (int run = 0; run < runs; ++run)
    {
        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        log.beginRun();

        for (int line = 0; line < 30; ++line)
            log.add ("run " + juce::String (run) + " line " + juce::String (line) + " " + filler);

        ASSERT_TRUE (log.flush (5000));
        ASSERT_LE (file.getSize(), UpdateLog::sizeLimit + 8 * 1024) << "after run " << run;
    }

    const auto events = eventsOf (linesOf (file));
    ASSERT_FALSE (events.isEmpty());
    EXPECT_TRUE (events[0].startsWith (UpdateLog::runMarker)) << "the file must start with a whole run";
    EXPECT_TRUE (events[events.size() - 1].startsWith ("run " + juce::String (runs - 1) + " line 29 "));
    EXPECT_GE (file.getSize(), UpdateLog::sizeKeptAfterTrim / 2);
}

namespace
{
    /** Numbered lines of about 130 bytes each, as the record writes them. */
    juce::String numberedEvent (int number)
    {
        return "event " + juce::String (number) + " " + juce::String::repeatedString ("x", 90);
    }

    /** The numbers of the numbered events, in the order of the file. */
    std::vector<int> numbersIn (const juce::StringArray& events)
    {
        std::vector<int> numbers;

        for (auto& event : events)
            if (event.startsWith ("event "))
                numbers.push_back (event.fromFirstOccurrenceOf (" ", false, false).getIntValue());

        return numbers;
    }
}

TEST (UpdateLogAlone, KeepsOneRunWithinItsLimitAndSaysHowMuchWasLeftOut)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");
    constexpr int added = 30000;   // about 4 MB

    {
        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        log.beginRun();

        for (int i = 0; i < added; ++i)
            log.add (numberedEvent (i));

        ASSERT_TRUE (log.flush (10000));
        EXPECT_LE (file.getSize(), UpdateLog::runLimit) << "while the run goes on";
    }

    EXPECT_LE (file.getSize(), UpdateLog::runLimit);
    const auto events = eventsOf (linesOf (file));
    ASSERT_FALSE (events.isEmpty());
    EXPECT_TRUE (events[0].startsWith (UpdateLog::runMarker));

    // The run's first events and its last, with one line between them saying how many of
    // those in the middle are not there.
    const std::regex leftOutLine (R"((\d+) lines \(\d+ bytes\) of this run were left out here)");
    std::smatch match;
    int noteAt = -1, numberedBefore = 0;
    long long leftOut = -1;

    for (auto& event : events)
    {
        const auto text = event.toStdString();

        if (std::regex_match (text, match, leftOutLine))
        {
            EXPECT_EQ (noteAt, -1) << "a second note: " << text;
            noteAt = numberedBefore;
            leftOut = std::stoll (match[1].str());
        }
        else if (event.startsWith ("event "))
        {
            ++numberedBefore;
        }
    }

    const auto numbers = numbersIn (events);
    ASSERT_GT (noteAt, 0) << events.joinIntoString ("\n");
    ASSERT_LT (noteAt, (int) numbers.size());
    EXPECT_EQ ((long long) numbers.size() + leftOut, added);

    for (int i = 0; i < (int) numbers.size(); ++i)
        ASSERT_EQ (numbers[(size_t) i], i < noteAt ? i : i + leftOut) << "at the " << i << "th event kept";

    EXPECT_EQ (numbers.back(), added - 1);
}

TEST (UpdateLogAlone, IsTrimmedWhileARunGoesOn)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");

    // Earlier runs fill the file to just under its bound; a run within its own limit then
    // writes far more than what is left.
    std::string earlier;

    for (int run = 0; earlier.size() < (size_t) UpdateLog::sizeLimit - 4096; ++run)
    {
        earlier += "2026-12-01T10:00:00.000Z " + std::string (UpdateLog::runMarker) + "run " + std::to_string (run) + "\n";

        for (int line = 0; line < 40; ++line)
            earlier += "2026-12-01T10:00:01.000Z an earlier line " + std::string (80, 'y') + "\n";
    }

    ASSERT_TRUE (folder.getFile().createDirectory());
    ASSERT_TRUE (file.replaceWithData (earlier.data(), earlier.size()));
    constexpr int added = 1500;   // about 190 KB

    {
        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        log.beginRun();

        for (int i = 0; i < added; ++i)
        {
            log.add (numberedEvent (i));

            if (i % 100 == 99)
            {
                ASSERT_TRUE (log.flush (5000));
                ASSERT_LE (file.getSize(), UpdateLog::sizeLimit) << "after " << i + 1 << " events";
            }
        }
    }

    EXPECT_LE (file.getSize(), UpdateLog::sizeLimit);
    const auto events = eventsOf (linesOf (file));
    ASSERT_FALSE (events.isEmpty());
    EXPECT_TRUE (events[0].startsWith (UpdateLog::runMarker)) << "the file must start with a whole run";

    const auto numbers = numbersIn (events);
    ASSERT_EQ ((int) numbers.size(), added) << "the run that goes on keeps every line";

    for (int i = 0; i < added; ++i)
        ASSERT_EQ (numbers[(size_t) i], i);
}

namespace
{
    mode_t modeOf (const juce::File& file)
    {
        struct stat status {};
        return ::lstat (file.getFullPathName().toRawUTF8(), &status) == 0 ? (status.st_mode & 07777) : (mode_t) -1;
    }

    void recordOneRun (const juce::File& file)
    {
        UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
        log.beginRun();
        log.add ("Update pressed");
    }
}

TEST (UpdateLogAlone, KeepsTheFoldersItMakesAndItsFileToTheirOwner)
{
    juce::TemporaryFile top;
    const auto state = top.getFile().getChildFile ("state");
    const auto file = state.getChildFile ("zq4-updater").getChildFile ("updates.log");

    // The usual mask, which leaves new folders and files readable by everyone.
    const auto previousMask = ::umask (022);
    recordOneRun (file);
    ::umask (previousMask);

    ASSERT_TRUE (file.existsAsFile());

    for (const auto& folder : { top.getFile(), state, file.getParentDirectory() })
        EXPECT_EQ (modeOf (folder), 0700u) << folder.getFullPathName();

    EXPECT_EQ (modeOf (file), 0600u);
}

TEST (UpdateLogAlone, MakesALogThatAnEarlierReleaseLeftReadableItsOwnersAlone)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");
    ASSERT_TRUE (folder.getFile().createDirectory());
    ASSERT_TRUE (file.replaceWithText ("2026-12-01T10:00:00.000Z === an earlier run\n", false, false, "\n"));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);

    recordOneRun (file);

    EXPECT_EQ (modeOf (file), 0600u);
    EXPECT_EQ (linesOf (file).size(), 3) << "the earlier run is kept";
}

//==============================================================================
struct LinkedLog
{
    const char* name;
    bool targetExists;
};

void PrintTo (const LinkedLog& row, std::ostream* os)   { *os << row.name; }

class LinkedLogTest  : public ::testing::TestWithParam<LinkedLog>
{
};

TEST_P (LinkedLogTest, IsNeverWrittenThrough)
{
    juce::TemporaryFile folder;
    const auto target = folder.getFile().getChildFile ("elsewhere").getChildFile ("the-users-file");
    const auto file = folder.getFile().getChildFile ("zq4-updater").getChildFile ("updates.log");
    const juce::String usersText ("the user's own text\n");

    ASSERT_TRUE (target.getParentDirectory().createDirectory());
    ASSERT_TRUE (file.getParentDirectory().createDirectory());

    if (GetParam().targetExists)
    {
        ASSERT_TRUE (target.replaceWithText (usersText, false, false, "\n"));
    }

    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);

    recordOneRun (file);

    EXPECT_TRUE (file.isSymbolicLink());
    EXPECT_EQ (target.existsAsFile(), GetParam().targetExists);

    if (GetParam().targetExists)
    {
        EXPECT_EQ (target.loadFileAsString(), usersText);
    }
}

INSTANTIATE_TEST_SUITE_P (Links, LinkedLogTest, ::testing::Values (
    LinkedLog { "link_to_a_file", true },
    LinkedLog { "link_to_no_file", false }),
    [] (const ::testing::TestParamInfo<LinkedLog>& info) { return std::string (info.param.name); });

//==============================================================================
namespace
{
    /** Another copy of the program in the middle of writing: it holds the file's lock. */
    class LockHeldElsewhere
    {
    public:
        explicit LockHeldElsewhere (const juce::File& file)
            : fd (::open (file.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            locked = fd >= 0 && ::flock (fd, LOCK_EX | LOCK_NB) == 0;
        }

        ~LockHeldElsewhere()   { release(); }

        void release()
        {
            if (fd >= 0)
                ::close (fd);

            fd = -1;
        }

        bool locked = false;

    private:
        int fd;
    };
}

TEST (UpdateLogAlone, WaitsForAnotherCopysLockAndThenWritesEveryLine)
{
    juce::TemporaryFile folder;
    const auto file = folder.getFile().getChildFile ("updates.log");
    ASSERT_TRUE (folder.getFile().createDirectory());
    LockHeldElsewhere other (file);
    ASSERT_TRUE (other.locked);

    UpdateLog log (file, "ZQ-4 Firmware Updater 1.0.2");
    log.beginRun();
    log.add ("Update pressed");

    EXPECT_FALSE (log.flush (300)) << "written while another copy held the lock";
    EXPECT_EQ (file.getSize(), 0);

    other.release();
    ASSERT_TRUE (log.flush (5000));
    const auto events = eventsOf (linesOf (file));
    ASSERT_EQ (events.size(), 2);
    EXPECT_EQ (events[1], "Update pressed");
}
