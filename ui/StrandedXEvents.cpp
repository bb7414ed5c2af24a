// JUCE declares its X11 window system only for code that asks for the X headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1

#include "StrandedXEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

StrandedXEvents::StrandedXEvents()
{
    startTimer (40);
}

StrandedXEvents::~StrandedXEvents()
{
    stopTimer();
}

void StrandedXEvents::timerCallback()
{
   #if JUCE_LINUX || JUCE_BSD
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    auto* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

    if (display == nullptr)
        return;

    auto* x11 = juce::X11Symbols::getInstance();
    int stranded = 0;

    {
        juce::XWindowSystemUtilities::ScopedXLock xLock;
        stranded = x11->xEventsQueued (display, QueuedAlready);
    }

    // JUCE's handler for the connection drains Xlib's queue; poll() would only call it for
    // events still unread on the socket.
    if (stranded > 0)
        juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (x11->xConnectionNumber (display));
   #endif
}
