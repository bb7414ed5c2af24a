#include "FlashMemory.h"

#include <algorithm>
#include <map>

namespace dfuse_emulator
{
    namespace
    {
        int digitValue (char c)
        {
            if (c >= '0' && c <= '9')   return c - '0';
            if (c >= 'a' && c <= 'f')   return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')   return c - 'A' + 10;
            return -1;
        }

        /** A small reader over the layout string: each read either consumes what it
            matched or leaves the position where it was. */
        struct LayoutReader
        {
            const std::string& text;
            size_t position = 0;

            bool literal (char c)
            {
                if (position < text.size() && text[position] == c)
                {
                    ++position;
                    return true;
                }

                return false;
            }

            bool number (int base, uint64_t& value)
            {
                size_t end = position;
                value = 0;

                for (; end < text.size(); ++end)
                {
                    auto digit = digitValue (text[end]);

                    if (digit < 0 || digit >= base)
                        break;

                    value = value * uint64_t (base) + uint64_t (digit);
                }

                if (end == position)
                    return false;

                position = end;
                return true;
            }

            bool any (char& c)
            {
                if (position >= text.size())
                    return false;

                c = text[position++];
                return true;
            }
        };

        // A layout string that asks for more sectors is cut short rather than eating the
        // test machine; the bytes cost nothing until they differ.
        constexpr size_t maximumSectors = size_t (1) << 22;

        uint32_t unitMultiplier (char unit)
        {
            switch (unit)
            {
                case 'B': case ' ': return 1;
                case 'K':           return 1024;
                case 'M':           return 1024 * 1024;
                default:            return 0;
            }
        }

        /** count '*' size unit type, e.g. "04*016Kg"; false leaves the reader unusable. */
        bool readSegment (LayoutReader& reader, uint64_t& count, uint64_t& sectorSize, uint8_t& access)
        {
            char unit = 0, type = 0;

            if (! (reader.number (10, count) && reader.literal ('*') && reader.number (10, sectorSize)
                    && reader.any (unit) && reader.any (type)))
                return false;

            auto multiplier = unitMultiplier (unit);

            if (multiplier == 0 || type < 'a' || type > 'g')
                return false;

            sectorSize *= multiplier;
            access = uint8_t (type - 'a' + 1);
            return true;
        }
    }

    FlashMemory FlashMemory::fromLayout (const std::string& layout)
    {
        FlashMemory flash;
        LayoutReader reader { layout };

        if (! reader.literal ('@'))
            return flash;

        auto nameEnd = layout.find ('/');

        if (nameEnd == std::string::npos)
            return flash;

        reader.position = nameEnd + 1;

        while (reader.literal ('0') && reader.literal ('x'))
        {
            uint64_t address = 0;

            if (! (reader.number (16, address) && reader.literal ('/')))
                break;

            for (;;)
            {
                uint64_t count = 0, sectorSize = 0;
                uint8_t access = 0;
                auto segmentStart = reader.position;

                if (! readSegment (reader, count, sectorSize, access))
                {
                    reader.position = segmentStart;
                    break;
                }

                for (uint64_t i = 0; i < count && sectorSize > 0 && address + sectorSize <= 0x100000000ull
                                        && flash.sectorList.size() < maximumSectors; ++i)
                {
                    flash.sectorList.push_back ({ uint32_t (address), uint32_t (sectorSize), access });
                    flash.memory.sectors.push_back ({ uint32_t (address), uint32_t (sectorSize), char ('a' + access - 1) });
                    address += sectorSize;
                }

                if (! reader.literal (','))
                {
                    reader.literal ('/');
                    break;
                }
            }
        }

        flash.mapAddresses();
        return flash;
    }

