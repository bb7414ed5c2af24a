#include "TarvexApplication.h"

#if JUCE_LINUX || JUCE_BSD

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{
    /** JUCE takes a missing X display for granted and crashes deep inside its window code, so
        the program opens the display once itself before JUCE starts, and explains the problem
        to whoever started it from a terminal or a service.
    */
    bool canOpenDisplay (const char* programPath)
    {
        if (auto* display = XOpenDisplay (nullptr))
        {
            XCloseDisplay (display);
            return true;
        }

        const char* slash = std::strrchr (programPath, '/');
        const char* programName = slash != nullptr ? slash + 1 : programPath;
        const char* displayName = std::getenv ("DISPLAY");

        if (displayName == nullptr || *displayName == 0)
            std::fprintf (stderr, "%s: no display to show the window on (DISPLAY is not set). "
                                  "Start the updater from a desktop session.\n", programName);
        else
            std::fprintf (stderr, "%s: cannot open the display \"%s\" to show the window on. "
                                  "Start the updater from a desktop session, or check DISPLAY "
                                  "and your access to that X server.\n", programName, displayName);

        return false;
    }
}

JUCE_CREATE_APPLICATION_DEFINE (TarvexApplication)

// What START_JUCE_APPLICATION expands to on this platform, with the display check first.
extern "C" int main (int argc, char* argv[])
{
    if (! canOpenDisplay (argc > 0 ? argv[0] : "zq4-updater"))
        return EXIT_FAILURE;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}

#else

START_JUCE_APPLICATION (TarvexApplication)

#endif
