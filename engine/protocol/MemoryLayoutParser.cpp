#include "MemoryLayoutParser.h"

#include <algorithm>
#include <cstring>

/*  The layout notation is traditionally read with three formatted-input patterns:
        header          "@%*[^/]/%n"
        address group   "0x%x/%n"
        segment         "%hu*%u%c%c%*[,/]%n"
    The scanner below reproduces what those patterns match and where they leave the scan
    position, but it never relies on a terminator: the string comes from the device, so it
    stays inside the bytes it was given and stops at the first zero byte.

    Where the patterns would quietly accept something no bootloader sends and turn it into
    an address (a signed number, a second "0x" prefix, a number too large for its field, a
    run of sectors past the end of the 32-bit address space), the whole layout is refused
    instead: a wrong address here would point the erase step at memory the image must not
    touch. Such a number only matters once the piece around it has matched; a piece that
    does not match is ignored exactly as the patterns would ignore it.
*/

namespace
{
    constexpr uint64_t addressSpaceSize = uint64_t (1) << 32;
    constexpr uint64_t largest32 = 0xffffffffu;
    constexpr uint64_t largest16 = 0xffffu;

    /** An unsigned number as the %u and %x conversions read it, with what they would hide. */
    struct ScannedNumber
    {
        uint64_t value = 0;         // saturates just above 32 bits; nothing larger fits anywhere
        bool hadSign = false;       // '+' or '-' in front: the conversion would negate silently
        bool hadHexPrefix = false;  // "0x" again in front of the digits of %x
    };

    struct ScannedSegment
    {
        ScannedNumber count, size;
        char multiplier = 0;
        char type = 0;
    };

    bool isBlank (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

    int digitValue (char c, int base) noexcept
    {
        int value = base;

        if (c >= '0' && c <= '9')       value = c - '0';
        else if (c >= 'a' && c <= 'f')  value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')  value = c - 'A' + 10;

        return value < base ? value : -1;
    }

    size_t boundedLength (const char* text, size_t maxLength) noexcept
    {
        auto* terminator = static_cast<const char*> (std::memchr (text, 0, maxLength));
        return terminator != nullptr ? (size_t) (terminator - text) : maxLength;
    }

    //==============================================================================
    /** Walks the layout text. Every read either consumes exactly what it matched or leaves
        the position where it was, like a pattern that fails.
    */
    class LayoutScanner
    {
    public:
        LayoutScanner (const char* textToScan, size_t textLength) noexcept
            : text (textToScan), length (textLength)
        {
        }

        /** '@', a name of one or more characters other than '/', then '/'. */
        bool readHeader() noexcept
        {
            const auto start = position;

            if (skipChar ('@') && skipNameRun() && skipChar ('/'))
                return true;

            position = start;
            return false;
        }

        /** "0x" and a hexadecimal number; the '/' behind it is left for the caller. */
        bool readAddress (ScannedNumber& address) noexcept
        {
            const auto start = position;

            if (skipChar ('0') && skipChar ('x') && readNumber (16, address))
                return true;

            position = start;
            return false;
        }

        /** Count, '*', size, multiplier and type letter; the separators are left for the caller. */
        bool readSegment (ScannedSegment& segment) noexcept
        {
            const auto start = position;

            if (readNumber (10, segment.count) && skipChar ('*') && readNumber (10, segment.size)
                 && readChar (segment.multiplier) && readChar (segment.type))
                return true;

            position = start;
            return false;
        }

        bool skipChar (char expected) noexcept
        {
            if (position >= length || text[position] != expected)
                return false;

            ++position;
            return true;
        }

        /** A run of one or more ',' and '/'. */
        bool skipSeparators() noexcept
        {
            const auto start = position;

            while (position < length && (text[position] == ',' || text[position] == '/'))
                ++position;

            return position > start;
        }

    private:
        bool skipNameRun() noexcept
        {
            const auto start = position;

            while (position < length && text[position] != '/')
                ++position;

            return position > start;
        }

        /** %c: the next character as it is, blanks included. */
        bool readChar (char& c) noexcept
        {
            if (position >= length)
                return false;

            c = text[position++];
            return true;
        }

        bool startsHexPrefix() const noexcept
        {
            return position + 1 < length && text[position] == '0'
                    && (text[position + 1] == 'x' || text[position + 1] == 'X');
        }

        /** What %u (base 10) and %x (base 16) consume: leading blanks, a sign, for %x a "0x"
            prefix (which may stand without digits and then reads as 0), then every digit. */
        bool readNumber (int base, ScannedNumber& number) noexcept
        {
            const auto start = position;
            number = {};

            while (position < length && isBlank (text[position]))
                ++position;

            if (position < length && (text[position] == '+' || text[position] == '-'))
            {
                number.hadSign = true;
                ++position;
            }

            if (base == 16 && startsHexPrefix())
            {
                number.hadHexPrefix = true;
                position += 2;
            }

            const auto firstDigit = position;

            while (position < length && digitValue (text[position], base) >= 0)
            {
                const auto digit = (uint64_t) digitValue (text[position++], base);
                number.value = std::min (number.value * (uint64_t) base + digit, largest32 + 1);
            }

            if (position > firstDigit || number.hadHexPrefix)
                return true;

            position = start;
            return false;
        }

        const char* text;
        size_t length;
        size_t position = 0;
    };

    //==============================================================================
    int multiplierShift (char multiplier) noexcept
    {
        switch (multiplier)
        {
            case 'B':  return 0;
            case 'K':  return 10;
            case 'M':  return 20;
            default:   return -1;
        }
    }

    bool isHostile (const ScannedNumber& number) noexcept
    {
        return number.hadSign || number.hadHexPrefix;
    }

    /** Checks one parsed segment, appends it when it is writable and moves the address past
        its sectors. False refuses the whole layout.
    */
    bool takeSegment (const ScannedSegment& segment, uint64_t& address, std::vector<MemorySegment>& writable,
                      std::vector<MemorySegment>* notWritable)
    {
        if (isHostile (segment.count) || isHostile (segment.size)
             || segment.count.value > largest16 || segment.size.value > largest32)
            return false;

        const auto shift = multiplierShift (segment.multiplier);

        if (shift < 0)
            return false;

        const auto sectorSize = segment.size.value << shift;

        if (sectorSize > largest32)
            return false;

        // A run that ends exactly at the top of the address space is fine; one that starts
        // there or reaches beyond it would wrap round to address 0.
        const auto runEnd = address + segment.count.value * sectorSize;

        if (address > largest32 || runEnd > addressSpaceSize)
            return false;

        const MemorySegment parsed { (uint32_t) address, (uint32_t) sectorSize, (uint16_t) segment.count.value, segment.type };

        if (segment.type == 'g')
            writable.push_back (parsed);
        else if (notWritable != nullptr)
            notWritable->push_back (parsed);

        address = runEnd;
        return true;
    }
}

//==============================================================================
int parseDfuSeLayout (const char* text, size_t maxLength, std::vector<MemorySegment>& writable,
                      std::vector<MemorySegment>* notWritable)
{
    if (text == nullptr)
        return -1;

    LayoutScanner scanner (text, boundedLength (text, maxLength));

    if (! scanner.readHeader())
        return -1;

    int result = -1;   // 0 from the first segment that parses, whatever its type

    for (;;)
    {
        ScannedNumber groupAddress;

        if (! scanner.readAddress (groupAddress))
            return result;

        if (isHostile (groupAddress) || groupAddress.value > largest32)
            return -1;

        if (! scanner.skipChar ('/'))
            return result;

        auto address = groupAddress.value;
        ScannedSegment segment;

        // When no segment matches here, the same position is tried as a further address group.
        while (scanner.readSegment (segment))
        {
            if (! takeSegment (segment, address, writable, notWritable))
                return -1;

            result = 0;

            // The last segment of a layout has no separator behind it; that ends the scan.
            if (! scanner.skipSeparators())
                return result;
        }
    }
}

namespace
{
    uint64_t endOf (const MemorySegment& segment) noexcept
    {
        return (uint64_t) segment.startAddress + (uint64_t) segment.sectorCount * segment.sectorSize;
    }

