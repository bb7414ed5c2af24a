#include "MemoryLayoutParser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{
    using Segments = std::vector<MemorySegment>;

    const Segments f4Segments { { 0x08000000, 16384, 4, 'g' },
                                     { 0x08010000, 65536, 1, 'g' },
                                     { 0x08020000, 131072, 7, 'g' } };

    struct LookupCase
    {
        const char* name;
        Segments segments;
        uint32_t address;
        int index;
    };

    const LookupCase lookupCases[] =
    {
        { "F4FirstSector",        f4Segments, 0x08000000, 0 },
        { "F4EndOfSmallSectors",  f4Segments, 0x0800FFFF, 0 },
        { "F4SixtyFourKSector",   f4Segments, 0x08010000, 1 },
        { "F4FirstLargeSector",   f4Segments, 0x08020000, 2 },
        { "F4LastByte",           f4Segments, 0x080FFFFF, 2 },
        { "F4PastTheEnd",         f4Segments, 0x08100000, 2 },
        { "F4Ram",                f4Segments, 0x20000000, 2 },
        { "F4TopOfAddressSpace",  f4Segments, 0xFFFFFFFF, 2 },
        { "F4BelowFlash",         f4Segments, 0x07FFFFFF, 0 },
        { "F4Zero",               f4Segments, 0x00000000, 0 },
        { "Empty",                {},                                  0x08000000, -1 },
        { "OneSegmentBelow",      { { 0x08000000, 16384, 4, 'g' } },   0x00000000, 0 },
        { "OneSegmentFarAbove",   { { 0x08000000, 16384, 4, 'g' } },   0xFFFFFFFF, 0 },
        { "SameStartLaterWins",   { { 0x08000000, 16384, 0, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08000000, 1 },
        { "SameStartAbove",       { { 0x08000000, 16384, 0, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08004000, 1 },
        { "SameStartBelow",       { { 0x08000000, 16384, 0, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x07FFFFFF, 0 },
        // Groups in descending order: the search runs from the last segment down.
        { "DescendingGroups",     { { 0x08100000, 16384, 2, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08100000, 1 },
    };

    void PrintTo (const LookupCase& c, std::ostream* os)   { *os << c.name; }

    class LookupTable : public ::testing::TestWithParam<LookupCase> {};

    TEST_P (LookupTable, FindsSegmentIndex)
    {
        const auto& c = GetParam();

        EXPECT_EQ (findDfuSeSegment (c.segments.data(), (int) c.segments.size(), c.address), c.index);
    }

    INSTANTIATE_TEST_SUITE_P (Lookups, LookupTable, ::testing::ValuesIn (lookupCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
