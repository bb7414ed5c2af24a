#include "STM32USBUpdater.h"
#include "Failures.h"
#include "DfuConstants.h"
#include "MemoryLayoutParser.h"
#include "ThreadWait.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
    constexpr uint64_t addressSpaceEnd = uint64_t (1) << 32;

    juce::String hex (uint64_t address)
    {
        return "0x" + juce::String::toHexString ((juce::int64) address).paddedLeft ('0', 8);
    }
}

int STM32USBUpdater::readMemoryLayout()
{
    // The bootloader names its memory in the DFU interface's string; 127 characters and a
    // terminating zero are all we keep of it.
    unsigned char layout[128];
    std::memset (layout, 0, sizeof (layout));

    if (handle == nullptr)
    {
        lastCall = UsbCall::other ("no device open to read the layout from", LIBUSB_ERROR_NO_DEVICE);
        fail (Failure::layoutUnreadable);
        return -1;
    }

    if (stopRequested())
    {
        lastCall = UsbCall::other ("the layout not asked for: the program is closing", LIBUSB_ERROR_INTERRUPTED);
        fail (Failure::layoutUnreadable);
        return -1;
    }

    // libusb reads the string with GET_DESCRIPTOR in the first language the device offers.
    const auto length = libusb_get_string_descriptor_ascii (handle, interfaceStringIndex,
                                                            layout, (int) sizeof (layout));
    lastCall = UsbCall::controlTransfer (LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                         (uint16_t) ((LIBUSB_DT_STRING << 8) | interfaceStringIndex), 0, 255);
    lastCall.result = length;

    if (length < 0)
    {
        fail (Failure::layoutUnreadable);
        return -1;
    }

    layout[sizeof (layout) - 1] = 0;
    note ("layout: " + juce::String (reinterpret_cast<const char*> (layout)));

    if (parseMemoryLayout (reinterpret_cast<const char*> (layout)) != 0)
    {
        fail (Failure::layoutMalformed);
        return -1;
    }

    for (const auto& segment : segments)
    {
        // A sector of no bytes would never advance the erase or the write.
        if (segment.sectorSize == 0)
        {
            fail (Failure::layoutMalformed);
            return -1;
        }
    }

    // Memory that reaches the end of the 32-bit address space leaves no address behind its
    // last byte: one more would wrap round to 0, where the erase would start over.
    const auto reachesTheEnd = [] (const MemorySegment& segment)
    {
        return (uint64_t) segment.startAddress + (uint64_t) segment.sectorCount * segment.sectorSize >= addressSpaceEnd;
    };

    if (std::any_of (segments.begin(), segments.end(), reachesTheEnd)
         || std::any_of (notWritableSegments.begin(), notWritableSegments.end(), reachesTheEnd))
    {
        fail (Failure::layoutMalformed, "the layout describes memory up to 0x100000000, the end of the 32-bit address space");
        return -1;
    }

    if (segments.isEmpty())
    {
        // A layout with no writable segment leaves nothing to put the image in.
        fail (Failure::layoutNotWritable);
        return -1;
    }

    return 0;
}

int STM32USBUpdater::parseMemoryLayout (const char* layout)
{
    std::vector<MemorySegment> writable;
    const auto result = parseDfuSeLayout (layout, layout != nullptr ? std::strlen (layout) : 0, writable, &notWritableSegments);

    for (const auto& segment : writable)
        segments.add (segment);

    return result;
}

int STM32USBUpdater::findSegment (uint32_t address) const
{
    return findDfuSeSegment (segments.begin(), segments.size(), address);
}

int STM32USBUpdater::checkImageFits()
{
    const std::vector<MemorySegment> writable (segments.begin(), segments.end());
    const auto missing = firstAddressNotWritable (writable, notWritableSegments, firmwareBase, firmwareSize);

    const auto describe = [] (const std::vector<MemorySegment>& list)
    {
        juce::StringArray runs;

        for (const auto& segment : list)
            runs.add (juce::String (segment.sectorCount) + " x " + juce::String (segment.sectorSize) + " bytes at "
                      + hex (segment.startAddress) + " ('" + juce::String::charToString (segment.sectorType) + "')");

        return runs.isEmpty() ? juce::String ("none") : runs.joinIntoString (", ");
    };

    note ("the image goes to " + hex (firmwareBase) + " to " + hex ((uint64_t) firmwareBase + firmwareSize - 1)
          + ", where it is linked to run");

    const auto layout = "the image of " + juce::String (firmwareSize) + " bytes does not fit the layout; writable: "
                      + describe (writable) + "; not writable: " + describe (notWritableSegments);

    if (missing)
    {
        fail (Failure::imageDoesNotFit, layout + "; the first address it needs that cannot be written: " + hex (*missing));
        return -1;
    }

    imageSectors = sectorsUnder (writable, firmwareBase, firmwareSize);

    // Erasing a sector that begins below the base would lose bytes that the image does not replace.
    if (imageSectors.first != firmwareBase)
    {
        fail (Failure::imageDoesNotFit, layout + "; its first byte lies inside the sector at " + hex (imageSectors.first)
                                        + ", whose erase would lose the bytes before the image");
        return -1;
    }

    return 0;
}

int STM32USBUpdater::checkTransferSize()
{
    if (transferSize < 0)
    {
        note ("the DFU interface has no functional descriptor: blocks of up to "
              + juce::String (stm32bootloader::maxBlockLength) + " bytes");
        return 0;
    }

    note ("DFU functional descriptor: wTransferSize " + juce::String (transferSize));

    // Every DfuSe command (erase, set address) is a download of 5 bytes.
    if (transferSize >= dfu::dfuseCommandLength)
        return 0;

    fail (Failure::transferSizeUnusable, "the DFU functional descriptor gives wTransferSize " + juce::String (transferSize)
                                         + ": too small for a command of " + juce::String (dfu::dfuseCommandLength) + " bytes");
    return -1;
}
