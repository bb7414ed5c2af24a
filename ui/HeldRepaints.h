#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/** Passes on the repaints that JUCE holds for a vertical blank that does not come.

    On Windows JUCE does not paint a component as soon as it asks to be repainted: the window
    collects the areas and only invalidates them when its display reports a vertical blank,
    which a thread of JUCE's waits for through DXGI (IDXGIOutput::WaitForVBlank). Where no
    vertical blank ever arrives (Wine answers that wait with a stub that fails, and a display
    may be asleep), the window would never be painted again after it first appeared: no busy
    animation, no progress, no new status text, although every timer runs.
    So while no vertical blank has come for a while, this hands the held repaints of every
    window of the program (the final box too) on itself, at the pace of the progress bar's
    timer, or more slowly where painting takes longer than that. Where vertical blanks arrive,
    as on Linux and a real Windows display, it does nothing. Message thread only.
*/
class HeldRepaints  : private juce::Timer
{
public:
    /** Watches the vertical blanks of the display that the given component is shown on; the
        component must outlive this. */
    explicit HeldRepaints (juce::Component& shownComponent);
    ~HeldRepaints() override;

private:
    void timerCallback() override;

    juce::uint32 lastVerticalBlank;
    juce::VBlankAttachment verticalBlanks;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HeldRepaints)
};
