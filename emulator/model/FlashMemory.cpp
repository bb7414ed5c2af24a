#include "FlashMemory.h"

#include <algorithm>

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

        // A layout string that asks for more is cut short rather than eating the test machine.
        constexpr uint64_t maximumBytes = 64 * 1024 * 1024;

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
        FlashMemory memory;
        LayoutReader reader { layout };

        if (! reader.literal ('@'))
            return memory;

        auto nameEnd = layout.find ('/');

        if (nameEnd == std::string::npos)
            return memory;

        reader.position = nameEnd + 1;
        uint64_t totalBytes = 0;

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

                for (uint64_t i = 0; i < count && address + sectorSize <= 0x100000000ull
                                        && totalBytes + sectorSize <= maximumBytes; ++i)
                {
                    totalBytes += sectorSize;
                    memory.sectorList.push_back ({ uint32_t (address), uint32_t (sectorSize), access });
                    memory.bytes.emplace_back (size_t (sectorSize), uint8_t (0xFF));
                    address += sectorSize;
                }

                if (! reader.literal (','))
                {
                    reader.literal ('/');
                    break;
                }
            }
        }

        return memory;
    }

    int FlashMemory::indexOf (uint32_t address) const
    {
        for (size_t i = 0; i < sectorList.size(); ++i)
            if (sectorList[i].holds (address))
                return int (i);

        return -1;
    }

    const Sector* FlashMemory::sectorAt (uint32_t address) const
    {
        auto index = indexOf (address);
        return index < 0 ? nullptr : &sectorList[size_t (index)];
    }

    uint8_t* FlashMemory::byteAt (uint32_t address)
    {
        auto index = indexOf (address);

        if (index < 0)
            return nullptr;

        return &bytes[size_t (index)][address - sectorList[size_t (index)].start];
    }

    FlashMemory::Result FlashMemory::erase (uint32_t address)
    {
        auto index = indexOf (address);

        if (index < 0)
            return Result::outsideMemory;

        if ((sectorList[size_t (index)].access & Sector::erasable) == 0)
            return Result::notAllowed;

        std::fill (bytes[size_t (index)].begin(), bytes[size_t (index)].end(), uint8_t (0xFF));
        return Result::ok;
    }

    FlashMemory::Result FlashMemory::eraseAll()
    {
        for (size_t i = 0; i < sectorList.size(); ++i)
            if ((sectorList[i].access & Sector::erasable) != 0)
                std::fill (bytes[i].begin(), bytes[i].end(), uint8_t (0xFF));

        return Result::ok;
    }

    FlashMemory::Result FlashMemory::write (uint32_t address, const uint8_t* data, size_t length)
    {
        if (uint64_t (address) + length > 0x100000000ull)
            return Result::outsideMemory;

        for (size_t i = 0; i < length; ++i)
        {
            auto sector = sectorAt (uint32_t (address + i));

            if (sector == nullptr)
                return Result::outsideMemory;

            if ((sector->access & Sector::writable) == 0)
                return Result::notAllowed;
        }

        auto result = Result::ok;

        for (size_t i = 0; i < length; ++i)
        {
            auto* target = byteAt (uint32_t (address + i));

            if (*target != 0xFF)
                result = Result::notErased;

            *target &= data[i];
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

            out.push_back (bytes[size_t (index)][address + i - sectorList[size_t (index)].start]);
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
            all.insert (all.end(), bytes[i].begin(), bytes[i].end());

        return all;
    }

    void FlashMemory::load (const std::vector<uint8_t>& image)
    {
        if (sectorList.empty())
            return;

        auto first = std::min_element (sectorList.begin(), sectorList.end(),
                                       [] (const Sector& a, const Sector& b) { return a.start < b.start; })->start;

        for (size_t i = 0; i < image.size() && uint64_t (first) + i < 0x100000000ull; ++i)
            if (auto* target = byteAt (uint32_t (first + i)))
                *target = image[i];
    }
}
