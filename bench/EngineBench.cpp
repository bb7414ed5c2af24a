// Times whole updates against the emulated bootloader, in one process under umockdev's preload:
//
//   zq4-engine-bench update   --timing f4|instant --pacing panel|none [--timeline FILE] [--passes FILE] [--log FILE]
//       the STM32 engine driven through the update, with the panel's pass waits or none;
//       --passes writes one line per call: start end phase wait-after (seconds);
//       --log keeps the record of the update in FILE, as the updater does in the user's log
//   zq4-engine-bench dfu-util --timing f4|instant --image FILE [--timeline FILE]
//       dfu-util -a 0 -s 0x08000000 -D FILE against the same emulated bootloader
//   zq4-engine-bench pass-cost [--updates N]
//       CPU and wall time of single erase and program calls, instant timing, no waits
//
// --bytes N makes the engine write only the first N bytes of its image (short runs).
//
// Each prints "name value" lines; times are seconds. The floor is what the design and the
// bootloader impose: the pass waits plus the poll timeouts the bootloader reported plus the
// time it held requests while it worked, read off the emulator's request log.

#include "LogFigures.h"
#include "PassTimes.h"

#include <STM32USBUpdater.h>

#include <dfuse_emulator/EmulatedBus.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace dfuse_emulator;
using namespace zq4bench;

namespace
{
    struct Options
    {
        std::string mode;
        std::string timing = "f4";
        bool paced = true;
        std::string image;
        std::string timeline;
        std::string passes;
        std::string log;
        int updates = 3;
        uint32_t bytes = 0;   // 0: the whole image
    };

    std::optional<Options> parse (int argc, char** argv)
    {
        if (argc < 2)
            return std::nullopt;

        Options options;
        options.mode = argv[1];

        for (int i = 2; i + 1 < argc; i += 2)
        {
            const std::string name = argv[i], value = argv[i + 1];

            if (name == "--timing")        options.timing = value;
            else if (name == "--pacing")   options.paced = value == "panel";
            else if (name == "--image")    options.image = value;
            else if (name == "--timeline") options.timeline = value;
            else if (name == "--passes")   options.passes = value;
            else if (name == "--log")      options.log = value;
            else if (name == "--updates")  options.updates = std::max (1, std::atoi (value.c_str()));
            else if (name == "--bytes")    options.bytes = uint32_t (std::strtoul (value.c_str(), nullptr, 10));
            else return std::nullopt;
        }

        if (! TimingProfile::named (options.timing))
            return std::nullopt;

        return options;
    }

    void print (const char* name, double value)
    {
        std::printf ("%s %.9g\n", name, value);
    }

    void print (const char* name, const std::string& value)
    {
        std::printf ("%s %s\n", name, value.c_str());
    }

    void printLogFigures (const LogFigures& figures)
    {
        print ("requests", figures.requests);
        print ("busy_answers", figures.busyAnswers);
        print ("erase_commands", figures.eraseCommands);
        print ("set_address_commands", figures.setAddressCommands);
        print ("data_blocks", figures.dataBlocks);
        print ("bytes_written", double (figures.bytesWritten));
        print ("log_span", figures.span);
        print ("poll_timeouts", figures.pollTimeouts);
        print ("held", figures.held);
    }

    bool flashHolds (const std::vector<uint8_t>& flash, const uint8_t* image, size_t size)
    {
        return flash.size() >= size && std::equal (image, image + size, flash.begin());
    }

    void limitImage (Updater& engine, uint32_t bytes)
    {
        if (bytes > 0)
            engine.firmwareSize = std::min (engine.firmwareSize, bytes);
    }

    DeviceConfig bootloaderWith (const std::string& timing)
    {
        DeviceConfig config;
        config.timing = *TimingProfile::named (timing);
        return config;
    }

    /** The pass waits of an update: those after each call up to the last programming call,
        and those from then on, while tidying up. */
    struct Waits
    {
        double betweenCalls = 0, tidyingUp = 0;   // seconds
    };

    Waits waitsOf (const std::vector<Pass>& passes, size_t lastProgramIndex)
    {
        Waits waits;

        for (size_t i = 0; i < passes.size(); ++i)
            (i < lastProgramIndex ? waits.betweenCalls : waits.tidyingUp) += passes[i].waitAfter / 1000.0;

        return waits;
    }

