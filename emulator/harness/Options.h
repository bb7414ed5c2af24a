#pragma once

#include <dfuse_emulator/DeviceConfig.h>

#include <optional>
#include <string>
#include <vector>

namespace dfuse_emulator
{
    /** The harness's command line. */
    struct Options
    {
        DeviceConfig device;
        int devices = 1;
        int plugAfterMs = 0;
        int unplugAfterMs = 0;
        int unplugAfterRequest = 0;
        std::string flashIn;
        std::string flashDump;
        std::string logFile;
        std::string controlFile;
        std::string heldFile;
        bool stats = false;
        std::vector<std::string> command;

        /** Parses argv; on failure returns nothing and puts the reason in whyNot. */
        static std::optional<Options> parse (int argc, char** argv, std::string& whyNot);

        static const char* usage();
    };
}
