/* Times how long a program takes from its start until its window is shown: mapped, and
   drawn into for the first time.

     zq4-window-timer RUNS TITLE -- COMMAND [ARGS...]

   Each run starts COMMAND, watches the X server for the mapping of a window titled TITLE and
   for the first drawing into it (the Damage extension: the window has no background, so only
   the program's own painting damages it), then ends the program with SIGTERM and waits for
   it. Prints one "startup_run N MAPPED DRAWN" line per run, then the medians, the minimum and
   the maximum of the drawn times. Run it inside an X server without a window manager: the
   program's window is then a child of the root window, whose creation and mapping the timer
   sees directly.
*/
#define _POSIX_C_SOURCE 200809L

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xdamage.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now (void)
{
    struct timespec t;
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec + (double) t.tv_nsec / 1e9;
}

/* A window may be gone by the time its name is asked for. */
static int ignoreErrors (Display* display, XErrorEvent* error)
{
    (void) display;
    (void) error;
    return 0;
}

/* JUCE writes WM_NAME as UTF8_STRING, which XFetchName does not read. */
static int hasTitle (Display* display, Window window, const char* title)
{
    Atom type;
    int format;
    unsigned long length, remaining;
    unsigned char* name = NULL;

    if (XGetWindowProperty (display, window, XA_WM_NAME, 0, 1024, False, AnyPropertyType,
                            &type, &format, &length, &remaining, &name) != Success || name == NULL)
        return 0;

    const int matches = format == 8 && length == strlen (title) && memcmp (name, title, length) == 0;
    XFree (name);
    return matches;
}

typedef struct
{
    double mapped, drawn;
} Shown;

/* Waits until the titled window is mapped and drawn into; both -1 on timeout or when the
   program ended first. */
static Shown waitForWindow (Display* display, int damageEventBase, const char* title, pid_t child, double started)
{
    const int fd = ConnectionNumber (display);
    Shown shown = { -1, -1 };

    while (now() - started < 30.0)
    {
        while (XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);

            if (event.type == CreateNotify)
                XDamageCreate (display, event.xcreatewindow.window, XDamageReportNonEmpty);
            else if (event.type == MapNotify && hasTitle (display, event.xmap.window, title))
                shown.mapped = now() - started;
            else if (event.type == damageEventBase + XDamageNotify && shown.drawn < 0
                     && hasTitle (display, ((XDamageNotifyEvent*) &event)->drawable, title))
                shown.drawn = now() - started;

            if (shown.mapped >= 0 && shown.drawn >= 0)
                return shown;
        }

        if (waitpid (child, NULL, WNOHANG) == child)
            break;

        fd_set readable;
        FD_ZERO (&readable);
        FD_SET (fd, &readable);
        struct timeval timeout = { 0, 100000 };
        select (fd + 1, &readable, NULL, NULL, &timeout);
    }

    shown.mapped = shown.drawn = -1;
    return shown;
}

static void endProgram (pid_t child)
{
    kill (child, SIGTERM);

    for (int i = 0; i < 100; ++i)
    {
        if (waitpid (child, NULL, WNOHANG) == child)
            return;

        const struct timespec pause = { 0, 50000000 };
        nanosleep (&pause, NULL);
    }

    kill (child, SIGKILL);
    waitpid (child, NULL, 0);
}

static int compare (const void* a, const void* b)
{
    const double x = *(const double*) a, y = *(const double*) b;
    return (x > y) - (x < y);
}

int main (int argc, char** argv)
{
    if (argc < 5 || strcmp (argv[3], "--") != 0 || atoi (argv[1]) < 1)
    {
        fprintf (stderr, "usage: zq4-window-timer RUNS TITLE -- COMMAND [ARGS...]\n");
        return 2;
    }

    const int runs = atoi (argv[1]);
    const char* title = argv[2];
    char** command = argv + 4;

    Display* display = XOpenDisplay (NULL);

    if (display == NULL)
    {
        fprintf (stderr, "zq4-window-timer: cannot open the display\n");
        return 2;
    }

    int damageEventBase = 0, damageErrorBase = 0;

    if (! XDamageQueryExtension (display, &damageEventBase, &damageErrorBase))
    {
        fprintf (stderr, "zq4-window-timer: the X server has no Damage extension\n");
        return 2;
    }

    XSetErrorHandler (ignoreErrors);
    XSelectInput (display, DefaultRootWindow (display), SubstructureNotifyMask);
    XSync (display, True);

    double* drawn = calloc ((size_t) runs, sizeof (double));
    double* mapped = calloc ((size_t) runs, sizeof (double));

    for (int run = 0; run < runs; ++run)
    {
        const double started = now();
        const pid_t child = fork();

        if (child == 0)
        {
            execvp (command[0], command);
            _exit (127);
        }

        const Shown shown = waitForWindow (display, damageEventBase, title, child, started);
        endProgram (child);
        XSync (display, True);   /* forget the events of this run's teardown */

        if (shown.drawn < 0)
        {
            fprintf (stderr, "zq4-window-timer: no window \"%s\" was shown\n", title);
            return 1;
        }

        mapped[run] = shown.mapped;
        drawn[run] = shown.drawn;
        printf ("startup_run %d %.4f %.4f\n", run + 1, shown.mapped, shown.drawn);
    }

    qsort (mapped, (size_t) runs, sizeof (double), compare);
    qsort (drawn, (size_t) runs, sizeof (double), compare);
    printf ("startup_mapped_median %.4f\nstartup_median %.4f\nstartup_min %.4f\nstartup_max %.4f\n",
            mapped[runs / 2], drawn[runs / 2], drawn[0], drawn[runs - 1]);

    free (mapped);
    free (drawn);
    XCloseDisplay (display);
    return 0;
}
