#pragma once

#include "ListingPace.h"

#include <memory>

/** Tells a ListingPace when Windows reports a USB device arriving or leaving, so that the engine
    lists the bus when it may have changed rather than many times a second. libusb on Windows
    has no hot-plug support, and each of its listings enumerates every USB device of the
    computer.

    On Windows the reports arrive at a message-only window on a thread of its own; registering
    for them talks to the system's device service, which must not hold up the engine's
    construction on the message thread, so it happens on that thread too. Only once the
    registration has worked does the pace rely on reports. Elsewhere there is nothing to
    watch: the pace keeps listing on every pass.
*/
class BusWatch
{
public:
    explicit BusWatch (ListingPace& paceToTell);
    ~BusWatch();

private:
    struct Native;
    std::unique_ptr<Native> native;

    BusWatch (const BusWatch&) = delete;
    BusWatch& operator= (const BusWatch&) = delete;
};
