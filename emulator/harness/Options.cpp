#include "Options.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace dfuse_emulator
{
    namespace
    {
        bool parseCount (const std::string& text, int& value)
        {
            char* end = nullptr;
            errno = 0;
            auto parsed = std::strtol (text.c_str(), &end, 10);

            if (text.empty() || errno != 0 || *end != '\0' || parsed < 0 || parsed > 1000000000)
                return false;

            value = int (parsed);
            return true;
        }
    }

    const char* Options::usage()
    {
        return "usage: dfuse-emulator [options] -- COMMAND [ARGS...]\n"
               "Runs COMMAND against an emulated USB bus with STM32 DfuSe bootloaders (0483:df11)\n"
               "and exits with its exit code.\n"
               "\n"
               "  --devices N                 bootloaders on the bus (default 1; 0: none until plugged through --control)\n"
               "  --layout STRING             layout string of alternate setting 0\n"
               "  --timing instant|f4         poll timeouts and busy times (default instant)\n"
               "  --start-state NAME          dfuIDLE (default), dfuERROR, dfuDNLOAD-IDLE, dfuUPLOAD-IDLE, appIDLE\n"
               "  --descriptors VARIANT       standard (default), no-dfu, later-alt, second-config, two-dfu\n"
               "  --no-layout-string          alternate setting 0 gets iInterface 0\n"
               "  --transfer-size N|none      wTransferSize of the DFU functional descriptor (default 2048);\n"
               "                              none leaves the functional descriptor out\n"
               "  --overlong-block stall|truncate  a DFU_DNLOAD longer than wTransferSize stalls (default),\n"
               "                              or is cut to wTransferSize bytes and answered OK\n"
               "  --plug-after MS             plug the devices in MS milliseconds after COMMAND starts\n"
               "  --unplug-after MS           unplug the devices MS milliseconds after COMMAND starts\n"
               "  --unplug-after-request N    unplug a device once it has answered N control requests\n"
               "  --fault FAULT               inject a fault (repeatable), see emulator/README.md:\n"
               "                              REQUEST[=WVALUE][#N[+]][>M]:ACTION[=VALUE]\n"
               "  --flash-in FILE             initial contents of alternate setting 0's memory\n"
               "  --flash-dump FILE           that memory after COMMAND ended (FILE.2, FILE.3 for more devices)\n"
               "  --log FILE                  one line per control request (FILE.2, ... for more devices)\n"
               "  --control FIFO              read commands from this named pipe while COMMAND runs:\n"
               "                              'plug' (one more device) and 'unplug [N]' (device N, or all)\n"
               "  --held FILE                 create FILE once a device holds a request it never answers (a timeout fault)\n"
               "  --stats                     print timing and CPU figures to stderr at the end\n";
    }

    std::optional<Options> Options::parse (int argc, char** argv, std::string& whyNot)
    {
        Options options;
        std::map<std::string, std::function<bool (const std::string&)>> withValue {
            { "--devices",     [&] (const std::string& v) { return parseCount (v, options.devices) && options.devices <= 100; } },
            { "--layout",      [&] (const std::string& v) { options.device.layout = v; return true; } },
            { "--plug-after",  [&] (const std::string& v) { return parseCount (v, options.plugAfterMs); } },
            { "--unplug-after", [&] (const std::string& v) { return parseCount (v, options.unplugAfterMs); } },
            { "--unplug-after-request", [&] (const std::string& v) { return parseCount (v, options.unplugAfterRequest) && options.unplugAfterRequest >= 1; } },
            { "--flash-in",    [&] (const std::string& v) { options.flashIn = v; return ! v.empty(); } },
            { "--flash-dump",  [&] (const std::string& v) { options.flashDump = v; return ! v.empty(); } },
            { "--log",         [&] (const std::string& v) { options.logFile = v; return ! v.empty(); } },
            { "--control",     [&] (const std::string& v) { options.controlFile = v; return ! v.empty(); } },
            { "--held",        [&] (const std::string& v) { options.heldFile = v; return ! v.empty(); } },
            { "--timing", [&] (const std::string& v)
                {
                    auto profile = TimingProfile::named (v);
                    if (profile) options.device.timing = *profile;
                    return profile.has_value();
                } },
            { "--start-state", [&] (const std::string& v)
                {
                    auto state = parseStartState (v);
                    if (state) options.device.startState = *state;
                    return state.has_value();
                } },
            { "--descriptors", [&] (const std::string& v)
                {
                    auto variant = parseDescriptorVariant (v);
                    if (variant) options.device.descriptors = *variant;
                    return variant.has_value();
                } },
            { "--transfer-size", [&] (const std::string& v)
                {
                    int size = 0;

                    if (v == "none")
                        options.device.transferSize.reset();
                    else if (parseCount (v, size) && size <= 0xFFFF)
                        options.device.transferSize = uint16_t (size);
                    else
                        return false;

                    return true;
                } },
            { "--overlong-block", [&] (const std::string& v)
                {
                    auto overlong = parseOverlongBlock (v);
                    if (overlong) options.device.overlongBlock = *overlong;
                    return overlong.has_value();
                } },
            { "--fault", [&] (const std::string& v)
                {
                    std::string reason;
                    auto fault = Fault::parse (v, &reason);
                    if (fault) options.device.faults.push_back (*fault);
                    else whyNot = "--fault " + v + ": " + reason;
                    return fault.has_value();
                } }
        };

        int i = 1;

        for (; i < argc; ++i)
        {
            std::string argument = argv[i];

            if (argument == "--")
            {
                ++i;
                break;
            }

            if (argument == "--stats")
            {
                options.stats = true;
                continue;
            }

            if (argument == "--no-layout-string")
            {
                options.device.layoutStringIndexZero = true;
                continue;
            }

            auto option = withValue.find (argument);

            if (option == withValue.end())
            {
                whyNot = "unknown option " + argument;
                return std::nullopt;
            }

            if (i + 1 >= argc)
            {
                whyNot = argument + " needs a value";
                return std::nullopt;
            }

            if (! option->second (argv[++i]))
            {
                if (whyNot.empty())
                    whyNot = "bad value for " + argument + ": " + argv[i];

                return std::nullopt;
            }
        }

        for (; i < argc; ++i)
            options.command.push_back (argv[i]);

        if (options.command.empty())
        {
            whyNot = "no COMMAND after --";
            return std::nullopt;
        }

        if (options.unplugAfterRequest > 0)
            options.device.faults.push_back (Fault::on (RequestKind::anyControl).onlyNth (options.unplugAfterRequest).unplug());

        return options;
    }
}
