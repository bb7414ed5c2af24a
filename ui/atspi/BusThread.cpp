/*
 * Runs a GLib main loop on a detached thread and feeds it from other threads through a locked
 * queue. The thread connects to the session bus, subscribes to status changes and asks for the
 * current status; the first answer or signal that says accessibility is on loads the ATK bridge
 * and calls switchedOn. Mirrors and announcements share one queue, which takeQueued() empties into
 * the AtkTree. Shared is owned jointly by the BusThread and the thread itself, so a thread that
 * ends late still has its state.
 */
#include "BusThread.h"

#include "AtkToolkit.h"

#include <atk-bridge.h>
#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

namespace
{
    const char a11yBusName[] = "org.a11y.Bus";
    const char a11yBusPath[] = "/org/a11y/bus";
    const char statusInterface[] = "org.a11y.Status";

    struct Announcement
    {
        int id;
        std::string text;
        bool asNotification;
    };

    using Item = std::variant<MirroredTree, Announcement>;

    // A thread that no longer takes its work (stuck on a bus) must not make the program grow.
    constexpr size_t mostQueued = 64;

    /** The session bus, as its address is given; never one that would be started for us. */
    std::string sessionBusAddress()
    {
        // The variable wins if set. Otherwise the usual socket is used, but only if it exists:
        // with XDG_RUNTIME_DIR at /run/user/1000 the result is unix:path=/run/user/1000/bus. An
        // empty result means that no thread is started.
        if (const char* address = std::getenv ("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != 0)
            return address;

        if (const char* runtime = std::getenv ("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != 0)
        {
            const std::string socket = std::string (runtime) + "/bus";

            if (g_file_test (socket.c_str(), G_FILE_TEST_EXISTS))
                return "unix:path=" + socket;
        }

        return {};
    }
}

//==============================================================================
struct BusThread::Shared
{
    std::string applicationName;
    Callbacks callbacks;
    std::string address;

    // Guards finished, stopping, queue and the setting of context, which both sides touch.
    std::mutex lock;
    std::condition_variable ended;
    // Set by the thread as its last act; the destructor waits for it.
    bool finished = false;
    bool stopping = false;
    std::deque<Item> queue;

    // GLib thread only.
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* session = nullptr;
    std::unique_ptr<AtkTree> tree;
    // Never reset, so the bridge is initialised at most once, however often the status changes.
    bool switchedOn = false;

    //==============================================================================
    void run()
    {
        {
            // push() and the destructor read context under this lock to see whether the thread has
            // got this far.
            const std::lock_guard<std::mutex> guard (lock);
            // atk-bridge and libatspi attach to GLib's global context, which nothing else in
            // the program uses: this thread runs it.
            context = g_main_context_ref (g_main_context_default());
        }

        loop = g_main_loop_new (context, FALSE);

        tree = std::make_unique<AtkTree> (applicationName, callbacks.requests);

        // Asynchronous: connected() is called once the loop below runs. The plain this is enough,
        // as the thread's own shared_ptr outlives the loop.
        g_dbus_connection_new_for_address (address.c_str(),
                                           GDBusConnectionFlags (G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                                 | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                           nullptr, nullptr, connected, this);

        // Covers a stop asked for before the context existed, when the destructor had nothing to
        // send quit() to.
        if (! isStopping())
            g_main_loop_run (loop);

        // The bridge is shut down before the tree, whose objects it serves, is destroyed.
        if (switchedOn)
            atk_bridge_adaptor_cleanup();

        tree.reset();

        if (session != nullptr)
        {
            g_dbus_connection_close_sync (session, nullptr, nullptr);
            g_object_unref (session);
        }

        g_main_loop_unref (loop);
        g_main_context_unref (context);

        // Only after everything is released, so a destructor that sees finished knows that the
        // GLib side is done.
        const std::lock_guard<std::mutex> guard (lock);
        finished = true;
        ended.notify_all();
    }

    bool isStopping()
    {
        const std::lock_guard<std::mutex> guard (lock);
        return stopping;
    }

    //============================================================================== session bus
    static void connected (GObject*, GAsyncResult* result, gpointer data)
    {
        auto& self = *static_cast<Shared*> (data);
        self.session = g_dbus_connection_new_for_address_finish (result, nullptr);

        // The loop goes on without a session and simply idles until quit().
        if (self.session == nullptr)
            return;

        // By default GDBus ends the program when its bus closes.
        g_dbus_connection_set_exit_on_close (self.session, FALSE);

        // Both subscriptions come before askStatus(), so a change made while the question is under
        // way is not missed. The name after each path filters on the signal's first argument: here
        // the interface whose properties changed, below the bus name whose owner changed.
        g_dbus_connection_signal_subscribe (self.session, a11yBusName, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                            a11yBusPath, statusInterface, G_DBUS_SIGNAL_FLAGS_NONE,
                                            statusChanged, data, nullptr);
        g_dbus_connection_signal_subscribe (self.session, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                            "/org/freedesktop/DBus", a11yBusName, G_DBUS_SIGNAL_FLAGS_NONE,
                                            busOwnerChanged, data, nullptr);
        self.askStatus();
    }

    void askStatus()
    {
        // NO_AUTO_START keeps the question from starting the accessibility bus. The call gives up
        // after 5000 ms and then ends in statusAnswered() without an answer.
        g_dbus_connection_call (session, a11yBusName, a11yBusPath, "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new ("(s)", statusInterface), G_VARIANT_TYPE ("(a{sv})"),
                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, statusAnswered, this);
    }

    static void statusAnswered (GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* answer = g_dbus_connection_call_finish (G_DBUS_CONNECTION (source), result, nullptr);

        if (answer == nullptr)
            return;   // no accessibility bus (yet)

        GVariant* properties = nullptr;
        g_variant_get (answer, "(@a{sv})", &properties);
        static_cast<Shared*> (data)->takeStatus (properties);
        g_variant_unref (properties);
        g_variant_unref (answer);
    }

    static void statusChanged (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data)
    {
        // g_variant_get() needs a format that matches the value's type, so a signal of another
        // shape is ignored.
        if (! g_variant_is_of_type (parameters, G_VARIANT_TYPE ("(sa{sv}as)")))
            return;

        GVariant* changed = nullptr;
        g_variant_get (parameters, "(&s@a{sv}@as)", nullptr, &changed, nullptr);
        static_cast<Shared*> (data)->takeStatus (changed);
        g_variant_unref (changed);
    }

    static void busOwnerChanged (GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant*, gpointer data)
    {
        // Also called when the name loses its owner; the question then fails and statusAnswered()
        // returns quietly.
        static_cast<Shared*> (data)->askStatus();
    }

    void takeStatus (GVariant* properties)
    {
        // g_variant_lookup() leaves its target alone when the key is missing, and a change signal
        // may carry just one of the two. With only ScreenReaderEnabled set to true, enabled stays
        // FALSE and the bridge is still switched on. A change back to false does nothing here.
        gboolean enabled = FALSE, screenReader = FALSE;
        g_variant_lookup (properties, "IsEnabled", "b", &enabled);
        g_variant_lookup (properties, "ScreenReaderEnabled", "b", &screenReader);

        if ((enabled || screenReader) && ! switchedOn)
            switchOn();
    }

    //============================================================================== accessibility bus
    void switchOn()
    {
        // Set before the initialisation, so a failed one is not tried again at the next status
        // signal. The callback below is reached only after success, so no mirror is asked for that
        // nobody would serve.
        switchedOn = true;
        AtkToolkit::install (tree->root());

        if (atk_bridge_adaptor_init (nullptr, nullptr) != 0)
            return;

        if (callbacks.switchedOn)
            callbacks.switchedOn();
    }

    void push (Item item)
    {
        {
            const std::lock_guard<std::mutex> guard (lock);

            if (stopping || context == nullptr)
                return;

            // The oldest item makes room: with 64 waiting, a new one pushes out the first and the
            // count stays 64. Each mirror is a whole tree, so a later one makes up for a lost one;
            // a lost announcement is not repeated.
            if (queue.size() >= mostQueued)
                queue.pop_front();

            queue.push_back (std::move (item));
        }

        // Outside the lock, because takeQueued() takes the same mutex and GLib may call it
        // directly.
        g_main_context_invoke (context, takeQueued, this);
    }

    static gboolean takeQueued (gpointer data)
    {
        auto& self = *static_cast<Shared*> (data);

        // Empties the whole queue, so a later call scheduled for an item already taken finds
        // nothing and returns.
        for (;;)
        {
            Item item;

            {
                // Held only while an item is taken out. Applying it may mean bus traffic, which
                // must not block a push() from the message thread.
                const std::lock_guard<std::mutex> guard (self.lock);

                if (self.queue.empty())
                    break;

                item = std::move (self.queue.front());
                self.queue.pop_front();
            }

            if (auto* tree = std::get_if<MirroredTree> (&item))
                self.tree->apply (std::move (*tree));
            else if (auto* announcement = std::get_if<Announcement> (&item))
                self.tree->announce (announcement->id, announcement->text, announcement->asNotification);
        }

        return G_SOURCE_REMOVE;
    }

    static gboolean quit (gpointer data)
    {
        g_main_loop_quit (static_cast<Shared*> (data)->loop);
        return G_SOURCE_REMOVE;
    }
};

//==============================================================================
BusThread::BusThread (std::string applicationName, Callbacks callbacks)
    : shared (std::make_shared<Shared>())
{
    shared->applicationName = std::move (applicationName);
    shared->callbacks = std::move (callbacks);
    shared->address = sessionBusAddress();

    // No session bus: no accessibility bus either, and nothing to start.
    if (shared->address.empty())
        return;

    // The copy of the pointer keeps Shared alive until run() returns, even if the BusThread is
    // gone by then.
    std::thread ([keep = shared] { keep->run(); }).detach();
}

BusThread::~BusThread()
{
    std::unique_lock<std::mutex> guard (shared->lock);
    shared->stopping = true;

    // Without an address no thread was started and finished would never become true, so waiting
    // would waste the full second.
    if (shared->address.empty() || shared->finished)
        return;

    if (shared->context != nullptr)
        g_main_context_invoke (shared->context, Shared::quit, shared.get());

    // Waiting releases the lock, which the thread needs to set finished. The predicate also covers
    // an end that came before the wait began.
    shared->ended.wait_for (guard, std::chrono::seconds (1), [this] { return shared->finished; });
}

void BusThread::post (MirroredTree tree)
{
    shared->push (std::move (tree));
}

void BusThread::announce (int id, std::string text, bool asNotification)
{
    shared->push (Announcement { id, std::move (text), asNotification });
}
