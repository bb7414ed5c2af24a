#pragma once

#include "BootloaderDriver.h"

#include <juce_core/juce_core.h>

#include <optional>

/** The record's words for why a call on the bus failed, for whoever reads the update log:
    the same libusb code means different things on different systems, and the final box keeps
    one text for all of them.
*/
namespace failureCauses
{
    /** The three calls that open the bootloader for an update. */
    enum class OpeningCall { open, claim, selectSetting };

    /** What a failed opening call means on this system and what to do about it, told by the
        driver the system has bound to the bootloader where it says (Windows); empty when
        libusb's code (which the record names anyway) says all there is. */
    juce::String ofOpening (OpeningCall call, int libusbError, const std::optional<BootloaderDriver>& driver);

    /** Where the bootloader was when the bus was listed once more after a failed request;
        unknown when that listing failed. */
    enum class Presence { gone, stillThere, unknown };

    /** After a request failed and the bus was listed once more: whether the bootloader left
        or stayed and refused (or did not answer) the request; a request cancelled because the
        program is closing needs no listing. */
    const char* ofFailedRequest (Presence presence, int libusbError);

    /** Why a first erase that the bootloader answers with errVENDOR fails: ST's bootloader
        refuses so while the flash is read-protected. */
    extern const char* const readProtected;
}
