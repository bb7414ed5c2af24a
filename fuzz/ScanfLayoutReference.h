#pragma once

#include "MemorySegment.h"

#include <cstdint>
#include <cstdio>
#include <vector>

/** The layout notation read the classic way, with the C library's formatted input on a
    zero-terminated copy of the text. The layout fuzzer holds the bounded scanner against it.

    It also refuses what the bounded scanner refuses on purpose (a sign or a second "0x" in
    front of a number, numbers too large for their fields, runs past the top of the address
    space), detected here with separate wider reads of the same text, so that both must agree
    exactly on every input.
*/
namespace scanfreference
{
    struct Result
    {
        int result = -1;
        std::vector<MemorySegment> segments;
        std::vector<int> groups;   // which address group each segment belongs to
    };

    inline bool isSign (char c)   { return c == '+' || c == '-'; }

    /** True when the address group at `p`, known to match, carries a form or value that the
        plain %x would silently turn into some other address. */
    inline bool addressIsRefused (const char* p)
    {
        int blanksEnd = 0;
        unsigned long wide = 0;
        std::sscanf (p, "0x %n", &blanksEnd);
        std::sscanf (p, "0x%lx", &wide);

        const char* number = p + blanksEnd;
        const bool secondPrefix = number[0] == '0' && (number[1] == 'x' || number[1] == 'X');
        return isSign (*number) || secondPrefix || wide > 0xffffffffUL;
    }

    /** The same for a segment known to match: signs, or a count or size too large. */
    inline bool segmentIsRefused (const char* p)
    {
        int countStart = 0, sizeStart = 0;
        unsigned long count = 0, size = 0;
        std::sscanf (p, " %n", &countStart);
        std::sscanf (p, "%*u* %n", &sizeStart);
        std::sscanf (p, "%lu*%lu", &count, &size);

        return isSign (p[countStart]) || isSign (p[sizeStart]) || count > 0xffffUL || size > 0xffffffffUL;
    }

    inline Result parse (const char* text)
    {
        Result r;
        int consumed = 0;
        std::sscanf (text, "@%*[^/]/%n", &consumed);

        if (consumed == 0)
            return r;

        const char* p = text + consumed;

        for (int group = 0;; ++group)
        {
            unsigned int address = 0;
            consumed = 0;

            if (std::sscanf (p, "0x%x/%n", &address, &consumed) < 1)
                return r;

            if (addressIsRefused (p))
                return { -1, r.segments, r.groups };

            if (consumed == 0)
                return r;

            p += consumed;
            uint64_t current = address;

            for (;;)
            {
                unsigned short count = 0;
                unsigned int size = 0;
                char multiplier = 0, type = 0;
                consumed = 0;

                if (std::sscanf (p, "%hu*%u%c%c%*[,/]%n", &count, &size, &multiplier, &type, &consumed) < 4)
                    break;

                if (segmentIsRefused (p))
                    return { -1, r.segments, r.groups };

                const int shift = multiplier == 'B' ? 0 : multiplier == 'K' ? 10 : multiplier == 'M' ? 20 : -1;

                if (shift < 0)
                    return { -1, r.segments, r.groups };

                const uint64_t sectorSize = (uint64_t) size << shift;
                const uint64_t end = current + count * sectorSize;

                if (sectorSize > 0xffffffffu || current > 0xffffffffu || end > (uint64_t (1) << 32))
                    return { -1, r.segments, r.groups };

                if (type == 'g')
                {
                    r.segments.push_back ({ (uint32_t) current, (uint32_t) sectorSize, count, type });
                    r.groups.push_back (group);
                }

                current = end;
                r.result = 0;

                if (consumed == 0)
                    return r;

                p += consumed;
            }
        }
    }
}
