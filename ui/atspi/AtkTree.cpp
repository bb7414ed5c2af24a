#include "AtkTree.h"

#include <algorithm>
#include <cstring>

// The GObject types behind the objects. An element holds only its tree and its id: everything
// it answers comes from the tree's current mirror, so an object whose element has gone
// answers as a defunct one.
G_BEGIN_DECLS

typedef struct { AtkObject parent; AtkTree* tree; int id; } Zq4Element;
typedef struct { AtkObjectClass parent; } Zq4ElementClass;
typedef struct { Zq4Element parent; } Zq4Window;
typedef struct { Zq4ElementClass parent; } Zq4WindowClass;
typedef struct { Zq4Element parent; } Zq4Button;
typedef struct { Zq4ElementClass parent; } Zq4ButtonClass;
typedef struct { Zq4Element parent; } Zq4Bar;
typedef struct { Zq4ElementClass parent; } Zq4BarClass;
typedef struct { Zq4Element parent; } Zq4Text;
typedef struct { Zq4ElementClass parent; } Zq4TextClass;
typedef struct { AtkObject parent; AtkTree* tree; } Zq4Application;
typedef struct { AtkObjectClass parent; } Zq4ApplicationClass;

G_END_DECLS

namespace
{
    const MirroredElement* elementOf (gpointer object)
    {
        auto* self = reinterpret_cast<Zq4Element*> (object);
        return self->tree != nullptr ? self->tree->mirror().find (self->id) : nullptr;
    }

    AtkObject* reffed (AtkObject* object)
    {
        return object != nullptr ? ATK_OBJECT (g_object_ref (object)) : nullptr;
    }

    //==============================================================================
    gint elementChildCount (AtkObject* object)
    {
        auto* element = elementOf (object);
        return element != nullptr ? (gint) element->children.size() : 0;
    }

    AtkObject* elementChild (AtkObject* object, gint index)
    {
        auto* element = elementOf (object);

        if (element == nullptr || index < 0 || (size_t) index >= element->children.size())
            return nullptr;

        return reffed (reinterpret_cast<Zq4Element*> (object)->tree->object (element->children[(size_t) index]));
    }

    gint indexAmong (const std::vector<int>& ids, int id)
    {
        auto at = std::find (ids.begin(), ids.end(), id);
        return at != ids.end() ? (gint) (at - ids.begin()) : -1;
    }

    gint elementIndexInParent (AtkObject* object)
    {
        auto* self = reinterpret_cast<Zq4Element*> (object);
        auto* element = elementOf (object);

        if (element == nullptr)
            return -1;

        if (element->parent == 0)
            return indexAmong (self->tree->mirror().windows, element->id);

        auto* parent = self->tree->mirror().find (element->parent);
        return parent != nullptr ? indexAmong (parent->children, element->id) : -1;
    }

    AtkStateSet* elementStates (AtkObject* object)
    {
        auto* set = atk_state_set_new();

        if (auto* element = elementOf (object))
        {
            for (int state = ATK_STATE_INVALID + 1; state < ATK_STATE_LAST_DEFINED && state < 64; ++state)
                if (element->has (state))
                    atk_state_set_add_state (set, (AtkStateType) state);
        }
        else
        {
            atk_state_set_add_state (set, ATK_STATE_DEFUNCT);
        }

        return set;
    }

    //============================================================================== AtkComponent
    void elementExtents (AtkComponent* component, gint* x, gint* y, gint* width, gint* height, AtkCoordType coordinates)
    {
        *x = *y = *width = *height = 0;
        auto* element = elementOf (component);

        if (element == nullptr)
            return;

        int originX = 0, originY = 0;
        const auto& mirror = reinterpret_cast<Zq4Element*> (component)->tree->mirror();
        const auto* origin = coordinates == ATK_XY_WINDOW ? mirror.find (element->window)
                           : coordinates == ATK_XY_PARENT ? mirror.find (element->parent)
                           : nullptr;

        if (origin != nullptr)
        {
            originX = origin->x;
            originY = origin->y;
        }

        *x = element->x - originX;
        *y = element->y - originY;
        *width = element->width;
        *height = element->height;
    }

