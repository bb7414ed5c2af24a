/*
 * Turns JUCE's accessibility handlers into a flat list of plain elements linked by ids. read()
 * walks the visible desktop windows and add() descends from each, appending a parent before its
 * children. Ids come from idFor(), which remembers components across reads, so the same component
 * keeps its id from one mirror to the next and find() can lead a request back to it.
 */
#include "TreeReader.h"

#include <atk/atk.h>

#include <algorithm>

namespace
{
    // The component is needed only to tell an alert window from other dialogs. Roles not listed
    // become ATK_ROLE_UNKNOWN, which kindOf() turns into a plain element.
    int atkRole (juce::AccessibilityRole role, const juce::Component& component)
    {
        using Role = juce::AccessibilityRole;

        switch (role)
        {
            case Role::window:        return ATK_ROLE_FRAME;
            // JUCE's alert windows are the program's message boxes.
            case Role::dialogWindow:  return dynamic_cast<const juce::AlertWindow*> (&component) != nullptr ? ATK_ROLE_ALERT : ATK_ROLE_DIALOG;
            case Role::group:         return ATK_ROLE_PANEL;
            case Role::image:         return ATK_ROLE_IMAGE;
            case Role::staticText:
            case Role::label:         return ATK_ROLE_LABEL;
            case Role::progressBar:   return ATK_ROLE_PROGRESS_BAR;
            case Role::button:        return ATK_ROLE_PUSH_BUTTON;
            default:                  return ATK_ROLE_UNKNOWN;
        }
    }

    // Works on the ATK role that atkRole() chose, so a role added there also needs a case here
    // unless plain is right for it.
    MirroredElement::Kind kindOf (int role)
    {
        switch (role)
        {
            case ATK_ROLE_FRAME:
            case ATK_ROLE_DIALOG:
            case ATK_ROLE_ALERT:         return MirroredElement::Kind::window;
            case ATK_ROLE_PUSH_BUTTON:   return MirroredElement::Kind::button;
            case ATK_ROLE_PROGRESS_BAR:  return MirroredElement::Kind::bar;
            case ATK_ROLE_LABEL:         return MirroredElement::Kind::text;
            default:                     return MirroredElement::Kind::plain;
        }
    }

    // The one is widened before the shift; a plain int would lose states numbered above 31.
    std::uint64_t bit (AtkStateType state)   { return std::uint64_t (1) << state; }

    std::string textOf (const juce::AccessibilityHandler& handler)
    {
        // The first source that exists wins: the value, then the full text, then the title.
        if (auto* value = handler.getValueInterface())
            return value->getCurrentValueAsString().toStdString();

        if (auto* text = handler.getTextInterface())
            return text->getText ({ 0, text->getTotalNumCharacters() }).toStdString();

        return handler.getTitle().toStdString();
    }
}

//==============================================================================
MirroredTree TreeReader::read()
{
    // The safe pointer turns null when its component is deleted. Clearing such entries at each
    // read keeps the list from growing with every window ever opened.
    known.erase (std::remove_if (known.begin(), known.end(), [] (const Known& k) { return k.component == nullptr; }),
                 known.end());

    MirroredTree tree;
    auto& desktop = juce::Desktop::getInstance();

    for (int i = 0; i < desktop.getNumComponents(); ++i)
    {
        auto* window = desktop.getComponent (i);

        if (window == nullptr || ! window->isVisible())
            continue;

        if (auto* handler = window->getAccessibilityHandler(); handler != nullptr && ! handler->isIgnored())
        {
            // The same id that add() gets for this component, so the window element names itself
            // as its window. Its parent is 0.
            const auto id = idFor (*window);
            tree.windows.push_back (id);
            add (tree, *handler, 0, id);
        }
    }

    return tree;
}

juce::AccessibilityHandler* TreeReader::find (int id) const
{
    // Entries may have died since the last read, hence the null check. The result can also be null
    // when the component has no handler.
    for (auto& k : known)
        if (k.id == id && k.component != nullptr)
            return k.component->getAccessibilityHandler();

    return nullptr;
}