    void FlashMemory::mapAddresses()
    {
        // Painted from the last sector listed to the first, so that the first one listed
        // holds an address where sectors overlap.
        std::map<uint64_t, Piece> painted;

        for (size_t i = sectorList.size(); i-- > 0;)
        {
            const auto start = uint64_t (sectorList[i].start), end = sectorList[i].end();
            auto it = painted.lower_bound (start);

            if (it != painted.begin())
            {
                auto before = std::prev (it);

                if (before->second.end > start)
                {
                    if (before->second.end > end)
                        painted[end] = { end, before->second.end, before->second.sector };

                    before->second.end = start;
                }
            }

            while (it != painted.end() && it->first < end)
            {
                if (it->second.end > end)
                    painted[end] = { end, it->second.end, it->second.sector };

                it = painted.erase (it);
            }

            painted[start] = { start, end, i };
        }

        pieces.clear();

        for (auto& entry : painted)
            pieces.push_back (entry.second);
    }

    const FlashMemory::Piece* FlashMemory::pieceAt (uint32_t address) const
    {
        auto it = std::upper_bound (pieces.begin(), pieces.end(), uint64_t (address),
                                    [] (uint64_t a, const Piece& piece) { return a < piece.start; });

        if (it == pieces.begin())
            return nullptr;

        --it;
        return address < it->end ? &*it : nullptr;
    }

    int FlashMemory::indexOf (uint32_t address) const
    {
        auto* piece = pieceAt (address);
        return piece == nullptr ? -1 : int (piece->sector);
    }

    const Sector* FlashMemory::sectorAt (uint32_t address) const
    {
        auto index = indexOf (address);
        return index < 0 ? nullptr : &sectorList[size_t (index)];
    }

    bool FlashMemory::put (size_t sector, uint32_t offset, const uint8_t* data, size_t length, bool programmed)
    {
        auto& held = memory.sectors[sector];
        bool allErased = true;

        // Stored as it is over a whole sector of one value: no page needed.
        if (! programmed && offset == 0 && length == held.size
              && std::all_of (data, data + length, [data] (uint8_t b) { return b == data[0]; }))
        {
            memory.pages.erase (memory.pages.lower_bound (MemoryContents::pageKey (sector, 0)),
                                memory.pages.lower_bound (MemoryContents::pageKey (sector + 1, 0)));
            held.fill = data[0];
            return true;
        }

        for (size_t done = 0; done < length;)
        {
            const auto at = uint32_t (offset + done);
            const auto pageStart = at & ~(MemoryContents::pageSize - 1);
            auto found = memory.pages.find (MemoryContents::pageKey (sector, at));

            if (found == memory.pages.end())
            {
                const auto pageLength = std::min<uint64_t> (MemoryContents::pageSize, uint64_t (held.size) - pageStart);
                found = memory.pages.emplace (MemoryContents::pageKey (sector, at), std::vector<uint8_t> (size_t (pageLength), held.fill)).first;
            }

            auto& page = found->second;
            const auto inPage = size_t (at - pageStart);
            const auto count = std::min (length - done, page.size() - inPage);

            for (size_t i = 0; i < count; ++i)
            {
                auto& target = page[inPage + i];
                allErased = allErased && target == 0xFF;
                target = programmed ? uint8_t (target & data[done + i]) : data[done + i];
            }

            done += count;

            // A sector of one page that is one value again needs no page.
            if (page.size() == held.size && std::all_of (page.begin(), page.end(), [&page] (uint8_t b) { return b == page[0]; }))
            {
                held.fill = page[0];
                memory.pages.erase (found);
            }
        }

        return allErased;
    }

    FlashMemory::Result FlashMemory::erase (uint32_t address)
    {
        auto index = indexOf (address);

        if (index < 0)
            return Result::outsideMemory;

        if ((sectorList[size_t (index)].access & Sector::erasable) == 0)
            return Result::notAllowed;

        const auto sector = size_t (index);
        memory.pages.erase (memory.pages.lower_bound (MemoryContents::pageKey (sector, 0)),
                            memory.pages.lower_bound (MemoryContents::pageKey (sector + 1, 0)));
        memory.sectors[sector].fill = 0xFF;
        ++memory.sectors[sector].erases;
        return Result::ok;
    }