    void printCpuByPhase (const std::vector<Pass>& passes)
    {
        std::map<int, std::pair<int, double>> byPhase;   // calls and CPU seconds

        for (auto& pass : passes)
        {
            byPhase[pass.phase].first += 1;
            byPhase[pass.phase].second += pass.cpuSeconds;
        }

        for (auto& [phase, calls] : byPhase)
            print (("cpu_per_call_phase" + std::to_string (phase)).c_str(), calls.second / calls.first);
    }

    bool writePasses (const std::string& path, const std::vector<Pass>& passes)
    {
        std::ofstream file (path, std::ios::trunc);
        file << "# start end phase wait-after\n";

        for (auto& pass : passes)
            file << secondsBetween (passes.front().start, pass.start) << ' ' << secondsBetween (passes.front().start, pass.end)
                 << ' ' << pass.phase << ' ' << pass.waitAfter / 1000.0 << '\n';

        return file.good();
    }

    //==============================================================================
    int runUpdate (const Options& options)
    {
        EmulatedBus bus;
        const auto id = bus.plug (bootloaderWith (options.timing));

        STM32USBUpdater engine;
        limitImage (engine, options.bytes);

        if (engine.scan() != 1 || ! engine.isDevicePresent())
        {
            std::fprintf (stderr, "zq4-engine-bench: the engine does not see the emulated bootloader\n");
            return 1;
        }

        std::unique_ptr<UpdateLog> updateLog;

        if (! options.log.empty())
            updateLog = std::make_unique<UpdateLog> (juce::File::getCurrentWorkingDirectory().getChildFile (options.log),
                                                     "zq4-engine-bench");

        const auto loop = timeUpdate (engine, options.paced, updateLog.get());

        const auto log = bus.requestLog (id);
        const auto figures = summarise (log);

        // The part of the update that talks to the bootloader ends with the last programming
        // call; tidying up after it is a fixed pause of the panel's design.
        auto lastProgram = std::find_if (loop.passes.rbegin(), loop.passes.rend(),
                                         [] (const Pass& p) { return p.phase == StepResult::programming; });

        if (loop.finalPhase != StepResult::complete || lastProgram == loop.passes.rend())
        {
            std::fprintf (stderr, "zq4-engine-bench: the update ended in phase %d: %s\n",
                          loop.finalPhase, engine.resultMessage.toRawUTF8());
            return 1;
        }

        const auto& first = loop.passes.front();
        const auto lastProgramIndex = size_t (std::distance (loop.passes.begin(), lastProgram.base()) - 1);
        const auto waits = waitsOf (loop.passes, lastProgramIndex);

        print ("run", options.paced ? "engine-paced" : "engine-unpaced");
        print ("update_log", options.log.empty() ? 0 : 1);
        print ("timing", options.timing);
        print ("calls", double (lastProgramIndex + 1));
        print ("tidy_calls", double (loop.passes.size() - lastProgramIndex - 1));
        print ("wall", secondsBetween (first.start, lastProgram->end));
        print ("wall_with_tidy_up", secondsBetween (first.start, loop.ended));
        print ("pass_waits", waits.betweenCalls);
        print ("tidy_up_waits", waits.tidyingUp);
        printLogFigures (figures);
        print ("floor", waits.betweenCalls + figures.deviceFloor());
        print ("floor_with_tidy_up", waits.betweenCalls + waits.tidyingUp + figures.deviceFloor());
        printCpuByPhase (loop.passes);

        if (! options.timeline.empty())
            writeTimeline (options.timeline, log, first.start);

        if (! options.passes.empty())
            writePasses (options.passes, loop.passes);

        // Figures of an update that did not write the image would mean nothing.
        const bool written = flashHolds (bus.flash (id), engine.firmwareData, engine.firmwareSize);
        print ("flash_ok", written ? 1 : 0);
        return written ? 0 : 1;
    }

    //==============================================================================
    bool readFile (const std::string& path, std::vector<uint8_t>& bytes)
    {
        std::ifstream file (path, std::ios::binary);
        bytes.assign (std::istreambuf_iterator<char> (file), std::istreambuf_iterator<char>());
        return ! bytes.empty();
    }

