#pragma once

#include <dfuse_emulator/MemoryContents.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dfuse_emulator
{
    /** One sector of the emulated memory; access is the DfuSe type letter's bits. */
    struct Sector
    {
        uint32_t start = 0;
        uint32_t size = 0;
        uint8_t access = 0;

        static constexpr uint8_t readable = 1;
        static constexpr uint8_t erasable = 2;
        static constexpr uint8_t writable = 4;

        uint64_t end() const    { return uint64_t (start) + size; }
        bool holds (uint32_t address) const    { return address >= start && address < end(); }
    };

    //==============================================================================
    /** The memory behind one alternate setting, laid out from its DfuSe layout string.
        Erased bytes read 0xFF. Bytes are written only through erase and write, which
        behave like STM32 flash: programming needs erased bytes. The bytes are kept sparse
        (MemoryContents), so that a layout may span the whole address space. */
    class FlashMemory
    {
    public:
        enum class Result
        {
            ok,
            outsideMemory,    // some byte lies in no sector
            notAllowed,       // the sector's type letter forbids it
            notErased         // a byte to be programmed was not erased
        };

        FlashMemory() = default;

        /** Sectors for every segment of the layout string that parses, whatever its type
            letter; parsing stops at the first piece it cannot read, and at a few million
            sectors. */
        static FlashMemory fromLayout (const std::string& layout);

        const std::vector<Sector>& sectors() const    { return sectorList; }
        const MemoryContents& held() const    { return memory; }
        const Sector* sectorAt (uint32_t address) const;
        bool isEmpty() const    { return sectorList.empty(); }

        Result erase (uint32_t address);
        Result eraseAll();

        /** Programs the bytes. A byte that is not erased fails the whole block with
            notErased; the bytes are still programmed as flash does it (bits only go from
            1 to 0), so the memory ends up neither old nor new there. */
        Result write (uint32_t address, const uint8_t* data, size_t length);

        /** Reads from address on, up to length bytes, stopping early at the end of the
            memory or at a sector that cannot be read. */
        Result read (uint32_t address, size_t length, std::vector<uint8_t>& out) const;

        /** The bytes of every sector in address order; for memories of a few megabytes. */
        std::vector<uint8_t> contents() const;

        /** Overwrites the memory from its first address on with the image (whatever fits). */
        void load (const std::vector<uint8_t>& image);

    private:
        /** A stretch of addresses that one sector holds: the first one listed there. */
        struct Piece
        {
            uint64_t start, end;
            size_t sector;
        };

        void mapAddresses();
        const Piece* pieceAt (uint32_t address) const;
        int indexOf (uint32_t address) const;

        /** Puts bytes into one sector from offset on, each ANDed into what is there (as
            programming does) or stored as it is; returns true if every byte was erased. */
        bool put (size_t sector, uint32_t offset, const uint8_t* data, size_t length, bool programmed);

        std::vector<Sector> sectorList;
        std::vector<Piece> pieces;    // in address order, disjoint
        MemoryContents memory;
    };
}
