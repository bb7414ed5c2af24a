#pragma once

#include <cstddef>
#include <string>

/** Every way an update can end in "Update Failed". Each has one row in failureTable: its
    code (the final box's text is made from it) and what it means for the person holding the device.
    The steps name a failure; they never spell its text.
*/
enum class Failure
{
    cannotOpen,            // libusb_open refused: a driver or permission problem on the host
    deviceGone,            // 0x211
    claimRefused,          // 0x212
    alternateSettingRefused,
    statusUnanswered,      // 0x220
    applicationRunning,
    abortRefused,
    clearStatusRefused,
    unexpectedState,
    neverIdle,
    layoutUnreadable,      // 0x231
    layoutMalformed,
    layoutNotWritable,
    imageDoesNotFit,
    transferSizeUnusable,  // 0x235
    eraseFailed,           // 0x300
    eraseBusyTooLong,
    blockFailed,           // 0x400
    blockBusyTooLong,
    setAddressFailed,      // 0x410
    setAddressBusyTooLong,
    blockNotSent           // 0x420
};

struct FailureRow
{
    Failure failure;
    const char* code;      // empty for the one failure told in a plain sentence
    const char* meaning;   // for the user's guide
};

extern const FailureRow failureTable[];
extern const std::size_t failureTableSize;

/** The text of a failure as the final box shows it, above its closing line. */
std::string failureText (Failure failure);
