#include "STM32USBUpdater.h"
#include "MemoryLayoutParser.h"

#include <cstring>
#include <vector>

int STM32USBUpdater::readMemoryLayout()
{
    // The bootloader names its memory in the DFU interface's string; 127 characters and a
    // terminating zero are all we keep of it.
    unsigned char layout[128];
    std::memset (layout, 0, sizeof (layout));

    if (handle == nullptr)
    {
        resultMessage = "Guru meditation 0x231.";
        return -1;
    }

    const auto length = libusb_get_string_descriptor_ascii (handle, interfaceStringIndex,
                                                            layout, (int) sizeof (layout));
    if (length < 0)
    {
        resultMessage = "Guru meditation 0x231.";
        return -1;
    }

    layout[sizeof (layout) - 1] = 0;

    if (parseMemoryLayout (reinterpret_cast<const char*> (layout)) != 0)
    {
        resultMessage = "Guru meditation 0x232.";
        return -1;
    }

    for (const auto& segment : segments)
    {
        // A sector of no bytes would never advance the erase or the write.
        if (segment.sectorSize == 0)
        {
            resultMessage = "Guru meditation 0x232.";
            return -1;
        }
    }

    if (segments.isEmpty())
    {
        // A layout with no writable segment leaves nothing to put the image in.
        resultMessage = "Guru meditation 0x233.";
        return -1;
    }

    return 0;
}

int STM32USBUpdater::parseMemoryLayout (const char* layout)
{
    std::vector<MemorySegment> writable;
    const auto result = parseDfuSeLayout (layout, layout != nullptr ? std::strlen (layout) : 0, writable);

    for (const auto& segment : writable)
        segments.add (segment);

    return result;
}

int STM32USBUpdater::findSegment (uint32_t address) const
{
    return findDfuSeSegment (segments.begin(), segments.size(), address);
}
