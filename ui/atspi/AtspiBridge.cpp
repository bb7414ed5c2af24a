/*
 * Carries JUCE's accessibility state to the bus thread and requests from the bus back to JUCE.
 * Nothing is read until the thread reports that accessibility is on; switchOn() then registers the
 * listeners, posts a first mirror and starts the timer. From there the timer, focus moves,
 * announcements and carried-out requests all go through send(), which compares a fresh mirror with
 * lastSent and posts it when it differs. lastSent also answers which window is active, so it has
 * to be refreshed before it is consulted.
 */
#include "AtspiBridge.h"

#include "BusThread.h"

#include <atk/atk.h>

#include <algorithm>

namespace
{
    // The bar's value and the button's state reach the bus at most this often; status lines,
    // announcements and focus moves at once.
    constexpr int refreshMilliseconds = 250;

    // Compares every field by hand. send() drops a mirror found equal, so a field left out here
    // could change without the bus hearing of it.
    bool same (const MirroredElement& a, const MirroredElement& b)
    {
        return a.id == b.id && a.parent == b.parent && a.window == b.window && a.kind == b.kind && a.role == b.role
            && a.name == b.name && a.description == b.description && a.states == b.states
            && a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height
            && a.text == b.text && a.value == b.value && a.minimum == b.minimum && a.maximum == b.maximum
            && a.children == b.children;
    }

    bool same (const MirroredTree& a, const MirroredTree& b)
    {
        // The sizes are compared before std::equal, which reads as many elements from b as a has.
        return a.windows == b.windows && a.elements.size() == b.elements.size()
            && std::equal (a.elements.begin(), a.elements.end(), b.elements.begin(),
                           [] (const MirroredElement& x, const MirroredElement& y) { return same (x, y); });
    }

    juce::String applicationName()
    {
        if (auto* application = juce::JUCEApplicationBase::getInstance())
            return application->getApplicationName();

        return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
    }
}

AtspiBridge::AtspiBridge()
    : alive (std::make_shared<std::atomic<bool>> (true))
{
    juce::WeakReference<AtspiBridge> self (this);
    BusThread::Callbacks callbacks;

    callbacks.switchedOn = [self, alive = alive]
    {
        // Runs on the bus thread, which can outlive the bridge. The flag keeps late calls from
        // queuing messages; the weak reference is resolved on the message thread, where the bridge
        // is destroyed.
        if (*alive)
            juce::MessageManager::callAsync ([self]
            {
                if (auto* bridge = self.get())
                    bridge->switchOn();
            });
    };

    callbacks.requests = [self, alive = alive] (int id, AtkTree::Request request)
    {
        if (*alive)
            juce::MessageManager::callAsync ([self, id, request]
            {
                if (auto* bridge = self.get())
                    bridge->carryOut (id, request);
            });
    };

    bus = std::make_unique<BusThread> (applicationName().toStdString(), std::move (callbacks));
}

AtspiBridge::~AtspiBridge()
{
    *alive = false;
    stopTimer();

    if (on)
    {
        juce::Desktop::getInstance().removeFocusChangeListener (this);
        announcementListeners().remove (this);
    }

    // Last, because this can wait for the thread; by now no timer or listener can post to it.
    bus.reset();
}

void AtspiBridge::switchOn()
{
    if (on)
        return;

    on = true;
    juce::Desktop::getInstance().addFocusChangeListener (this);
    announcementListeners().add (this);
    send();
    startTimer (refreshMilliseconds);
}

void AtspiBridge::send()
{
    auto tree = reader.read();

    if (same (tree, lastSent))
        return;

    // Copied before the move below, since lastSent is needed for the next comparison.
    lastSent = tree;
    bus->post (std::move (tree));
}

void AtspiBridge::carryOut (int id, AtkTree::Request request)
{
    // The id comes from an earlier mirror, so its component may be gone by now; the request is
    // then dropped.
    auto* handler = reader.find (id);

    if (handler == nullptr)
        return;

    if (request == AtkTree::Request::press)
        handler->getActions().invoke (juce::AccessibilityActionType::press);
    else
        handler->grabFocus();

    // Shows the result at once instead of at the next timer tick.
    send();
}

int AtspiBridge::announcingElement() const
{
    // What is announced comes from the window the user is in: the active one, else the first.
    for (auto id : lastSent.windows)
        if (auto* window = lastSent.find (id); window != nullptr && window->has (ATK_STATE_ACTIVE))
            return id;

    return lastSent.windows.empty() ? 0 : lastSent.windows.back();
}

void AtspiBridge::timerCallback()
{
    send();
}

void AtspiBridge::globalFocusChanged (juce::Component*)
{
    send();
}

void AtspiBridge::announced (const juce::String& text)
{
    // Posts the current windows first, so that the element named below is already in the mirror
    // when the announcement behind it in the queue is taken.
    send();

    // A box that says the text itself (its description) is read as it opens.
    const auto said = text.toStdString();
    const bool saidByWindow = std::any_of (lastSent.windows.begin(), lastSent.windows.end(), [&] (int id)
    {
        auto* window = lastSent.find (id);
        // Main windows (frames) don't count. An alert described as "Done" makes the announcement
        // "Done" go out without a notification; with only a frame open the notification is asked
        // for.
        return window != nullptr && window->role != ATK_ROLE_FRAME && window->description == said;
    });

    bus->announce (announcingElement(), said, ! saidByWindow);
}
