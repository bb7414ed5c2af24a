// Feeds arbitrary bytes to the layout parser as the device could send them: no terminator,
// zero bytes anywhere, any byte values. AddressSanitizer reports any read outside the bytes
// handed over; the checks below abort on a result that breaks the parser's promises.

#include "MemoryLayoutParser.h"
#include "ScanfLayoutReference.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{
    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "layout fuzzer: %s\n", what);
        std::abort();
    }

    void printSegments (const char* label, int result, const std::vector<MemorySegment>& segments)
    {
        std::fprintf (stderr, "%s: result %d\n", label, result);

        for (const auto& s : segments)
            std::fprintf (stderr, "  { 0x%08x, %u, %u, '%c' }\n", (unsigned) s.startAddress,
                          (unsigned) s.sectorSize, (unsigned) s.sectorCount, s.sectorType);
    }

    /** Every segment is writable, its run stays below 4 GiB, and within one address group each
        segment starts at or after the end of the one before it. */
    void checkSegments (const std::vector<MemorySegment>& segments, const std::vector<int>& groups)
    {
        for (size_t i = 0; i < segments.size(); ++i)
        {
            const auto& s = segments[i];
            const auto end = (uint64_t) s.startAddress + (uint64_t) s.sectorCount * s.sectorSize;

            if (s.sectorType != 'g')
                fail ("a segment that is not writable was kept");

            if (end > (uint64_t (1) << 32))
                fail ("a segment runs past the top of the address space");

            if (i > 0 && groups[i] == groups[i - 1])
            {
                const auto& previous = segments[i - 1];
                const auto previousEnd = (uint64_t) previous.startAddress + (uint64_t) previous.sectorCount * previous.sectorSize;

                if (s.startAddress < previousEnd)
                    fail ("a segment starts before the end of the one before it in its group");
            }
        }
    }

    bool holds (const MemorySegment& s, uint32_t address)
    {
        return s.startAddress <= address && address - s.startAddress < (uint64_t) s.sectorCount * s.sectorSize;
    }

    /** The lookup gives the last segment that holds the address, or -1 when none does. */
    void checkLookup (const std::vector<MemorySegment>& segments, uint32_t address)
    {
        const int count = (int) segments.size();
        const int found = findDfuSeSegment (segments.data(), count, address);

        if (found < -1 || found >= count)
            fail ("lookup gave an index outside the list");

        for (int i = found + 1; i < count; ++i)
            if (holds (segments[(size_t) i], address))
                fail ("lookup missed a later segment that holds the address");

        if (found >= 0 && ! holds (segments[(size_t) found], address))
            fail ("lookup gave a segment that does not hold the address");
    }

    /** The image fits only when one writable segment alone holds each of its bytes; where it
        does not, the reported address lies inside the image and is not held that way. */
    void checkFit (const std::vector<MemorySegment>& writable, const std::vector<MemorySegment>& notWritable, uint64_t imageSize)
    {
        const uint64_t start = writable.empty() ? 0x08000000 : writable.front().startAddress;
        const uint64_t end = start + imageSize;
        const auto missing = firstAddressNotWritable (writable, notWritable, start, imageSize);

        if (writable.empty())
        {
            if (imageSize > 0 && missing != start)
                fail ("an image fitted a layout without writable memory");

            return;
        }

        const auto heldByOneWritable = [&] (uint64_t address)
        {
            int holders = 0;
            bool writableHolds = false;

            for (const auto* list : { &writable, &notWritable })
                for (const auto& s : *list)
                    if (address < (uint64_t (1) << 32) && holds (s, (uint32_t) address))
                    {
                        ++holders;
                        writableHolds = list == &writable;
                    }

            return holders == 1 && writableHolds;
        };

        if (missing)
        {
            if (*missing < start || *missing >= end)
                fail ("the first address that cannot be written lies outside the image");

            if (heldByOneWritable (*missing))
                fail ("an address that one writable segment alone holds was reported as not writable");

            return;
        }

        if (imageSize > 0 && (! heldByOneWritable (start) || ! heldByOneWritable (end - 1)))
            fail ("an image fitted whose first or last byte is not writable");

        for (const auto* list : { &writable, &notWritable })
            for (const auto& s : *list)
                if ((uint64_t) s.sectorCount * s.sectorSize > 0 && s.startAddress >= start && s.startAddress < end && ! heldByOneWritable (s.startAddress))
                    fail ("an image fitted across a segment that is not writable or overlaps another");
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // An exactly sized block of its own, so that one byte too far is a heap overflow.
    auto bytes = std::make_unique<char[]> (size);

    if (size > 0)
        std::memcpy (bytes.get(), data, size);

    std::vector<MemorySegment> segments;
    const int result = parseDfuSeLayout (bytes.get(), size, segments);

    if (result != 0 && result != -1)
        fail ("result is neither 0 nor -1");

    const std::string terminated (reinterpret_cast<const char*> (data), size);
    const auto reference = scanfreference::parse (terminated.c_str());

    if (result != reference.result || segments != reference.segments)
    {
        printSegments ("bounded scanner", result, segments);
        printSegments ("formatted-input reference", reference.result, reference.segments);
        fail ("the bounded scanner and the formatted-input reference disagree");
    }

    checkSegments (segments, reference.groups);

    uint32_t address = 0;

    for (size_t i = 0; i < size && i < 4; ++i)
        address = (address << 8) | data[size - 1 - i];

    checkLookup (segments, address);

    if (! segments.empty())
        checkLookup (segments, segments.back().startAddress);

    std::vector<MemorySegment> writable, notWritable;
    parseDfuSeLayout (bytes.get(), size, writable, &notWritable);

    if (writable != segments)
        fail ("asking for the segments that are not writable changed the writable ones");

    checkFit (writable, notWritable, address);

    return 0;
}
