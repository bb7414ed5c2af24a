#include "Descriptors.h"

#include "DfuProtocol.h"

namespace dfuse_emulator
{
    namespace
    {
        constexpr uint8_t vendorSpecificClass = 0xFF;
        constexpr uint8_t manufacturerString = 1;
        constexpr uint8_t productString = 2;
        constexpr uint8_t serialString = 3;
        constexpr uint8_t firstInterfaceString = 4;

        void addWord (std::vector<uint8_t>& bytes, uint16_t value)
        {
            bytes.push_back (uint8_t (value & 0xFF));
            bytes.push_back (uint8_t (value >> 8));
        }

        /** Builds the alternate settings of a DFU interface, one per layout, each with its
            own memory and string. */
        class ShapeBuilder
        {
        public:
            ShapeBuilder (DeviceShape& s) : shape (s) {}

            AltSettingShape dfuAlt (const std::string& layout, bool withoutString = false)
            {
                AltSettingShape alt { dfu::interfaceClassApplication, dfu::interfaceSubClassDfu,
                                      dfu::interfaceProtocolDfuMode, 0, int (shape.memoryLayouts.size()) };
                shape.memoryLayouts.push_back (layout);

                if (! withoutString)
                    alt.stringIndex = addString (layout);

                return alt;
            }

            AltSettingShape vendorAlt (const std::string& name)
            {
                return { vendorSpecificClass, 0, 0, addString (name), -1 };
            }

            InterfaceShape f4DfuInterface (uint8_t number, const DeviceConfig& config)
            {
                InterfaceShape interface { number, {} };
                interface.altSettings.push_back (dfuAlt (config.layout, config.layoutStringIndexZero));
                interface.altSettings.push_back (dfuAlt (layouts::f4OptionBytes));
                interface.altSettings.push_back (dfuAlt (layouts::f4OtpMemory));
                interface.altSettings.push_back (dfuAlt (layouts::f4DeviceFeature));
                return interface;
            }

        private:
            uint8_t addString (const std::string& text)
            {
                auto index = uint8_t (firstInterfaceString + nextString++);
                shape.strings[index] = text;
                return index;
            }

            DeviceShape& shape;
            int nextString = 0;
        };
    }

    bool AltSettingShape::isDfu() const
    {
        return interfaceClass == dfu::interfaceClassApplication && interfaceSubClass == dfu::interfaceSubClassDfu;
    }

    const InterfaceShape* ConfigurationShape::findInterface (int number) const
    {
        for (auto& interface : interfaces)
            if (interface.number == number)
                return &interface;

        return nullptr;
    }

    DeviceShape DeviceShape::build (const DeviceConfig& config, const std::string& serialNumber)
    {
        DeviceShape shape;
        shape.vendorId = config.vendorId;
        shape.productId = config.productId;
        shape.transferSize = config.transferSize;
        shape.strings[manufacturerString] = "STMicroelectronics";
        shape.strings[productString] = "STM32  BOOTLOADER";
        shape.strings[serialString] = serialNumber;

        ShapeBuilder builder (shape);
        ConfigurationShape first { 1, {} };

        switch (config.descriptors)
        {
            case DescriptorVariant::standardF4:
                first.interfaces.push_back (builder.f4DfuInterface (0, config));
                break;

            case DescriptorVariant::noDfuInterface:
                first.interfaces.push_back ({ 0, { builder.vendorAlt ("Vendor Interface") } });
                break;

            case DescriptorVariant::dfuInLaterAltSetting:
                first.interfaces.push_back ({ 0, { builder.vendorAlt ("Vendor Interface"),
                                                   builder.dfuAlt (config.layout, config.layoutStringIndexZero) } });
                break;

            case DescriptorVariant::dfuInSecondConfiguration:
            {
                first.interfaces.push_back ({ 0, { builder.vendorAlt ("Vendor Interface") } });
                ConfigurationShape second { 2, {} };
                second.interfaces.push_back (builder.f4DfuInterface (0, config));
                shape.configurations.push_back (first);
                shape.configurations.push_back (second);

                // The device runs in the configuration that has the DFU interface, so that
                // a host that finds it there can also use it.
                shape.activeConfiguration = 2;
                return shape;
            }

            case DescriptorVariant::twoDfuInterfaces:
                first.interfaces.push_back (builder.f4DfuInterface (0, config));
                first.interfaces.push_back ({ 1, { builder.dfuAlt ("@Second DFU /0x08000000/04*016Kg") } });
                break;
        }

        shape.configurations.push_back (first);
        return shape;
    }

    std::vector<uint8_t> DeviceShape::deviceDescriptor() const
    {
        std::vector<uint8_t> bytes { 18, dfu::descriptorDevice };
        addWord (bytes, 0x0200);                 // bcdUSB
        bytes.insert (bytes.end(), { 0, 0, 0, 64 });
        addWord (bytes, vendorId);
        addWord (bytes, productId);
        addWord (bytes, bcdDevice);
        bytes.insert (bytes.end(), { manufacturerString, productString, serialString,
                                     uint8_t (configurations.size()) });
        return bytes;
    }

    std::vector<uint8_t> DeviceShape::configurationDescriptor (size_t index) const
    {
        auto& configuration = configurations.at (index);
        std::vector<uint8_t> body;

        for (auto& interface : configuration.interfaces)
        {
            for (size_t alt = 0; alt < interface.altSettings.size(); ++alt)
            {
                auto& setting = interface.altSettings[alt];
                body.insert (body.end(), { 9, 4, interface.number, uint8_t (alt), 0, setting.interfaceClass,
                                           setting.interfaceSubClass, setting.interfaceProtocol, setting.stringIndex });
            }

            // The functional descriptor follows the last alternate setting of a DFU interface.
            if (interface.isDfu() && transferSize)
            {
                body.insert (body.end(), { 9, dfu::functionalDescriptorType, dfu::dfuAttributes });
                addWord (body, dfu::detachTimeout);
                addWord (body, *transferSize);
                addWord (body, dfu::dfuseVersion);
            }
        }

        std::vector<uint8_t> bytes { 9, dfu::descriptorConfiguration };
        addWord (bytes, uint16_t (9 + body.size()));
        bytes.insert (bytes.end(), { uint8_t (configuration.interfaces.size()), configuration.value, 0, 0xC0, 0x32 });
        bytes.insert (bytes.end(), body.begin(), body.end());
        return bytes;
    }

    std::vector<uint8_t> DeviceShape::sysfsDescriptors() const
    {
        auto bytes = deviceDescriptor();

        for (size_t i = 0; i < configurations.size(); ++i)
        {
            auto configuration = configurationDescriptor (i);
            bytes.insert (bytes.end(), configuration.begin(), configuration.end());
        }

        return bytes;
    }

    std::optional<std::vector<uint8_t>> DeviceShape::stringDescriptor (uint8_t index) const
    {
        if (index == 0)
            return std::vector<uint8_t> { 4, dfu::descriptorString, 0x09, 0x04 };   // US English

        auto found = strings.find (index);

        if (found == strings.end())
            return std::nullopt;

        // A descriptor holds at most 126 UTF-16 characters.
        auto text = found->second.substr (0, 126);
        std::vector<uint8_t> bytes { uint8_t (2 + 2 * text.size()), dfu::descriptorString };

        for (auto c : text)
            addWord (bytes, uint8_t (c));

        return bytes;
    }

    const ConfigurationShape* DeviceShape::activeConfigurationShape() const
    {
        for (auto& configuration : configurations)
            if (configuration.value == activeConfiguration)
                return &configuration;

        return nullptr;
    }
}
