#include <dfuse_emulator/DeviceConfig.h>

#include "NameTable.h"


namespace dfuse_emulator
{
    namespace
    {
        const NameTable<StartState> startStateNames {
            { "dfuIDLE",        StartState::dfuIdle },
            { "dfuERROR",       StartState::dfuErrorFirmware },
            { "dfuDNLOAD-IDLE", StartState::dfuDnloadIdle },
            { "dfuUPLOAD-IDLE", StartState::dfuUploadIdle },
            { "appIDLE",        StartState::appIdle }
        };

        const NameTable<DescriptorVariant> variantNames {
            { "standard",      DescriptorVariant::standardF4 },
            { "no-dfu",        DescriptorVariant::noDfuInterface },
            { "later-alt",     DescriptorVariant::dfuInLaterAltSetting },
            { "second-config", DescriptorVariant::dfuInSecondConfiguration },
            { "two-dfu",       DescriptorVariant::twoDfuInterfaces }
        };

        const NameTable<OverlongBlock> overlongNames {
            { "stall",    OverlongBlock::stall },
            { "truncate", OverlongBlock::truncate }
        };
    }

    std::optional<StartState> parseStartState (const std::string& name)
    {
        StartState state {};
        return lookUp (startStateNames, name, state) ? std::optional<StartState> (state) : std::nullopt;
    }

    std::string toString (StartState state)
    {
        return nameOf (startStateNames, state);
    }

    std::optional<DescriptorVariant> parseDescriptorVariant (const std::string& name)
    {
        DescriptorVariant variant {};
        return lookUp (variantNames, name, variant) ? std::optional<DescriptorVariant> (variant) : std::nullopt;
    }

    std::optional<OverlongBlock> parseOverlongBlock (const std::string& name)
    {
        OverlongBlock overlong {};
        return lookUp (overlongNames, name, overlong) ? std::optional<OverlongBlock> (overlong) : std::nullopt;
    }
}
