/*
 * Runs a command against emulated USB bootloaders and exits with the command's exit code. The
 * process restarts itself under the preload if the emulated bus is not available, then forks the
 * command and waits for it. Meanwhile helper threads, started after the fork as the options ask,
 * plug and unplug devices by the clock, obey lines from a pipe and look for a held request. They
 * share the bus and the list of device ids, which a mutex in main() guards. Once the command has
 * ended they are stopped, and only then are dumps, logs and figures written from that list.
 */
#include "Options.h"

#include <dfuse_emulator/EmulatedBus.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dfuse_emulator;

namespace
{
    const char* const preloadLibrary = "libumockdev-preload.so.0";

    /** uevents for hot-plugging can only be sent from inside the emulated environment, so
        the harness runs under the preload itself: it starts itself again with it. */
    void runUnderPreload (char** argv)
    {
        std::string preload = preloadLibrary;

        // Libraries the caller already preloads are kept behind this one: libfoo.so becomes
        // libumockdev-preload.so.0:libfoo.so.
        if (auto* existing = std::getenv ("LD_PRELOAD"); existing != nullptr && *existing != '\0')
            preload += std::string (":") + existing;

        setenv ("LD_PRELOAD", preload.c_str(), 1);

        // AddressSanitizer wants to come first of all libraries and refuses to start behind
        // the preload; for the harness (if so built) and the command it runs, let it.
        std::string asanOptions = std::getenv ("ASAN_OPTIONS") != nullptr ? std::getenv ("ASAN_OPTIONS") : "";

        // A choice the caller made for this option is left alone, and other options are kept:
        // detect_leaks=0 becomes detect_leaks=0:verify_asan_link_order=0.
        if (asanOptions.find ("verify_asan_link_order") == std::string::npos)
            setenv ("ASAN_OPTIONS", (asanOptions.empty() ? "" : asanOptions + ":").append ("verify_asan_link_order=0").c_str(), 1);

        // execv returns only if it failed, so what follows is the error path.
        execv ("/proc/self/exe", argv);
        std::fprintf (stderr, "dfuse-emulator: cannot restart under %s: %s\n", preloadLibrary, std::strerror (errno));
        std::exit (2);
    }