    FlashMemory::Result FlashMemory::eraseAll()
    {
        for (size_t i = 0; i < sectorList.size(); ++i)
        {
            if ((sectorList[i].access & Sector::erasable) != 0)
            {
                memory.pages.erase (memory.pages.lower_bound (MemoryContents::pageKey (i, 0)),
                                    memory.pages.lower_bound (MemoryContents::pageKey (i + 1, 0)));
                memory.sectors[i].fill = 0xFF;
                ++memory.sectors[i].erases;
            }
        }

        return Result::ok;
    }

    FlashMemory::Result FlashMemory::write (uint32_t address, const uint8_t* data, size_t length)
    {
        if (uint64_t (address) + length > 0x100000000ull)
            return Result::outsideMemory;

        const uint64_t end = uint64_t (address) + length;

        for (uint64_t at = address; at < end;)
        {
            auto* piece = pieceAt (uint32_t (at));

            if (piece == nullptr)
                return Result::outsideMemory;

            if ((sectorList[piece->sector].access & Sector::writable) == 0)
                return Result::notAllowed;

            at = piece->end;
        }

        auto result = Result::ok;

        for (uint64_t at = address; at < end;)
        {
            auto* piece = pieceAt (uint32_t (at));
            const auto count = size_t (std::min (end, piece->end) - at);

            if (! put (piece->sector, uint32_t (at - sectorList[piece->sector].start), data + (at - address), count, true))
                result = Result::notErased;

            at += count;
        }

        return result;
    }

    FlashMemory::Result FlashMemory::read (uint32_t address, size_t length, std::vector<uint8_t>& out) const
    {
        out.clear();

        for (size_t i = 0; i < length && uint64_t (address) + i < 0x100000000ull; ++i)
        {
            auto index = indexOf (uint32_t (address + i));

            if (index < 0 || (sectorList[size_t (index)].access & Sector::readable) == 0)
                break;

            out.push_back (memory.at (size_t (index), uint32_t (address + i - sectorList[size_t (index)].start)));
        }

        if (! out.empty() || length == 0)
            return Result::ok;

        return sectorAt (address) == nullptr ? Result::outsideMemory : Result::notAllowed;
    }

    std::vector<uint8_t> FlashMemory::contents() const
    {
        std::vector<size_t> order (sectorList.size());

        for (size_t i = 0; i < order.size(); ++i)
            order[i] = i;

        std::stable_sort (order.begin(), order.end(),
                          [this] (size_t a, size_t b) { return sectorList[a].start < sectorList[b].start; });

        std::vector<uint8_t> all;

        for (auto i : order)
        {
            const auto from = all.size();
            all.resize (from + sectorList[i].size, memory.sectors[i].fill);

            for (auto offset : memory.pageOffsets (i))
            {
                auto* page = memory.pageAt (i, offset);
                std::copy (page->begin(), page->end(), all.begin() + long (from + offset));
            }
        }

        return all;
    }

    void FlashMemory::load (const std::vector<uint8_t>& image)
    {
        if (sectorList.empty() || image.empty())
            return;

        auto first = std::min_element (sectorList.begin(), sectorList.end(),
                                       [] (const Sector& a, const Sector& b) { return a.start < b.start; })->start;
        const uint64_t end = std::min<uint64_t> (uint64_t (first) + image.size(), 0x100000000ull);

        // Stretch by stretch, each into the sector that holds it.
        for (auto& piece : pieces)
        {
            const auto from = std::max<uint64_t> (piece.start, first), to = std::min (piece.end, end);

            if (from < to)
                put (piece.sector, uint32_t (from - sectorList[piece.sector].start), image.data() + (from - first), size_t (to - from), false);
        }
    }
}