    AtkLayer elementLayer (AtkComponent* component)
    {
        auto* element = elementOf (component);
        return element != nullptr && element->kind == MirroredElement::Kind::window ? ATK_LAYER_WINDOW : ATK_LAYER_WIDGET;
    }

    gboolean elementGrabFocus (AtkComponent* component)
    {
        auto* self = reinterpret_cast<Zq4Element*> (component);

        if (elementOf (component) == nullptr || ! elementOf (component)->has (ATK_STATE_FOCUSABLE))
            return FALSE;

        self->tree->ask (self->id, AtkTree::Request::focus);
        return TRUE;
    }

    void initComponent (AtkComponentIface* iface)
    {
        iface->get_extents = elementExtents;
        iface->get_layer = elementLayer;
        iface->grab_focus = elementGrabFocus;
    }

    //============================================================================== AtkAction
    const char pressName[] = "click";

    gint buttonActionCount (AtkAction*)   { return 1; }

    gboolean buttonDoAction (AtkAction* action, gint index)
    {
        auto* self = reinterpret_cast<Zq4Element*> (action);
        auto* element = elementOf (action);

        if (index != 0 || element == nullptr || ! element->has (ATK_STATE_ENABLED))
            return FALSE;

        self->tree->ask (self->id, AtkTree::Request::press);
        return TRUE;
    }

    const gchar* buttonActionName (AtkAction*, gint index)          { return index == 0 ? pressName : nullptr; }
    const gchar* buttonActionDescription (AtkAction*, gint index)   { return index == 0 ? "Presses the button" : nullptr; }

    void initAction (AtkActionIface* iface)
    {
        iface->do_action = buttonDoAction;
        iface->get_n_actions = buttonActionCount;
        iface->get_name = buttonActionName;
        iface->get_localized_name = buttonActionName;
        iface->get_description = buttonActionDescription;
    }

    //============================================================================== AtkValue
    void setDouble (GValue* value, double number)
    {
        g_value_init (value, G_TYPE_DOUBLE);
        g_value_set_double (value, number);
    }

    void barCurrent (AtkValue* value, GValue* out)   { auto* e = elementOf (value); setDouble (out, e != nullptr ? e->value : 0.0); }
    void barMinimum (AtkValue* value, GValue* out)   { auto* e = elementOf (value); setDouble (out, e != nullptr ? e->minimum : 0.0); }
    void barMaximum (AtkValue* value, GValue* out)   { auto* e = elementOf (value); setDouble (out, e != nullptr ? e->maximum : 1.0); }
    void barIncrement (AtkValue*, GValue* out)       { setDouble (out, 0.0); }

    // No text beside the number: atk-bridge (2.46) does not free the text it is given here.
    // A busy bar says so by its states instead.
    void barValueAndText (AtkValue* value, gdouble* number, gchar** text)
    {
        auto* element = elementOf (value);
        *number = element != nullptr ? element->value : 0.0;

        if (text != nullptr)
            *text = nullptr;
    }

    AtkRange* barRange (AtkValue* value)
    {
        auto* element = elementOf (value);
        return element != nullptr ? atk_range_new (element->minimum, element->maximum, nullptr) : nullptr;
    }

    void initValue (AtkValueIface* iface)
    {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        iface->get_current_value = barCurrent;
        iface->get_minimum_value = barMinimum;
        iface->get_maximum_value = barMaximum;
        iface->get_minimum_increment = barIncrement;
        G_GNUC_END_IGNORE_DEPRECATIONS
        iface->get_value_and_text = barValueAndText;
        iface->get_range = barRange;
    }

    //============================================================================== AtkText
    // Offsets count characters, as ATK does, not bytes.
    const std::string& contentOf (gpointer text)
    {
        static const std::string none;
        auto* element = elementOf (text);
        return element != nullptr ? element->text : none;
    }

    gint characterCount (const std::string& content)   { return (gint) g_utf8_strlen (content.c_str(), -1); }

    gchar* slice (const std::string& content, gint start, gint end)
    {
        const auto count = characterCount (content);

        if (end < 0 || end > count)
            end = count;

        start = std::clamp (start, 0, end);
        auto* from = g_utf8_offset_to_pointer (content.c_str(), start);
        auto* to = g_utf8_offset_to_pointer (content.c_str(), end);
        return g_strndup (from, (gsize) (to - from));
    }

