#pragma once

// What an update left in the F4 bootloader's flash, in one of the few shapes a sound update
// can leave: the image written from the start, erased up to the end of a sector, the rest as
// it was. Needs only the standard library, so any tool can include it.
#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace zq4test
{
    /** Where the sectors of the F4 internal flash end, relative to its start. */
    inline const std::vector<uint32_t>& sectorEnds()
    {
        static const std::vector<uint32_t> ends { 0x4000, 0x8000, 0xC000, 0x10000, 0x20000, 0x40000, 0x60000, 0x80000,
                                                  0xA0000, 0xC0000, 0xE0000, 0x100000 };
        return ends;
    }

    /** Anything else than sound means the updater wrote or erased something it did not mean to. */
    struct FlashShape
    {
        bool sound = false;
        uint32_t erasedBytes = 0;
        uint32_t writtenBytes = 0;

        bool operator== (const FlashShape& other) const
        {
            return sound == other.sound && erasedBytes == other.erasedBytes && writtenBytes == other.writtenBytes;
        }

        std::string describe() const
        {
            if (! sound)
                return "flash NOT as the updater left it on purpose";

            if (erasedBytes == 0)
                return "flash untouched";

            std::ostringstream text;
            const auto sectors = std::find (sectorEnds().begin(), sectorEnds().end(), erasedBytes) - sectorEnds().begin() + 1;
            text << "flash: " << sectors << (sectors == 1 ? " sector" : " sectors") << " erased, ";

            if (writtenBytes == 0)
                text << "nothing written";
            else
                text << writtenBytes << " bytes of the image written";

            return text.str();
        }
    };

    inline FlashShape untouchedFlash()                      { return { true, 0, 0 }; }
    inline FlashShape erasedSectors (int count)             { return { true, sectorEnds()[(size_t) count - 1], 0 }; }

    /** The first blocks of the image written over the eight sectors it needs. */
    inline FlashShape writtenBlocks (int blocks, uint32_t imageSize)
    {
        return { true, 0x80000, std::min<uint32_t> ((uint32_t) blocks * 2048, imageSize) };
    }

    /** The shape of the flash after an update, against its contents before (shorter contents
        stand for erased flash behind them). */
    inline FlashShape shapeOf (const std::vector<uint8_t>& flash, const std::vector<uint8_t>& before,
                               const uint8_t* image, uint32_t imageSize)
    {
        auto initially = [&before] (size_t i) { return i < before.size() ? before[i] : (uint8_t) 0xff; };

        // The image is written in blocks of 2048 bytes; none of its blocks is all 0xFF, so an
        // erased block is never taken for a written one.
        uint32_t written = 0;

        while (written < imageSize && written < flash.size())
        {
            const auto length = std::min<uint32_t> ({ 2048, imageSize - written, (uint32_t) flash.size() - written });

            if (! std::equal (image + written, image + written + length, flash.begin() + written))
                break;

            written += length;
        }

        auto isErased = [&] (uint32_t from, uint32_t to)
        {
            return std::all_of (flash.begin() + from, flash.begin() + to, [] (uint8_t b) { return b == 0xff; });
        };

        auto isUntouched = [&] (uint32_t from)
        {
            for (size_t i = from; i < flash.size(); ++i)
                if (flash[i] != initially (i))
                    return false;

            return true;
        };

        if (written == 0 && isUntouched (0))
            return untouchedFlash();

        for (auto end : sectorEnds())
        {
            if (end <= flash.size() && end >= written && isErased (written, end) && isUntouched (end))
                return { true, end, written };
        }

        return {};
    }
}
