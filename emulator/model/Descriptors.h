#pragma once

#include <dfuse_emulator/DeviceConfig.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dfuse_emulator
{
    /** One alternate setting; memoryIndex names the memory behind a DFU one (or -1). */
    struct AltSettingShape
    {
        uint8_t interfaceClass = 0;
        uint8_t interfaceSubClass = 0;
        uint8_t interfaceProtocol = 0;
        uint8_t stringIndex = 0;
        int memoryIndex = -1;

        bool isDfu() const;
    };

    struct InterfaceShape
    {
        uint8_t number = 0;
        std::vector<AltSettingShape> altSettings;

        /** DFU in the sense of its first alternate setting, as hosts look for it. */
        bool isDfu() const    { return ! altSettings.empty() && altSettings.front().isDfu(); }
    };

    struct ConfigurationShape
    {
        uint8_t value = 1;
        std::vector<InterfaceShape> interfaces;

        const InterfaceShape* findInterface (int number) const;
    };

    //==============================================================================
    /** What the device says about itself: descriptors in bus byte order, strings, and
        which alternate settings have memory behind them. */
    struct DeviceShape
    {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint16_t bcdDevice = 0x2200;
        uint8_t activeConfiguration = 1;
        std::optional<uint16_t> transferSize;   // of the DFU functional descriptor; none leaves it out
        std::vector<ConfigurationShape> configurations;
        std::map<uint8_t, std::string> strings;

        /** The layout string of each memory, by memory index. */
        std::vector<std::string> memoryLayouts;

        static DeviceShape build (const DeviceConfig& config, const std::string& serialNumber);

        std::vector<uint8_t> deviceDescriptor() const;
        std::vector<uint8_t> configurationDescriptor (size_t index) const;

        /** The device descriptor followed by every configuration, as the kernel's sysfs
            "descriptors" attribute holds them. */
        std::vector<uint8_t> sysfsDescriptors() const;

        /** String descriptor: index 0 lists the languages; nothing for an unknown index. */
        std::optional<std::vector<uint8_t>> stringDescriptor (uint8_t index) const;

        const ConfigurationShape* activeConfigurationShape() const;
    };
}