    gchar* textGet (AtkText* text, gint start, gint end)   { return slice (contentOf (text), start, end); }
    gint textCount (AtkText* text)                         { return characterCount (contentOf (text)); }
    gint textCaret (AtkText*)                              { return 0; }

    gunichar textCharacter (AtkText* text, gint offset)
    {
        const auto& content = contentOf (text);

        if (offset < 0 || offset >= characterCount (content))
            return 0;

        return g_utf8_get_char (g_utf8_offset_to_pointer (content.c_str(), offset));
    }

    // The status line is one line of a few words: a character is itself, and every larger
    // unit is the whole line.
    gchar* textString (AtkText* text, gint offset, AtkTextGranularity granularity, gint* start, gint* end)
    {
        const auto& content = contentOf (text);
        const auto count = characterCount (content);

        if (granularity == ATK_TEXT_GRANULARITY_CHAR && offset >= 0 && offset < count)
        {
            *start = offset;
            *end = offset + 1;
        }
        else
        {
            *start = 0;
            *end = count;
        }

        return slice (content, *start, *end);
    }

    gchar* textAtOffset (AtkText* text, gint offset, AtkTextBoundary boundary, gint* start, gint* end)
    {
        return textString (text, offset, boundary == ATK_TEXT_BOUNDARY_CHAR ? ATK_TEXT_GRANULARITY_CHAR
                                                                            : ATK_TEXT_GRANULARITY_LINE, start, end);
    }

    void initText (AtkTextIface* iface)
    {
        iface->get_text = textGet;
        iface->get_character_count = textCount;
        iface->get_caret_offset = textCaret;
        iface->get_character_at_offset = textCharacter;
        iface->get_string_at_offset = textString;
        iface->get_text_at_offset = textAtOffset;
    }

    void initWindow (AtkWindowIface*) {}

    //============================================================================== application
    gint applicationChildCount (AtkObject* object)
    {
        auto* tree = reinterpret_cast<Zq4Application*> (object)->tree;
        return tree != nullptr ? (gint) tree->mirror().windows.size() : 0;
    }

    AtkObject* applicationChild (AtkObject* object, gint index)
    {
        auto* tree = reinterpret_cast<Zq4Application*> (object)->tree;

        if (tree == nullptr || index < 0 || (size_t) index >= tree->mirror().windows.size())
            return nullptr;

        return reffed (tree->object (tree->mirror().windows[(size_t) index]));
    }
}

G_BEGIN_DECLS

G_DEFINE_TYPE_WITH_CODE (Zq4Element, zq4_element, ATK_TYPE_OBJECT,
                         G_IMPLEMENT_INTERFACE (ATK_TYPE_COMPONENT, initComponent))
G_DEFINE_TYPE_WITH_CODE (Zq4Window, zq4_window, zq4_element_get_type(),
                         G_IMPLEMENT_INTERFACE (ATK_TYPE_WINDOW, initWindow))
G_DEFINE_TYPE_WITH_CODE (Zq4Button, zq4_button, zq4_element_get_type(),
                         G_IMPLEMENT_INTERFACE (ATK_TYPE_ACTION, initAction))
G_DEFINE_TYPE_WITH_CODE (Zq4Bar, zq4_bar, zq4_element_get_type(),
                         G_IMPLEMENT_INTERFACE (ATK_TYPE_VALUE, initValue))
G_DEFINE_TYPE_WITH_CODE (Zq4Text, zq4_text, zq4_element_get_type(),
                         G_IMPLEMENT_INTERFACE (ATK_TYPE_TEXT, initText))
G_DEFINE_TYPE (Zq4Application, zq4_application, ATK_TYPE_OBJECT)

static void zq4_element_init (Zq4Element*) {}
static void zq4_window_init (Zq4Window*) {}
static void zq4_button_init (Zq4Button*) {}
static void zq4_bar_init (Zq4Bar*) {}
static void zq4_text_init (Zq4Text*) {}
static void zq4_application_init (Zq4Application*) {}

static void zq4_element_class_init (Zq4ElementClass* klass)
{
    auto* objectClass = ATK_OBJECT_CLASS (klass);
    objectClass->get_n_children = elementChildCount;
    objectClass->ref_child = elementChild;
    objectClass->get_index_in_parent = elementIndexInParent;
    objectClass->ref_state_set = elementStates;
}

