/* Small X11 helper for the GUI tests.

     x-window-tool close WINDOW             sends WM_DELETE_WINDOW to the window itself, as a
                                            window manager does when the user clicks the close
                                            button
     x-window-tool close-through-wm WINDOW  asks the window manager to close it
                                            (_NET_CLOSE_WINDOW), as a taskbar or pager does
     x-window-tool hold-atoms               creates the window-manager protocol atoms, prints
                                            "ready" and stays connected until it is killed

   xdotool's windowclose destroys the window instead, which JUCE does not treat as a close
   request: the program would go on running without a window.

   JUCE looks the protocol atoms (WM_PROTOCOLS, WM_DELETE_WINDOW, ...) up when it connects and
   never creates them; if they do not exist yet it cannot recognise a close request at all. On
   a desktop the window manager has created them long before; on a bare X server nobody has,
   and the server forgets every atom whenever its last client disconnects. hold-atoms stands
   in for that session client.
*/
#include <X11/Xlib.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int sendClientMessage (Display* display, Window target, long mask,
                              Window window, const char* type, long data0, long data1)
{
    XEvent event;
    memset (&event, 0, sizeof (event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.format = 32;
    event.xclient.message_type = XInternAtom (display, type, False);
    event.xclient.data.l[0] = data0;
    event.xclient.data.l[1] = data1;

    Status sent = XSendEvent (display, target, False, mask, &event);
    XSync (display, False);
    return sent ? 0 : 1;
}

static void holdAtoms (Display* display)
{
    static const char* const names[] =
    {
        "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_TAKE_FOCUS", "_NET_WM_PING", "WM_STATE",
        "WM_CHANGE_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "_NET_WM_STATE_HIDDEN"
    };

    for (size_t i = 0; i < sizeof (names) / sizeof (names[0]); ++i)
        XInternAtom (display, names[i], False);

    XSync (display, False);
    printf ("ready\n");
    fflush (stdout);
}

int main (int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "";
    const int needsWindow = strcmp (command, "close") == 0 || strcmp (command, "close-through-wm") == 0;

    if (! (needsWindow ? argc == 3 : (argc == 2 && strcmp (command, "hold-atoms") == 0)))
    {
        fprintf (stderr, "usage: x-window-tool close|close-through-wm WINDOW\n"
                         "       x-window-tool hold-atoms\n");
        return 2;
    }

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "x-window-tool: cannot open the display\n");
        return 1;
    }

    int result;

    if (! needsWindow)
    {
        holdAtoms (display);

        for (;;)
            pause();
    }
    else
    {
        Window window = (Window) strtoul (argv[2], NULL, 0);

        if (strcmp (command, "close") == 0)
            result = sendClientMessage (display, window, NoEventMask, window, "WM_PROTOCOLS",
                                        (long) XInternAtom (display, "WM_DELETE_WINDOW", False), CurrentTime);
        else
            result = sendClientMessage (display, DefaultRootWindow (display),
                                        SubstructureRedirectMask | SubstructureNotifyMask,
                                        window, "_NET_CLOSE_WINDOW", CurrentTime, 2 /* from a pager */);
    }

    XCloseDisplay (display);
    return result;
}
