#pragma once

#include "AtkTree.h"
#include "TreeReader.h"

#include <Announcer.h>

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

class BusThread;

/** Makes the program's windows readable by Linux screen readers (Orca and any other tool on
    AT-SPI 2), which JUCE does not reach on Linux.

    It keeps a mirror of JUCE's accessibility tree for the bridge's own thread, which serves it
    on the accessibility bus: at once after an announcement or a move of the keyboard focus,
    and a few times a second for the rest (the bar's value, the button's state, a new window).
    What the bus asks to be done (press a button, take the focus) comes back here as a message
    and is carried out through JUCE's accessibility actions. It does nothing at all until a
    screen reader has switched accessibility on. Message thread only.
*/
class AtspiBridge  : private juce::Timer,
                     private juce::FocusChangeListener,
                     private AnnouncementListener
{
public:
    AtspiBridge();
    ~AtspiBridge() override;

private:
    void switchOn();
    void send();
    void carryOut (int id, AtkTree::Request request);
    int announcingElement() const;

    void timerCallback() override;
    void globalFocusChanged (juce::Component* focused) override;
    void announced (const juce::String& text) override;

    TreeReader reader;
    MirroredTree lastSent;
    bool on = false;
    std::shared_ptr<std::atomic<bool>> alive;
    std::unique_ptr<BusThread> bus;

    JUCE_DECLARE_WEAK_REFERENCEABLE (AtspiBridge)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AtspiBridge)
};
