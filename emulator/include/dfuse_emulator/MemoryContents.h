#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace dfuse_emulator
{
    /** What the memory behind one alternate setting holds, kept sparse: a sector is one
        byte value throughout unless something made it differ, and only the 4 KiB pages
        that differ hold bytes of their own. So a layout that spans the whole 32-bit address
        space costs a few bytes per sector, not 4 GiB.

        Sectors are in the order the layout string lists them; each holds bytes of its own,
        also where sectors overlap (commands and reads then go to the one listed first). */
    struct MemoryContents
    {
        static constexpr uint32_t pageSize = 4096;

        struct Sector
        {
            uint32_t start = 0;
            uint32_t size = 0;
            char type = 0;             // the DfuSe type letter, 'a' to 'g'
            uint8_t fill = 0xFF;       // every byte outside the sector's pages
            uint32_t erases = 0;       // erases the bootloader carried out on it

            uint64_t end() const    { return uint64_t (start) + size; }
        };

        std::vector<Sector> sectors;

        /** The pages that hold bytes of their own, by pageKey; each as long as the sector
            leaves it (the last page of a sector may be shorter). */
        std::map<uint64_t, std::vector<uint8_t>> pages;

        static uint64_t pageKey (size_t sector, uint32_t offset)    { return uint64_t (sector) << 32 | (offset & ~(pageSize - 1)); }

        /** The page of the sector that holds this offset, if it has bytes of its own. */
        const std::vector<uint8_t>* pageAt (size_t sector, uint32_t offset) const
        {
            auto found = pages.find (pageKey (sector, offset));
            return found == pages.end() ? nullptr : &found->second;
        }

        /** The byte at offset into the sector. */
        uint8_t at (size_t sector, uint32_t offset) const
        {
            auto* page = pageAt (sector, offset);
            return page != nullptr ? (*page)[offset & (pageSize - 1)] : sectors[sector].fill;
        }

        /** The offsets of the sector's pages that hold bytes of their own, in order. */
        std::vector<uint32_t> pageOffsets (size_t sector) const
        {
            std::vector<uint32_t> offsets;

            for (auto it = pages.lower_bound (pageKey (sector, 0)); it != pages.end() && (it->first >> 32) == sector; ++it)
                offsets.push_back (uint32_t (it->first));

            return offsets;
        }
    };
}
