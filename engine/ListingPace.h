#pragma once

#include <atomic>
#include <limits>

/** When the engine's scan lists the bus. Where listing is cheap (Linux, where libusb follows
    the bus itself) it lists on every pass. Where the system reports devices arriving and
    leaving (Windows, through BusWatch), a listing is an enumeration of every USB device of the
    computer, so the engine lists on every pass only for a while after a reported change and
    otherwise now and then, in case a report was missed.

    Times are milliseconds on one steady clock. changeReported may come from any thread; the
    rest is called from the engine's thread.
*/
class ListingPace
{
public:
    /** How long after a reported change the bus is listed on every pass: long enough for the
        device to be ready for listing once the system has reported it. */
    static constexpr double busyAfterChange = 2000.0;

    /** How often the bus is listed while nothing is reported. */
    static constexpr double fallbackInterval = 2000.0;

    /** From now on changes are reported: list after them, and otherwise only now and then. */
    void followReports() noexcept                  { reportsFollowed = true; }

    void changeReported (double now) noexcept      { lastChange = now; }

    /** Whether the engine lists the bus on this pass; a true answer counts as a listing. */
    bool due (double now) noexcept
    {
        const bool listNow = ! reportsFollowed
                          || now - lastChange.load() < busyAfterChange
                          || now - lastListing >= fallbackInterval;

        if (listNow)
            lastListing = now;

        return listNow;
    }

private:
    static constexpr double longAgo = -std::numeric_limits<double>::infinity();

    std::atomic<bool> reportsFollowed { false };
    std::atomic<double> lastChange { longAgo };
    double lastListing = longAgo;
};