    bool holds (const MemorySegment& segment, uint64_t address) noexcept
    {
        return segment.startAddress <= address && address < endOf (segment);
    }
}

int findDfuSeSegment (const MemorySegment* segments, int count, uint32_t address)
{
    if (segments == nullptr)
        return -1;

    // Of two segments that hold one address, the later wins.
    for (int i = count - 1; i >= 0; --i)
        if (holds (segments[i], address))
            return i;

    return -1;
}

namespace
{
    /** The segment that holds an address, the later of two; nothing when none does. */
    const MemorySegment* holderOf (const std::vector<MemorySegment>& writable, uint64_t address) noexcept
    {
        const MemorySegment* holder = nullptr;

        for (const auto& segment : writable)
            if (holds (segment, address))
                holder = &segment;

        return holder;
    }
}

std::optional<uint64_t> firstAddressNotWritable (const std::vector<MemorySegment>& writable,
                                                 const std::vector<MemorySegment>& notWritable,
                                                 uint64_t start, uint64_t size)
{
    const uint64_t end = start + size;
    uint64_t next = start;

    // Whatever overlaps the segment that holds the next address, at or beyond it, is an
    // address whose sectors the layout leaves in doubt.
    const auto firstOverlap = [&] (const MemorySegment* holder, uint64_t from, uint64_t to)
    {
        auto first = to;

        for (const auto* list : { &writable, &notWritable })
            for (const auto& other : *list)
                if (&other != holder && other.startAddress < to && endOf (other) > std::max<uint64_t> (from, other.startAddress))
                    first = std::min (first, std::max<uint64_t> (from, other.startAddress));

        return first;
    };

    while (next < end)
    {
        const auto* holder = holderOf (writable, next);

        if (holder == nullptr)
            return next;

        const auto holderEnd = std::min (endOf (*holder), end);
        const auto overlap = firstOverlap (holder, next, holderEnd);

        if (overlap < holderEnd)
            return overlap;

        next = holderEnd;
    }

    return std::nullopt;
}

SectorsUnder sectorsUnder (const std::vector<MemorySegment>& writable, uint64_t start, uint64_t size)
{
    SectorsUnder result;
    const uint64_t end = start + size;
    uint64_t next = start;

    // Counted run by run, never sector by sector: a layout may list millions of tiny sectors.
    while (next < end)
    {
        const auto* holder = holderOf (writable, next);

        if (holder == nullptr || holder->sectorSize == 0)
            break;

        const uint64_t sectorSize = holder->sectorSize;
        const auto firstSector = holder->startAddress + (next - holder->startAddress) / sectorSize * sectorSize;
        const auto runEnd = std::min (endOf (*holder), end);
        const auto sectors = (runEnd - firstSector + sectorSize - 1) / sectorSize;

        if (result.count == 0)
        {
            result.first = firstSector;
            result.smallest = sectorSize;
        }

        result.smallest = std::min (result.smallest, sectorSize);

        result.count += sectors;
        result.last = firstSector + (sectors - 1) * sectorSize;
        next = firstSector + sectors * sectorSize;
    }

    return result;
}