static void zq4_window_class_init (Zq4WindowClass*) {}
static void zq4_button_class_init (Zq4ButtonClass*) {}
static void zq4_bar_class_init (Zq4BarClass*) {}
static void zq4_text_class_init (Zq4TextClass*) {}

static void zq4_application_class_init (Zq4ApplicationClass* klass)
{
    auto* objectClass = ATK_OBJECT_CLASS (klass);
    objectClass->get_n_children = applicationChildCount;
    objectClass->ref_child = applicationChild;
}

G_END_DECLS

//==============================================================================
namespace
{
    GType typeFor (MirroredElement::Kind kind)
    {
        switch (kind)
        {
            case MirroredElement::Kind::window:  return zq4_window_get_type();
            case MirroredElement::Kind::button:  return zq4_button_get_type();
            case MirroredElement::Kind::bar:     return zq4_bar_get_type();
            case MirroredElement::Kind::text:    return zq4_text_get_type();
            case MirroredElement::Kind::plain:   break;
        }

        return zq4_element_get_type();
    }

    void emitValueChange (AtkObject* object, double before, double after)
    {
        AtkPropertyValues values {};
        values.property_name = "accessible-value";
        setDouble (&values.old_value, before);
        setDouble (&values.new_value, after);
        g_signal_emit_by_name (object, "property-change::accessible-value", &values, nullptr);
        g_value_unset (&values.old_value);
        g_value_unset (&values.new_value);
    }
}

AtkTree::AtkTree (std::string applicationName, RequestSink requestsToUse)
    : requests (std::move (requestsToUse))
{
    application = ATK_OBJECT (g_object_new (zq4_application_get_type(), nullptr));
    reinterpret_cast<Zq4Application*> (application)->tree = this;
    atk_object_set_role (application, ATK_ROLE_APPLICATION);
    atk_object_set_name (application, applicationName.c_str());

    notice.id = -1;
    notice.window = notice.id;
    notice.role = ATK_ROLE_NOTIFICATION;
}

AtkTree::~AtkTree()
{
    for (auto& [id, object] : objects)
    {
        reinterpret_cast<Zq4Element*> (object)->tree = nullptr;
        g_object_unref (object);
    }

    reinterpret_cast<Zq4Application*> (application)->tree = nullptr;
    g_object_unref (application);
}

AtkObject* AtkTree::object (int id) const
{
    auto found = objects.find (id);
    return found != objects.end() ? found->second : nullptr;
}

void AtkTree::ask (int id, Request request) const
{
    if (requests)
        requests (id, request);
}

AtkObject* AtkTree::make (const MirroredElement& element)
{
    auto* made = ATK_OBJECT (g_object_new (typeFor (element.kind), nullptr));
    auto* self = reinterpret_cast<Zq4Element*> (made);
    self->tree = this;
    self->id = element.id;
    atk_object_set_role (made, (AtkRole) element.role);
    atk_object_set_name (made, element.name.c_str());
    atk_object_set_description (made, element.description.c_str());
    objects[element.id] = made;
    return made;
}

void AtkTree::apply (MirroredTree newTree)
{
    auto oldTree = std::move (tree);
    tree = std::move (newTree);
    tree.elements.push_back (notice);
    tree.windows.push_back (notice.id);

    std::vector<AtkObject*> madeWindows;

    for (auto& element : tree.elements)
        if (object (element.id) == nullptr)
        {
            auto* made = make (element);

            if (element.kind == MirroredElement::Kind::window && element.parent == 0)
                madeWindows.push_back (made);
        }

    // Parents first, so that a new element is in its place before anything is said of it.
    for (auto& element : tree.elements)
        atk_object_set_parent (object (element.id), element.parent == 0 ? application : object (element.parent));

    for (auto& element : tree.elements)
    {
        auto* before = oldTree.find (element.id);
        updateChildren (object (element.id), before != nullptr ? before->children : std::vector<int>(), element.children);
    }

    updateChildren (application, oldTree.windows, tree.windows);

    for (auto* window : madeWindows)
        g_signal_emit_by_name (window, "create");

    for (auto& element : tree.elements)
        updateElement (object (element.id), oldTree.find (element.id), element);

    // What has gone: told as defunct, then let go of (the bus may still hold a reference).
    for (auto& element : oldTree.elements)
    {
        if (tree.find (element.id) != nullptr)
            continue;

        auto* gone = object (element.id);

        if (element.kind == MirroredElement::Kind::window && element.parent == 0)
            g_signal_emit_by_name (gone, "destroy");

        atk_object_notify_state_change (gone, ATK_STATE_DEFUNCT, TRUE);
        reinterpret_cast<Zq4Element*> (gone)->tree = nullptr;
        objects.erase (element.id);
        g_object_unref (gone);
    }
}

