#include <dfuse_emulator/DeviceConfig.h>

#include <utility>
#include <vector>

namespace dfuse_emulator
{
    namespace
    {
        const std::vector<std::pair<const char*, StartState>> startStateNames {
            { "dfuIDLE",        StartState::dfuIdle },
            { "dfuERROR",       StartState::dfuErrorFirmware },
            { "dfuDNLOAD-IDLE", StartState::dfuDnloadIdle },
            { "dfuUPLOAD-IDLE", StartState::dfuUploadIdle },
            { "appIDLE",        StartState::appIdle }
        };

        const std::vector<std::pair<const char*, DescriptorVariant>> variantNames {
            { "standard",      DescriptorVariant::standardF4 },
            { "no-dfu",        DescriptorVariant::noDfuInterface },
            { "later-alt",     DescriptorVariant::dfuInLaterAltSetting },
            { "second-config", DescriptorVariant::dfuInSecondConfiguration },
            { "two-dfu",       DescriptorVariant::twoDfuInterfaces }
        };
    }

    std::optional<StartState> parseStartState (const std::string& name)
    {
        for (auto& entry : startStateNames)
            if (name == entry.first)
                return entry.second;

        return std::nullopt;
    }

    std::string toString (StartState state)
    {
        for (auto& entry : startStateNames)
            if (entry.second == state)
                return entry.first;

        return "?";
    }

    std::optional<DescriptorVariant> parseDescriptorVariant (const std::string& name)
    {
        for (auto& entry : variantNames)
            if (name == entry.first)
                return entry.second;

        return std::nullopt;
    }
}
