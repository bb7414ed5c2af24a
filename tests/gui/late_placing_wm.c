/* Preloaded into openbox: after it has framed a new window and let go of the server, it stalls
   for half a second before it places the frame, as it can on a loaded machine. Openbox makes
   each frame at 0,0, so the window meanwhile stands in the top-left corner, and a program that
   reads its own place then reads 0,0. Openbox calls Xlib directly, so plain interposition
   suffices.
*/
#define _GNU_SOURCE
#include <X11/Xlib.h>

#include <dlfcn.h>
#include <unistd.h>

static int framedSinceLastGrab;

int XReparentWindow (Display* display, Window window, Window parent, int x, int y)
{
    static int (*real) (Display*, Window, Window, int, int);

    if (real == NULL)
        real = (int (*) (Display*, Window, Window, int, int)) dlsym (RTLD_NEXT, "XReparentWindow");

    framedSinceLastGrab = 1;
    return real (display, window, parent, x, y);
}

int XUngrabServer (Display* display)
{
    static int (*real) (Display*);

    if (real == NULL)
        real = (int (*) (Display*)) dlsym (RTLD_NEXT, "XUngrabServer");

    const int result = real (display);

    if (framedSinceLastGrab)
    {
        framedSinceLastGrab = 0;
        XFlush (display);
        usleep (500 * 1000);
    }

    return result;
}
