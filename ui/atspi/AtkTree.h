#pragma once

#include "AccessibleMirror.h"

#include <atk/atk.h>

#include <functional>
#include <map>
#include <string>

/** The ATK objects that atk-bridge serves on the accessibility bus: the application and one
    object per element of the mirror. A new mirror is compared with the last one and every
    difference is told to the bus as the event ATK has for it. Everything here runs on the
    bridge's GLib thread; what the bus asks of an element is answered from the mirror.
*/
class AtkTree
{
public:
    enum class Request { press, focus };

    /** What the bus asks to be done to an element; the receiver takes it to the message
        thread and never waits there. */
    using RequestSink = std::function<void (int id, Request request)>;

    AtkTree (std::string applicationName, RequestSink requests);
    ~AtkTree();

    /** The application object, the root that atk-bridge asks for. */
    AtkObject* root() const noexcept   { return application; }

    /** Takes the new mirror and tells the bus what changed. */
    void apply (MirroredTree newTree);

    /** Tells the bus what the element (0: the application) announces: as an announcement,
        and, for screen readers that know no announcements (Orca before version 45), also
        as a notification that shows the text, unless a window of its own brings it. */
    void announce (int id, const std::string& text, bool asNotification);

    //==============================================================================
    // For the ATK objects' own calls.
    const MirroredTree& mirror() const noexcept   { return tree; }
    AtkObject* object (int id) const;
    void ask (int id, Request request) const;

private:
    AtkObject* make (const MirroredElement& element);
    void updateChildren (AtkObject* parent, const std::vector<int>& before, const std::vector<int>& after);
    void updateElement (AtkObject* object, const MirroredElement* before, const MirroredElement& after);

    AtkObject* application = nullptr;
    MirroredTree tree;
    // The notification that shows the last announcement: a child of the application, after
    // its windows.
    MirroredElement notice;
    std::map<int, AtkObject*> objects;
    RequestSink requests;
};