    // The iterators read the stream's buffer directly, so reaching the end does not mark the
    // stream as failed. A file that cannot be opened does, and gives false with `bytes` emptied;
    // an empty file counts as read.
    bool readFile (const std::string& path, std::vector<uint8_t>& bytes)
    {
        std::ifstream file (path, std::ios::binary);
        bytes.assign (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        return file.good() || file.eof();
    }

    bool writeFile (const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream file (path, std::ios::binary | std::ios::trunc);
        file.write (reinterpret_cast<const char*> (bytes.data()), std::streamsize (bytes.size()));
        return file.good();
    }

    // Device 1 keeps the name as given, later ones get their number added: flash.bin, flash.bin.2,
    // flash.bin.3.
    std::string pathFor (const std::string& base, int device)
    {
        return device == 1 ? base : base + "." + std::to_string (device);
    }

    bool writeLog (const std::string& path, const std::vector<LoggedRequest>& log)
    {
        std::ofstream file (path, std::ios::trunc);
        file << "# number bmRequestType bRequest wValue wIndex wLength outcome request state status data\n";

        for (auto& request : log)
            file << request.toLine() << '\n';

        return file.good();
    }

    double seconds (const timeval& t)
    {
        return double (t.tv_sec) + double (t.tv_usec) / 1e6;
    }

    double seconds (Clock::duration d)
    {
        return std::chrono::duration<double> (d).count();
    }

    /** What the timing profile makes the host wait: the poll timeouts of the busy answers,
        plus what the device held requests beyond them. */
    void printStats (const std::vector<LoggedRequest>& log, int device, Clock::duration elapsed,
                     const rusage& child, const rusage& self)
    {
        double pollTimeouts = 0, held = 0;
        int busyAnswers = 0;

        for (auto& request : log)
        {
            held += seconds (request.answered - request.received);

            // DFU's request 3 is DFU_GETSTATUS; byte 4 of its answer is the state, where 4 is
            // dfuDNBUSY. The size test keeps a shorter answer from being read past its end.
            if (request.bRequest == 3 && request.inData.size() >= 5 && request.inData[4] == 4)
            {
                ++busyAnswers;
                // Bytes 1 to 3 are the poll timeout in milliseconds, low byte first: 0x88 0x13
                // 0x00 is 0x1388, so 5000 ms or 5 s.
                pollTimeouts += (request.inData[1] | request.inData[2] << 8 | request.inData[3] << 16) / 1000.0;
            }
        }

        std::fprintf (stderr,
                      "dfuse-emulator: device %d: %zu control requests, %d busy answers\n"
                      "dfuse-emulator:   profile implies %.2f s (poll timeouts %.2f s + held %.2f s)\n"
                      "dfuse-emulator:   elapsed %.2f s; command CPU %.2f s user + %.2f s system; emulator CPU %.2f s\n",
                      device, log.size(), busyAnswers, pollTimeouts + held, pollTimeouts, held, seconds (elapsed),
                      seconds (child.ru_utime), seconds (child.ru_stime), seconds (self.ru_utime) + seconds (self.ru_stime));
    }

    /** Reads lines from the --control pipe and hands each to `command`, until `stop` is
        written to. The pipe is opened for writing too, so that it never reads end-of-file
        between two writers. */
    class ControlPipe
    {
    public:
        // Opening for both directions also keeps the open itself from blocking until a writer
        // comes, as a read-only open of a named pipe would. Must succeed before start().
        bool open (const std::string& path)
        {
            fd = ::open (path.c_str(), O_RDWR | O_CLOEXEC);
            return fd >= 0 && pipe2 (wake, O_CLOEXEC) == 0;
        }

        void start (std::function<void (const std::string&)> command)
        {
            // `command` runs on this thread, so what it touches must live until stop() has
            // returned and be locked against other threads.
            reader = std::thread ([this, command]
            {
                std::string pending;

                for (;;)
                {
                    pollfd fds[] = { { fd, POLLIN, 0 }, { wake[0], POLLIN, 0 } };

                    if (poll (fds, 2, -1) < 0 && errno != EINTR)
                        return;

                    // stop() makes this descriptor readable. It is tested before the pipe is read,
                    // so lines still unread at that time are not carried out.
                    if (fds[1].revents != 0)
                        return;

                    char buffer[256];
                    const auto got = (fds[0].revents & POLLIN) != 0 ? read (fd, buffer, sizeof (buffer)) : 0;

                    if (got > 0)
                        pending.append (buffer, size_t (got));

                    // One read may bring several lines or part of one: after "plug\nunpl" the
                    // callback gets "plug", and "unpl" waits in `pending` for its rest.
                    for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
                    {
                        command (pending.substr (0, end));
                        pending.erase (0, end + 1);
                    }
                }
            });
        }

        void stop()
        {
            if (reader.joinable())
            {
                // The empty literal still has its terminating zero, and that one byte wakes the
                // poll. A second stop(), as from the destructor, finds the thread joined and does
                // nothing.
                [[maybe_unused]] auto written = write (wake[1], "", 1);
                reader.join();
            }
        }

        ~ControlPipe()
        {
            stop();

            for (auto handle : { fd, wake[0], wake[1] })
                if (handle >= 0)
                    close (handle);
        }

    private:
        int fd = -1;
        int wake[2] = { -1, -1 };
        std::thread reader;
    };

    /** Creates a file once a device holds a request it will never answer (a timeout fault):
        the moment a test that closes a program during such a request waits for. The log is
        looked at only when no request has come for a moment, not on every request. */
    class HeldRequestWatch
    {
    public:
        // `bus` is held by reference and must outlive the thread. `devices` is called anew each
        // round, so devices plugged in later are watched too.
        void start (const std::string& path, const EmulatedBus& bus, std::function<std::vector<EmulatedBus::DeviceId>()> devices)
        {
            watcher = std::thread ([this, path, &bus, devices]
            {
                std::map<EmulatedBus::DeviceId, int> seen, looked;
                std::unique_lock<std::mutex> guard (lock);

                while (! stopping)
                {
                    // Released while the bus is asked, so that stop() can set its flag without
                    // waiting for the round to finish.
                    guard.unlock();
                    bool quiet = true;

                    for (auto id : devices())
                    {
                        // Asks, without waiting, for one request more than counted so far, until
                        // the count has caught up.
                        while (bus.waitForRequests (id, seen[id] + 1, std::chrono::milliseconds (0)))
                        {
                            ++seen[id];
                            quiet = false;
                        }
                    }

                    for (auto& [id, count] : seen)
                    {
                        // A log is searched only in a round without new requests, and once per
                        // count: a device that rests at 5 requests is not searched again before a
                        // sixth arrives.
                        if (! quiet || looked[id] == count)
                            continue;

                        looked[id] = count;
                        const auto log = bus.requestLog (id);

                        if (std::any_of (log.begin(), log.end(), [] (const LoggedRequest& r) { return r.outcome == Outcome::neverAnswered; }))
                        {
                            std::ofstream (path).flush();
                            return;
                        }
                    }

                    guard.lock();
                    // Pauses 20 ms between rounds, but stop() ends the pause at once. The
                    // predicate also catches a stop() that came while the lock was released.
                    wake.wait_for (guard, std::chrono::milliseconds (20), [this] { return stopping; });
                }
            });
        }

        void stop()
        {
            {
                // Set under the lock, so that the change cannot fall between the watcher's test of
                // the flag and its sleep, where the notification would be lost.
                std::lock_guard<std::mutex> guard (lock);
                stopping = true;
            }

            wake.notify_all();

            if (watcher.joinable())
                watcher.join();
        }

        ~HeldRequestWatch()    { stop(); }

    private:
        std::mutex lock;
        std::condition_variable wake;
        bool stopping = false;
        std::thread watcher;
    };

    // Shared with the signal handler, hence the type. It is 0 until spawn() has forked and
    // negative if the fork failed.
    volatile sig_atomic_t commandPid = 0;

    void forwardSignal (int signal)
    {
        // kill() with 0 or -1 would reach a whole set of processes, so a signal that arrives
        // before there is a command is dropped.
        if (commandPid > 0)
            kill (commandPid, signal);
    }

    /** Signals for the harness go on to the command, whose end the harness then waits for
        to write its dump and log. */
    void forwardSignalsToCommand()
    {
        // The flags stay 0, without SA_RESTART, so a signal interrupts wait4() with EINTR and
        // main() has to call it again. The command does not inherit the handler: exec resets
        // caught signals to their default.
        struct sigaction action {};
        action.sa_handler = forwardSignal;
        sigemptyset (&action.sa_mask);

        for (auto signal : { SIGINT, SIGTERM, SIGHUP, SIGQUIT })
            sigaction (signal, &action, nullptr);
    }

    pid_t spawn (const std::vector<std::string>& command)
    {
        std::vector<char*> argv;

        for (auto& argument : command)
            argv.push_back (const_cast<char*> (argument.c_str()));

        argv.push_back (nullptr);

        // Built before forking: the child of a process with threads may only make plain system calls.
        auto failure = "dfuse-emulator: cannot start " + command.front() + "\n";
        auto pid = fork();

        if (pid == 0)
        {
            // Should the harness die, its emulated devices go with it: so does the command.
            prctl (PR_SET_PDEATHSIG, SIGTERM);
            execvp (argv[0], argv.data());

            // Reached only if execvp failed. _exit skips the exit handlers and buffered output
            // that the fork copied from the harness; 127 is what shells return for a command they
            // cannot find.
            [[maybe_unused]] auto written = write (STDERR_FILENO, failure.data(), failure.size());
            _exit (127);
        }

        if (pid < 0)
            std::fprintf (stderr, "dfuse-emulator: cannot fork: %s\n", std::strerror (errno));

        commandPid = pid;
        return pid;
    }

    // A command ended by a signal gives 128 plus the signal's number, as in shells: SIGTERM, 15,
    // becomes 143.
    int exitCodeOf (int status)
    {
        if (WIFEXITED (status))
            return WEXITSTATUS (status);

        if (WIFSIGNALED (status))
            return 128 + WTERMSIG (status);

        return 1;
    }
}

int main (int argc, char** argv)
{
    std::string whyNot;
    auto options = Options::parse (argc, argv, whyNot);

    if (! options)
    {
        std::fprintf (stderr, "dfuse-emulator: %s\n\n%s", whyNot.c_str(), Options::usage());
        return 2;
    }

    // Comes after parsing, so that a wrong command line is reported without a restart, and before
    // the bus is created. runUnderPreload() does not return.
    if (! EmulatedBus::isAvailable())
        runUnderPreload (argv);

    // Has to precede the first plug, which is handed the configuration holding these bytes.
    if (! options->flashIn.empty() && ! readFile (options->flashIn, options->device.initialFlash))
    {
        std::fprintf (stderr, "dfuse-emulator: cannot read %s\n", options->flashIn.c_str());
        return 2;
    }

    EmulatedBus bus;
    std::vector<EmulatedBus::DeviceId> devices;
    auto plugAll = [&]
    {
        for (int i = 0; i < options->devices; ++i)
            devices.push_back (bus.plug (options->device));
    };

    if (options->plugAfterMs == 0)
        plugAll();

    ControlPipe control;

    // Opened before the command starts, so a bad path ends the run before anything is launched,
    // and early lines wait in the pipe for the reader.
    if (! options->controlFile.empty() && ! control.open (options->controlFile))
    {
        std::fprintf (stderr, "dfuse-emulator: cannot open %s: %s\n", options->controlFile.c_str(), std::strerror (errno));
        return 2;
    }

    forwardSignalsToCommand();
    auto started = Clock::now();
    auto child = spawn (options->command);

    if (child < 0)
        return 127;

    // Guards `devices` and `ended` while the helper threads run.
    std::mutex lock;
    std::condition_variable childEnded;
    bool ended = false;
    std::thread plugger;

    if (options->plugAfterMs > 0 || options->unplugAfterMs > 0)
    {
        // The devices come and go on the command's clock, unless it has ended by then.
        plugger = std::thread ([&]
        {
            std::unique_lock<std::mutex> guard (lock);
            auto commandEnded = [&] { return ended; };

            // wait_until gives false only if the time ran out with the command still running; the
            // lock is then held while the list changes.
            if (options->plugAfterMs > 0
                && ! childEnded.wait_until (guard, started + std::chrono::milliseconds (options->plugAfterMs), commandEnded))
                plugAll();

            // Both times count from the command's start: --plug-after 100 with --unplug-after 300
            // leaves the devices plugged for about 200 ms. An unplug time that has already passed
            // unplugs them right after plugging.
            if (options->unplugAfterMs > 0
                && ! childEnded.wait_until (guard, started + std::chrono::milliseconds (options->unplugAfterMs), commandEnded))
            {
                for (auto id : devices)
                    bus.unplug (id);
            }
        });
    }

    if (! options->controlFile.empty())
    {
        // Tests plug and unplug devices once the command shows what they wait for.
        control.start ([&] (const std::string& line)
        {
            std::istringstream words (line);
            std::string verb;
            int which = 0;
            words >> verb;
            const bool numbered = static_cast<bool> (words >> which);
            std::lock_guard<std::mutex> guard (lock);

            if (verb == "plug")
                devices.push_back (bus.plug (options->device));
            else if (verb == "unplug")
            {
                // "unplug 2" takes off device 2, a plain "unplug" all. Ids stay in the list for
                // the dumps and logs at the end, so those already unplugged are skipped here.
                for (auto id : devices)
                    if ((! numbered || id == which) && bus.isPlugged (id))
                        bus.unplug (id);
            }
            else
                std::fprintf (stderr, "dfuse-emulator: unknown control command '%s'\n", line.c_str());
        });
    }

    HeldRequestWatch heldWatch;

    if (! options->heldFile.empty())
    {
        // Returns a copy, so the lock is free again before the watcher asks the bus about each
        // device.
        heldWatch.start (options->heldFile, bus, [&]
        {
            std::lock_guard<std::mutex> guard (lock);
            return devices;
        });
    }

    int status = 0;
    rusage childUsage {};

    while (wait4 (child, &status, 0, &childUsage) < 0 && errno == EINTR)
        continue;

    auto elapsed = Clock::now() - started;

    {
        // Ends the plugger's waits early; without this the join below would last until its times
        // had run out.
        std::lock_guard<std::mutex> guard (lock);
        ended = true;
        childEnded.notify_all();
    }

    if (plugger.joinable())
        plugger.join();

    // Both threads must have ended before the loop below, which reads `devices` without the lock.
    control.stop();
    heldWatch.stop();

    rusage selfUsage {};
    getrusage (RUSAGE_SELF, &selfUsage);
    auto result = exitCodeOf (status);

    // Includes devices that were unplugged. A file that cannot be written is reported but does not
    // change the exit code.
    for (auto id : devices)
    {
        if (! options->flashDump.empty() && ! writeFile (pathFor (options->flashDump, id), bus.flash (id)))
            std::fprintf (stderr, "dfuse-emulator: cannot write %s\n", pathFor (options->flashDump, id).c_str());

        if (! options->logFile.empty() && ! writeLog (pathFor (options->logFile, id), bus.requestLog (id)))
            std::fprintf (stderr, "dfuse-emulator: cannot write %s\n", pathFor (options->logFile, id).c_str());

        if (options->stats)
            printStats (bus.requestLog (id), id, elapsed, childUsage, selfUsage);
    }

    return result;
}
