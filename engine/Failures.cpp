#include "Failures.h"
#include "UserTexts.h"

// The first digit of a code names the phase: 2 initialising, 3 erasing, 4 programming.
const FailureRow failureTable[] =
{
    { Failure::cannotOpen,              "",
      "The bootloader was found but could not be opened; nothing has been written. On Linux this user lacks access to it (see Linux permissions); on Windows it has no WinUSB driver, or another program holds it (see Windows). The update log names the cause. Start the updater again once it is mended." },
    { Failure::deviceGone,              "0x211", "The ZQ-4 went away between the press of Update and the first step." },
    { Failure::claimRefused,            "0x212", "The bootloader could not be claimed, usually because another program (a second updater, dfu-util) holds it: close that first. The update log names the cause." },
    { Failure::alternateSettingRefused, "0x213", "The bootloader's DFU interface could not be selected." },
    { Failure::statusUnanswered,        "0x220", "The bootloader did not answer the status request." },
    { Failure::applicationRunning,      "0x221", "The ZQ-4 runs its own firmware, not the bootloader: enter bootloader mode as its manual describes." },
    { Failure::abortRefused,            "0x222", "An unfinished transfer in the bootloader could not be aborted." },
    { Failure::clearStatusRefused,      "0x223", "The bootloader's error state could not be cleared." },
    { Failure::unexpectedState,         "0x224", "The bootloader is in a state it cannot be brought back from." },
    { Failure::neverIdle,               "0x225", "The bootloader did not come back to its idle state: it kept its state through the few requests sent to bring it back, or for longer than 30 seconds. Unplug the ZQ-4, enter bootloader mode again and retry." },
    { Failure::layoutUnreadable,        "0x231", "The bootloader's flash layout could not be read." },
    { Failure::layoutMalformed,         "0x232", "The bootloader's flash layout is malformed or describes memory that reaches the end of the 32-bit address space (4 GB); nothing has been erased." },
    { Failure::layoutNotWritable,       "0x233", "The bootloader's flash layout has no writable memory." },
    { Failure::imageDoesNotFit,         "0x234", "The firmware does not fit the writable flash that the bootloader describes; nothing has been erased. The update log names the layout and the first address missing." },
    { Failure::transferSizeUnusable,    "0x235", "The bootloader's DFU functional descriptor gives a transfer size (wTransferSize) too small to carry the update's requests (below 5 bytes); nothing has been erased. The update log names the value." },
    { Failure::eraseFailed,             "0x300", "Erasing the flash failed. A ZQ-4 whose flash is read-protected fails here before anything is erased, and the update log says so: this updater does not remove read protection, because that erases the whole chip." },
    { Failure::eraseBusyTooLong,        "0x301", "The bootloader stayed busy erasing for longer than 30 seconds." },
    { Failure::blockFailed,             "0x400", "The bootloader reported a block as not written." },
    { Failure::blockBusyTooLong,        "0x401", "The bootloader stayed busy writing a block for longer than 30 seconds." },
    { Failure::setAddressFailed,        "0x410", "Setting the write address failed." },
    { Failure::setAddressBusyTooLong,   "0x411", "The bootloader stayed busy setting the write address for longer than 30 seconds." },
    { Failure::blockNotSent,            "0x420", "Sending a block to the bootloader failed." },
};

const std::size_t failureTableSize = sizeof (failureTable) / sizeof (failureTable[0]);

std::string failureText (Failure failure)
{
    for (std::size_t i = 0; i < failureTableSize; ++i)
        if (failureTable[i].failure == failure)
            return *failureTable[i].code == 0 ? std::string (UserTexts::cannotCommunicate)
                                              : UserTexts::guruMeditation (failureTable[i].code);

    return UserTexts::cannotCommunicate;
}
