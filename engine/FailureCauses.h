#pragma once

/** The record's words for why a call on the bus failed, for whoever reads the update log:
    the same libusb code means different things on different systems, and the final box keeps
    one text for all of them.
*/
namespace failureCauses
{
    /** The three calls that open the bootloader for an update. */
    enum class OpeningCall { open, claim, selectSetting };

    /** What a failed opening call means on this system and what to do about it; null when
        libusb's code (which the record names anyway) says all there is. */
    const char* ofOpening (OpeningCall call, int libusbError);

    /** After a request failed and the bus was listed once more: whether the bootloader left
        or stayed and refused (or did not answer) the request. */
    const char* ofFailedRequest (bool stillOnTheBus, int libusbError);
}
