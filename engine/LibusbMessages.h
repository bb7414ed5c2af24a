#pragma once

#include <libusb.h>

class Updater;

/** Carries libusb's error messages for one context into the record of the update, in order
    with the engine's own lines. libusb prints them on stderr, which a program started from
    a desktop or the Start menu does not have; on Windows they name the driver and Windows'
    own error, which no box shows.

    Only errors are recorded, the level the engine keeps libusb at; anything more talkative
    (LIBUSB_DEBUG set by a developer) stays on stderr alone.
*/
class LibusbMessages
{
public:
    /** From now on the context's errors go to the updater's record (when one is kept). */
    LibusbMessages (libusb_context* context, Updater& recipient);

    /** Stops the routing; to be ended before the context is. */
    ~LibusbMessages();

private:
    static void LIBUSB_CALL receive (libusb_context* context, enum libusb_log_level level, const char* text);

    libusb_context* const context;
    Updater& recipient;

    LibusbMessages (const LibusbMessages&) = delete;
    LibusbMessages& operator= (const LibusbMessages&) = delete;
};
