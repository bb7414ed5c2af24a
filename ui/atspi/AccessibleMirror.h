#pragma once

#include <cstdint>
#include <string>
#include <vector>

/** What the accessibility bus may read of one element of the window: a copy made on the
    message thread from JUCE's accessibility tree and read on the bridge's own thread, so that
    a call from the bus never waits for the message thread.
*/
struct MirroredElement
{
    /** Which of ATK's interfaces the element offers besides its place on the screen. */
    enum class Kind { plain, window, button, bar, text };

    int id = 0;
    int parent = 0;        // 0: the application
    int window = 0;        // the window it lies in (itself for a window)
    Kind kind = Kind::plain;
    int role = 0;          // an AtkRole
    std::string name, description;
    std::uint64_t states = 0;              // bit n set: it has AtkStateType n
    int x = 0, y = 0, width = 0, height = 0;   // on the screen, in device pixels
    std::string text;      // a text's content; a bar's value as it reads
    double value = 0.0, minimum = 0.0, maximum = 1.0;
    std::vector<int> children;

    bool has (int state) const   { return (states >> state) & 1u; }
};

/** Every element of every window, parents before their children. */
struct MirroredTree
{
    std::vector<MirroredElement> elements;
    std::vector<int> windows;

    const MirroredElement* find (int id) const
    {
        for (auto& element : elements)
            if (element.id == id)
                return &element;

        return nullptr;
    }
};
