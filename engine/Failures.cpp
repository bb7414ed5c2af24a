#include "Failures.h"

// The first digit of a code names the phase: 2 initialising, 3 erasing, 4 programming.
const FailureRow failureTable[] =
{
    { Failure::cannotOpen,              "",      "Cannot communicate with the ZQ-4.Please check you have the correct driver installed.",
      "the bootloader was found but this user may not open it (Linux permissions, Windows driver); nothing was written" },
    { Failure::deviceGone,              "0x211", "Guru meditation 0x211.", "the device went away between the press of Update and the first step" },
    { Failure::claimRefused,            "0x212", "Guru meditation 0x212.", "the DFU interface could not be claimed; usually another program holds the bootloader" },
    { Failure::alternateSettingRefused, "0x213", "Guru meditation 0x213.", "the DFU interface's alternate setting could not be selected" },
    { Failure::statusUnanswered,        "0x220", "Guru meditation 0x220.", "the bootloader did not answer the status request" },
    { Failure::applicationRunning,      "0x221", "Guru meditation 0x221.", "the device runs its application, not the bootloader: enter bootloader mode" },
    { Failure::abortRefused,            "0x222", "Guru meditation 0x222.", "aborting an unfinished transfer failed" },
    { Failure::clearStatusRefused,      "0x223", "Guru meditation 0x223.", "clearing the bootloader's error failed" },
    { Failure::unexpectedState,         "0x224", "Guru meditation 0x224.", "the bootloader is in a state it cannot be brought back from" },
    { Failure::layoutUnreadable,        "0x231", "Guru meditation 0x231.", "the flash layout string could not be read" },
    { Failure::layoutMalformed,         "0x232", "Guru meditation 0x232.", "the flash layout string is malformed or describes memory beyond 4 GB" },
    { Failure::layoutNotWritable,       "0x233", "Guru meditation 0x233.", "the flash layout has no writable memory" },
    { Failure::eraseFailed,             "0x300", "Guru meditation 0x300.", "erasing a sector failed" },
    { Failure::eraseBusyTooLong,        "0x301", "Guru meditation 0x301.", "the bootloader stayed busy erasing a sector" },
    { Failure::blockFailed,             "0x400", "Guru meditation 0x400.", "the bootloader reported a failed block" },
    { Failure::blockBusyTooLong,        "0x401", "Guru meditation 0x401.", "the bootloader stayed busy writing a block" },
    { Failure::setAddressFailed,        "0x410", "Guru meditation 0x410.", "setting the write address failed" },
    { Failure::setAddressBusyTooLong,   "0x411", "Guru meditation 0x411.", "the bootloader stayed busy setting the write address" },
    { Failure::blockNotSent,            "0x420", "Guru meditation 0x420.", "sending a block failed" },
};

const std::size_t failureTableSize = sizeof (failureTable) / sizeof (failureTable[0]);

const char* failureText (Failure failure)
{
    for (std::size_t i = 0; i < failureTableSize; ++i)
        if (failureTable[i].failure == failure)
            return failureTable[i].text;

    return failureTable[0].text;
}
