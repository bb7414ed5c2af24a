#include "AtkToolkit.h"

#include <juce_core/juce_core.h>

#include <map>
#include <string>

namespace
{
    AtkObject* currentRoot = nullptr;

    struct Hook
    {
        guint signal;
        gulong hook;
    };

    std::map<guint, Hook> hooks;
    guint lastListener = 0;

    AtkObject* root()   { return currentRoot; }

    const gchar* toolkitName()      { return "JUCE"; }
    const gchar* toolkitVersion()
    {
        static const std::string version = juce::SystemStats::getJUCEVersion().fromFirstOccurrenceOf (" v", false, false).toStdString();
        return version.c_str();
    }

    // atk-bridge names the signals it listens to as "Toolkit:Type:signal" (the toolkit part
    // is not looked at: the type and its signal say it all).
    guint addListener (GSignalEmissionHook listener, const gchar* eventType)
    {
        gchar** parts = g_strsplit (eventType, ":", 3);
        guint id = 0;

        if (g_strv_length (parts) == 3)
        {
            const auto type = g_type_from_name (parts[1]);

            if (type != 0)
            {
                // An interface's signals exist once its default table has been made.
                if (G_TYPE_IS_INTERFACE (type))
                    g_type_default_interface_ref (type);
                else
                    g_type_class_ref (type);

                if (const auto signal = g_signal_lookup (parts[2], type); signal != 0)
                {
                    id = ++lastListener;
                    hooks[id] = { signal, g_signal_add_emission_hook (signal, 0, listener, nullptr, nullptr) };
                }
            }
        }

        g_strfreev (parts);
        return id;
    }

    void removeListener (guint id)
    {
        if (auto found = hooks.find (id); found != hooks.end())
        {
            g_signal_remove_emission_hook (found->second.signal, found->second.hook);
            hooks.erase (found);
        }
    }
}

void AtkToolkit::install (AtkObject* rootToUse)
{
    currentRoot = rootToUse;

    // The types whose signals atk-bridge may ask for are registered before it asks.
    g_type_ensure (ATK_TYPE_OBJECT);
    g_type_ensure (ATK_TYPE_COMPONENT);
    g_type_ensure (ATK_TYPE_TEXT);
    g_type_ensure (ATK_TYPE_VALUE);
    g_type_ensure (ATK_TYPE_ACTION);
    g_type_ensure (ATK_TYPE_WINDOW);

    auto* util = ATK_UTIL_CLASS (g_type_class_ref (ATK_TYPE_UTIL));
    util->get_root = root;
    util->get_toolkit_name = toolkitName;
    util->get_toolkit_version = toolkitVersion;
    util->add_global_event_listener = addListener;
    util->remove_global_event_listener = removeListener;
}