int TreeReader::idFor (juce::Component& component)
{
    // A new component at the address of a deleted one does not match, because the old entry's
    // pointer is null by then.
    for (auto& k : known)
        if (k.component.getComponent() == &component)
            return k.id;

    // Ids start at 1, which leaves 0 free for the application, and are not used twice: after 1 and
    // 2, if 1 is deleted, the next component gets 3.
    known.push_back ({ &component, ++lastId });
    return lastId;
}

void TreeReader::add (MirroredTree& tree, juce::AccessibilityHandler& handler, int parent, int window)
{
    auto& component = handler.getComponent();

    MirroredElement element;
    element.id = idFor (component);
    element.parent = parent;
    element.window = window;
    element.role = atkRole (handler.getRole(), component);
    element.kind = kindOf (element.role);
    element.name = handler.getTitle().toStdString();
    element.description = handler.getDescription().toStdString();

    // Focusable and focused as the keyboard sees it (JUCE's own flags are about where a
    // screen reader's cursor may go, which is every element).
    if (component.isEnabled())                    element.states |= bit (ATK_STATE_ENABLED) | bit (ATK_STATE_SENSITIVE);
    if (component.getWantsKeyboardFocus())        element.states |= bit (ATK_STATE_FOCUSABLE);
    // False leaves child components out, so a window is not marked as focused when a button in it
    // has the focus.
    if (component.hasKeyboardFocus (false))       element.states |= bit (ATK_STATE_FOCUSED);
    if (component.isVisible())                    element.states |= bit (ATK_STATE_VISIBLE);
    if (component.isShowing())                    element.states |= bit (ATK_STATE_SHOWING);

    if (element.kind == MirroredElement::Kind::window)
    {
        if (auto* topLevel = dynamic_cast<juce::TopLevelWindow*> (&component); topLevel != nullptr && topLevel->isActiveWindow())
            element.states |= bit (ATK_STATE_ACTIVE);

        // False counts a component that is modal beneath another modal one as well.
        if (component.isCurrentlyModal (false))
            element.states |= bit (ATK_STATE_MODAL);
    }

    // JUCE works in scaled logical units; the mirror holds physical pixels, so at a scale of 2 on
    // a single display a width of 100 becomes 200.
    const auto onScreen = juce::Desktop::getInstance().getDisplays().logicalToPhysical (component.getScreenBounds());
    element.x = onScreen.getX();
    element.y = onScreen.getY();
    element.width = onScreen.getWidth();
    element.height = onScreen.getHeight();

    if (element.kind == MirroredElement::Kind::text)
        element.text = textOf (handler);

    if (element.kind == MirroredElement::Kind::bar)
    {
        if (auto* value = handler.getValueInterface())
        {
            element.text = value->getCurrentValueAsString().toStdString();
            const auto range = value->getRange();

            if (range.isValid())
            {
                element.minimum = range.getMinimumValue();
                element.maximum = range.getMaximumValue();
                // Kept inside the range: on a scale from 0 to 1, a current value of 1.2 is stored
                // as 1.
                element.value = juce::jlimit (element.minimum, element.maximum, value->getCurrentValue());
            }
            else
            {
                // A bar that shows its busy animation has no place on a scale.
                element.states |= bit (ATK_STATE_INDETERMINATE) | bit (ATK_STATE_BUSY);
            }
        }
    }

    // An index and not a reference, because the recursive calls append to the same vector and may
    // move its elements.
    const auto index = tree.elements.size();
    tree.elements.push_back (std::move (element));

    for (auto* child : handler.getChildren())
    {
        if (child == nullptr || child->isIgnored())
            continue;

        const auto childId = idFor (child->getComponent());
        // Noted before the descent, so children keep the order of the handlers. A window 1 holding
        // a label 2 and a button 3 gives the elements 1, 2, 3, with 2 and 3 as the children of 1.
        tree.elements[index].children.push_back (childId);
        add (tree, *child, tree.elements[index].id, window);
    }
}
