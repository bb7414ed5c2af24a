#pragma once

#include <Updater.h>

#include <juce_events/juce_events.h>

/** Copies the progress value that the update thread stores into a plain double that only
    the message thread writes. juce::ProgressBar reads the double it is bound to from its own
    timer without any synchronisation, so it must never be bound to the value the update
    thread writes.
*/
class ProgressMirror  : private juce::Timer
{
public:
    ProgressMirror (const ProgressValue& source, double& shownValue);
    ~ProgressMirror() override;

    /** Copies the current value at once (message thread). */
    void update();

private:
    void timerCallback() override;

    const ProgressValue& source;
    double& shown;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProgressMirror)
};