    int runDfuUtil (const Options& options)
    {
        std::vector<uint8_t> image;

        if (! readFile (options.image, image))
        {
            std::fprintf (stderr, "zq4-engine-bench: cannot read %s\n", options.image.c_str());
            return 2;
        }

        EmulatedBus bus;
        const auto id = bus.plug (bootloaderWith (options.timing));

        // The child inherits the preload and UMOCKDEV_DIR, as under the dfuse-emulator harness.
        const auto started = Clock::now();
        const auto child = fork();

        if (child == 0)
        {
            const int quiet = open ("/dev/null", O_WRONLY);
            dup2 (quiet, STDOUT_FILENO);
            dup2 (quiet, STDERR_FILENO);
            execlp ("dfu-util", "dfu-util", "-a", "0", "-s", "0x08000000", "-D", options.image.c_str(), (char*) nullptr);
            _exit (127);
        }

        int status = 0;
        rusage usage {};

        while (wait4 (child, &status, 0, &usage) < 0 && errno == EINTR)
            continue;

        const auto ended = Clock::now();

        if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        {
            std::fprintf (stderr, "zq4-engine-bench: dfu-util failed (status %d)\n", status);
            return 1;
        }

        const auto log = bus.requestLog (id);
        const auto figures = summarise (log);

        print ("run", "dfu-util");
        print ("timing", options.timing);
        print ("wall", figures.span);
        print ("process_wall", secondsBetween (started, ended));
        print ("process_cpu", double (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
                                  + double (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
        printLogFigures (figures);
        print ("floor", figures.deviceFloor());

        if (! options.timeline.empty())
            writeTimeline (options.timeline, log, figures.firstReceived);

        const bool written = flashHolds (bus.flash (id), image.data(), image.size());
        print ("flash_ok", written ? 1 : 0);
        return written ? 0 : 1;
    }

    //==============================================================================
    struct Samples
    {
        std::vector<double> cpu, wall;
        double user = 0, system = 0;

        void add (const Pass& pass)
        {
            cpu.push_back (pass.cpuSeconds);
            wall.push_back (secondsBetween (pass.start, pass.end));
            user += pass.userSeconds;
            system += pass.systemSeconds;
        }

        static double median (std::vector<double> values)
        {
            std::sort (values.begin(), values.end());
            return values.empty() ? 0.0 : values[values.size() / 2];
        }

        static double maximum (const std::vector<double>& values)
        {
            return values.empty() ? 0.0 : *std::max_element (values.begin(), values.end());
        }

        void print (const std::string& name) const
        {
            ::print ((name + "_calls").c_str(), double (cpu.size()));
            ::print ((name + "_cpu_median").c_str(), median (cpu));
            ::print ((name + "_cpu_max").c_str(), maximum (cpu));
            ::print ((name + "_user_mean").c_str(), cpu.empty() ? 0.0 : user / double (cpu.size()));
            ::print ((name + "_system_mean").c_str(), cpu.empty() ? 0.0 : system / double (cpu.size()));
            ::print ((name + "_wall_median").c_str(), median (wall));
        }
    };

    int runPassCost (const Options& options)
    {
        Samples erase, program;
        double updateCpu = 0;

        for (int update = 0; update < options.updates; ++update)
        {
            EmulatedBus bus;
            bus.plug (bootloaderWith ("instant"));

            STM32USBUpdater engine;
            limitImage (engine, options.bytes);

            if (engine.scan() != 1)
                return 1;

            const auto loop = timeUpdate (engine, false);

            if (loop.finalPhase != StepResult::complete)
                return 1;

            for (auto& pass : loop.passes)
            {
                updateCpu += pass.cpuSeconds;

                if (pass.phase == StepResult::erasing)
                    erase.add (pass);
                else if (pass.phase == StepResult::programming)
                    program.add (pass);
            }
        }

        print ("run", "pass-cost");
        erase.print ("erase");
        program.print ("program");
        print ("update_cpu_mean", updateCpu / options.updates);
        return 0;
    }
}

int main (int argc, char** argv)
{
    auto options = parse (argc, argv);

    if (! options)
    {
        std::fprintf (stderr, "usage: zq4-engine-bench update|dfu-util|pass-cost [--timing f4|instant] "
                              "[--pacing panel|none] [--image FILE] [--timeline FILE] [--passes FILE] [--log FILE] [--updates N] [--bytes N]\n");
        return 2;
    }

    if (! EmulatedBus::isAvailable())
    {
        std::fprintf (stderr, "zq4-engine-bench: run under umockdev-wrapper\n");
        return 2;
    }

    if (options->mode == "update")    return runUpdate (*options);
    if (options->mode == "dfu-util")  return runDfuUtil (*options);
    if (options->mode == "pass-cost") return runPassCost (*options);

    std::fprintf (stderr, "zq4-engine-bench: unknown mode %s\n", options->mode.c_str());
    return 2;
}
