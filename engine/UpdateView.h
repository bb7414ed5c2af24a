#pragma once

#include <juce_core/juce_core.h>

/** What the person in front of the updater sees, as the update driver tells it. The panel
    shows it in the window; tests and benchmarks implement it to watch or to stand in for the
    user. Every call comes from the driver's thread.
*/
class UpdateView
{
public:
    virtual ~UpdateView() = default;

    /** The bus changed: the status line's text, and whether Update may be pressed now. */
    virtual void showDevice (const juce::String& statusText, bool updateAllowed) = 0;

    /** If Update has been pressed: shows the first phase's text, turns the button into its
        busy state and forgets the press, returning true. False when there was no press, or
        when the view could not show it (the press then stays pending). */
    virtual bool beginUpdate (const juce::String& phaseText) = 0;

    /** Forgets a press that came in while no update may start. */
    virtual void dropUpdateRequest() = 0;

    /** A new phase of the running update. */
    virtual void showPhase (const juce::String& phaseText) = 0;

    /** The final box; returns once the user has closed it or the driver's thread is stopping. */
    virtual void showOutcome (const juce::String& title, const juce::String& message) = 0;
};
