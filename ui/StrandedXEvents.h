#pragma once

#include <juce_events/juce_events.h>

/** Hands X events that Xlib has already read into its own queue to JUCE's X handler.

    JUCE's message loop on Linux sleeps in poll() on the X connection. A round trip made
    outside JUCE's X handler (showing a window does several) reads whatever events have
    arrived into Xlib's queue, where poll() no longer sees them: they wait for the next X event
    to come in. On a quiet desktop with the final box up none may come, and a close request
    that arrived while the box was being shown would never be handled. While this watch runs,
    such stranded events are handed on within a few tens of milliseconds. It does nothing on
    other platforms. Message thread only.
*/
class StrandedXEvents  : private juce::Timer
{
public:
    StrandedXEvents();
    ~StrandedXEvents() override;

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StrandedXEvents)
};
