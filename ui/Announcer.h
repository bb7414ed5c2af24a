#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** Where the panel sends what a screen reader should say as it happens: each new status line
    and the outcome in the final box. Called on the message thread.
*/
using Announcer = std::function<void (const juce::String& text)>;

/** Hears what is announced to screen readers, for a platform whose screen readers JUCE does
    not reach itself (Linux). Message thread only.
*/
struct AnnouncementListener
{
    virtual ~AnnouncementListener() = default;
    virtual void announced (const juce::String& text) = 0;
};

inline juce::ListenerList<AnnouncementListener>& announcementListeners()
{
    static juce::ListenerList<AnnouncementListener> listeners;
    return listeners;
}

/** JUCE's announcement to the platform's screen reader (UI Automation on Windows,
    NSAccessibility on macOS; JUCE has none on Linux), and to every announcement listener. */
inline void announceToScreenReader (const juce::String& text)
{
    juce::AccessibilityHandler::postAnnouncement (text, juce::AccessibilityHandler::AnnouncementPriority::medium);
    announcementListeners().call ([&text] (AnnouncementListener& listener) { listener.announced (text); });
}
