#pragma once

// Running JUCE's message loop from a test or a bench until the window reaches a state.
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace messageloop
{
    /** Runs the message loop until the condition holds; false if it did not within the time. */
    inline bool pumpUntil (const std::function<bool()>& condition, int timeoutMilliseconds = 5000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMilliseconds;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > end)
                return false;

            juce::MessageManager::getInstance()->runDispatchLoopUntil (5);
        }

        return true;
    }

    inline void pumpFor (int milliseconds)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
    }

    /** The message box on the desktop, if one is up. */
    inline juce::AlertWindow* findAlertWindow()
    {
        auto& desktop = juce::Desktop::getInstance();

        for (int i = 0; i < desktop.getNumComponents(); ++i)
            if (auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i)))
                return alert;

        return nullptr;
    }
}
