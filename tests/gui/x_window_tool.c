/* Small X11 helper for the GUI tests.

     x-window-tool close WINDOW             sends WM_DELETE_WINDOW to the window itself, as a
                                            window manager does when the user clicks the close
                                            button
     x-window-tool close-through-wm WINDOW  asks the window manager to close it
                                            (_NET_CLOSE_WINDOW), as a taskbar or pager does
     x-window-tool hold-atoms               creates the window-manager protocol atoms, prints
                                            "ready" and stays connected until it is killed
     x-window-tool watch WINDOW DIR NAME=WxH+X+Y[@MS]...
                                            looks at the named parts of the window every 20 ms;
                                            whenever one of them has changed, writes a picture of
                                            the whole window to DIR (00001.ppm, 00002.ppm ...) and
                                            prints its path and the names of the parts that
                                            changed, one line per picture; ends when the window
                                            leaves the screen. The first picture names them all.
                                            A part with @MS is reported at most every MS ms.

   xdotool's windowclose destroys the window instead, which JUCE does not treat as a close
   request: the program would go on running without a window.

   JUCE looks the protocol atoms (WM_PROTOCOLS, WM_DELETE_WINDOW, ...) up when it connects and
   never creates them; if they do not exist yet it cannot recognise a close request at all. On
   a desktop the window manager has created them long before; on a bare X server nobody has,
   and the server forgets every atom whenever its last client disconnects. hold-atoms stands
   in for that session client.

   watch lets a test follow what a window shows as it changes, however loaded the machine: one
   process looks, where a shell loop would start several programs for every look and miss
   what is shown for less time than that takes.
*/
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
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

//==============================================================================
typedef struct
{
    const char* name;
    int x, y, width, height;
    int intervalMs;
    char* last;
    size_t size;
    struct timespec reported;
} Part;

static int windowGone = 0;

/* A window that leaves the screen makes the next XGetImage fail (BadMatch once it is unmapped,
   BadWindow once it is destroyed); the default handler would end the program with a message. */
static int noteError (Display* display, XErrorEvent* error)
{
    (void) display;
    (void) error;
    windowGone = 1;
    return 0;
}

static XImage* grab (Display* display, Window window, int x, int y, int width, int height)
{
    XImage* image = XGetImage (display, window, x, y, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
    XSync (display, False);

    if (windowGone && image != NULL)
    {
        XDestroyImage (image);
        return NULL;
    }

    return image;
}

static int parsePart (const char* text, Part* part)
{
    const char* equals = strchr (text, '=');

    part->intervalMs = 0;
    const int fields = sscanf (equals == NULL ? "" : equals + 1, "%dx%d+%d+%d@%d",
                               &part->width, &part->height, &part->x, &part->y, &part->intervalMs);

    if (fields < 4 || part->width <= 0 || part->height <= 0 || part->intervalMs < 0)
        return 0;

    part->name = strndup (text, (size_t) (equals - text));
    part->last = NULL;
    part->size = 0;
    return 1;
}

static unsigned channel (unsigned long pixel, unsigned long mask)
{
    int shift = 0;

    while (mask != 0 && (mask & 1) == 0)
    {
        mask >>= 1;
        ++shift;
    }

    return mask == 0 ? 0 : (unsigned) (((pixel >> shift) & mask) * 255 / mask);
}

static int writePicture (XImage* image, const char* path)
{
    char partial[4096 + 8];
    snprintf (partial, sizeof (partial), "%s.part", path);
    FILE* file = fopen (partial, "wb");

    if (file == NULL)
        return 0;

    fprintf (file, "P6\n%d %d\n255\n", image->width, image->height);

    for (int y = 0; y < image->height; ++y)
    {
        for (int x = 0; x < image->width; ++x)
        {
            const unsigned long pixel = XGetPixel (image, x, y);
            fputc ((int) channel (pixel, image->red_mask), file);
            fputc ((int) channel (pixel, image->green_mask), file);
            fputc ((int) channel (pixel, image->blue_mask), file);
        }
    }

    return fclose (file) == 0 && rename (partial, path) == 0;
}

static long millisecondsBetween (struct timespec from, struct timespec to)
{
    return (to.tv_sec - from.tv_sec) * 1000 + (to.tv_nsec - from.tv_nsec) / 1000000;
}

static int watch (Display* display, Window window, const char* directory, Part* parts, int count)
{
    XSetErrorHandler (noteError);
    int pictures = 0;

    for (;;)
    {
        char changed[1024] = "";
        struct timespec now;
        clock_gettime (CLOCK_MONOTONIC, &now);

        for (int i = 0; i < count; ++i)
        {
            Part* part = &parts[i];
            XImage* image = grab (display, window, part->x, part->y, part->width, part->height);

            if (image == NULL)
                return 0;

            const size_t size = (size_t) image->bytes_per_line * (size_t) image->height;

            const int due = part->last == NULL || millisecondsBetween (part->reported, now) >= part->intervalMs;

            if (due && (part->last == NULL || size != part->size || memcmp (part->last, image->data, size) != 0))
            {
                part->reported = now;
                free (part->last);
                part->last = malloc (size);
                part->size = size;
                memcpy (part->last, image->data, size);
                strncat (changed, " ", sizeof (changed) - strlen (changed) - 1);
                strncat (changed, part->name, sizeof (changed) - strlen (changed) - 1);
            }

            XDestroyImage (image);
        }

        if (changed[0] != '\0')
        {
            XWindowAttributes attributes;

            if (! XGetWindowAttributes (display, window, &attributes))
                return 0;

            XImage* whole = grab (display, window, 0, 0, attributes.width, attributes.height);

            if (whole == NULL)
                return 0;

            char path[4096];
            snprintf (path, sizeof (path), "%s/%05d.ppm", directory, ++pictures);
            const int written = writePicture (whole, path);
            XDestroyImage (whole);

            if (! written)
            {
                fprintf (stderr, "x-window-tool: cannot write %s\n", path);
                return 1;
            }

            printf ("%s%s\n", path, changed);
            fflush (stdout);
        }

        usleep (20 * 1000);
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    const char* command = argc > 1 ? argv[1] : "";
    const int needsWindow = strcmp (command, "close") == 0 || strcmp (command, "close-through-wm") == 0;
    const int watching = strcmp (command, "watch") == 0;
    Part parts[8];
    int partCount = 0;

    if (watching)
        for (int i = 4; i < argc && partCount < 8; ++i)
            partCount += parsePart (argv[i], &parts[partCount]);

    if (watching ? (argc < 5 || partCount != argc - 4)
                 : ! (needsWindow ? argc == 3 : (argc == 2 && strcmp (command, "hold-atoms") == 0)))
    {
        fprintf (stderr, "usage: x-window-tool close|close-through-wm WINDOW\n"
                         "       x-window-tool hold-atoms\n"
                         "       x-window-tool watch WINDOW DIR NAME=WxH+X+Y... (at most 8)\n");
        return 2;
    }

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "x-window-tool: cannot open the display\n");
        return 1;
    }

    int result;

    if (watching)
    {
        result = watch (display, (Window) strtoul (argv[2], NULL, 0), argv[3], parts, partCount);
    }
    else if (! needsWindow)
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
