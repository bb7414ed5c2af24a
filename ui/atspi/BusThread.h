#pragma once

#include "AtkTree.h"

#include <functional>
#include <memory>
#include <string>

/** The bridge's own thread, with the GLib main loop on which the ATK objects live and
    atk-bridge serves them on the accessibility bus.

    It looks for the accessibility bus on the session bus without starting it, and stays idle
    until a screen reader (or any other assistive tool) switches accessibility on there
    (org.a11y.Status); only then does it load the ATK bridge. Without an accessibility bus it
    never does anything more, and prints nothing. A bus that goes away leaves it idle.
*/
class BusThread
{
public:
    struct Callbacks
    {
        /** Accessibility has been switched on: the mirror is wanted from now on. */
        std::function<void()> switchedOn;

        /** What the bus asks to be done to an element. */
        AtkTree::RequestSink requests;
    };

    /** Starts the thread. The callbacks are called on it; they must only hand work on. */
    BusThread (std::string applicationName, Callbacks callbacks);

    /** Stops the thread, waiting a moment for it; one that is stuck in a call to a bus that
        does not answer is left to end with the process. */
    ~BusThread();

    /** Hands a new mirror to the thread (from any thread); mirrors are applied in order. */
    void post (MirroredTree tree);

    /** Hands an announcement to the thread, in order with the mirrors (AtkTree::announce). */
    void announce (int id, std::string text, bool asNotification);

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
