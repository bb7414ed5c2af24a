#pragma once

#include "AccessibleMirror.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

/** Reads JUCE's accessibility tree of the program's windows into a mirror, giving every
    component an id of its own for as long as it lives. Message thread only.
*/
class TreeReader
{
public:
    /** Every window on the desktop that screen readers may see, with what it holds. */
    MirroredTree read();

    /** The element that was given this id, if its component still exists. */
    juce::AccessibilityHandler* find (int id) const;

private:
    void add (MirroredTree& tree, juce::AccessibilityHandler& handler, int parent, int window);
    int idFor (juce::Component& component);

    struct Known
    {
        juce::Component::SafePointer<juce::Component> component;
        int id;
    };

    std::vector<Known> known;
    int lastId = 0;
};