void AtkTree::updateChildren (AtkObject* parent, const std::vector<int>& before, const std::vector<int>& after)
{
    for (size_t i = before.size(); i-- > 0;)
        if (std::find (after.begin(), after.end(), before[i]) == after.end())
            g_signal_emit_by_name (parent, "children-changed::remove", (guint) i, object (before[i]), nullptr);

    for (size_t i = 0; i < after.size(); ++i)
        if (std::find (before.begin(), before.end(), after[i]) == before.end())
            g_signal_emit_by_name (parent, "children-changed::add", (guint) i, object (after[i]), nullptr);
}

void AtkTree::updateElement (AtkObject* target, const MirroredElement* before, const MirroredElement& after)
{
    // ATK tells of a new name or description itself, when it differs.
    if (before != nullptr && before->name != after.name)
        atk_object_set_name (target, after.name.c_str());

    if (before != nullptr && before->description != after.description)
        atk_object_set_description (target, after.description.c_str());

    const auto statesBefore = before != nullptr ? before->states : 0;

    for (int state = ATK_STATE_INVALID + 1; state < ATK_STATE_LAST_DEFINED && state < 64; ++state)
    {
        const bool had = (statesBefore >> state) & 1u, has = after.has (state);

        if (had == has)
            continue;

        atk_object_notify_state_change (target, (AtkStateType) state, has);

        if (state == ATK_STATE_ACTIVE && after.kind == MirroredElement::Kind::window)
            g_signal_emit_by_name (target, has ? "activate" : "deactivate");
    }

    if (before == nullptr)
        return;

    if (before->x != after.x || before->y != after.y || before->width != after.width || before->height != after.height)
    {
        AtkRectangle bounds { after.x, after.y, after.width, after.height };
        g_signal_emit_by_name (target, "bounds-changed", &bounds);
    }

    if (after.kind == MirroredElement::Kind::text && before->text != after.text)
    {
        if (! before->text.empty())
            g_signal_emit_by_name (target, "text-remove", 0, characterCount (before->text), before->text.c_str());

        if (! after.text.empty())
            g_signal_emit_by_name (target, "text-insert", 0, characterCount (after.text), after.text.c_str());
    }

    if (after.kind == MirroredElement::Kind::bar && (before->value != after.value || before->text != after.text))
        emitValueChange (target, before->value, after.value);
}

void AtkTree::announce (int id, const std::string& text, bool asNotification)
{
    auto* source = id == 0 ? application : object (id);

    if (source != nullptr)
        g_signal_emit_by_name (source, "announcement", text.c_str());

    auto* shown = object (notice.id);

    if (! asNotification || shown == nullptr)
        return;

    // Screen readers speak a notification as it starts showing: one still showing the last
    // text is hidden first.
    const auto before = notice;
    notice.name = text;
    notice.states = std::uint64_t (1) << ATK_STATE_SHOWING | std::uint64_t (1) << ATK_STATE_VISIBLE;

    if (before.has (ATK_STATE_SHOWING))
    {
        auto hidden = before;
        hidden.states = 0;
        tree.elements.back() = hidden;
        atk_object_notify_state_change (shown, ATK_STATE_SHOWING, FALSE);
        atk_object_notify_state_change (shown, ATK_STATE_VISIBLE, FALSE);
    }

    tree.elements.back() = notice;
    updateElement (shown, &before, notice);

    if (before.has (ATK_STATE_SHOWING))
    {
        atk_object_notify_state_change (shown, ATK_STATE_VISIBLE, TRUE);
        atk_object_notify_state_change (shown, ATK_STATE_SHOWING, TRUE);
    }
}
