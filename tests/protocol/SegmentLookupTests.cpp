#include "MemoryLayoutParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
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
        // No segment holds these: nothing may be erased or written there.
        { "F4PastTheEnd",         f4Segments, 0x08100000, -1 },
        { "F4Ram",                f4Segments, 0x20000000, -1 },
        { "F4TopOfAddressSpace",  f4Segments, 0xFFFFFFFF, -1 },
        { "F4BelowFlash",         f4Segments, 0x07FFFFFF, -1 },
        { "F4Zero",               f4Segments, 0x00000000, -1 },
        { "Empty",                {},                                  0x08000000, -1 },
        { "OneSegmentBelow",      { { 0x08000000, 16384, 4, 'g' } },   0x00000000, -1 },
        { "OneSegmentLastByte",   { { 0x08000000, 16384, 4, 'g' } },   0x0800FFFF, 0 },
        { "OneSegmentJustPast",   { { 0x08000000, 16384, 4, 'g' } },   0x08010000, -1 },
        { "OneSegmentFarAbove",   { { 0x08000000, 16384, 4, 'g' } },   0xFFFFFFFF, -1 },
        { "InAGap",               { { 0x08000000, 16384, 1, 'g' }, { 0x08008000, 16384, 1, 'g' } },  0x08004000, -1 },
        { "BehindAGap",           { { 0x08000000, 16384, 1, 'g' }, { 0x08008000, 16384, 1, 'g' } },  0x08008000, 1 },
        { "EndsAtTheTop",         { { 0xFFFF0000, 16384, 4, 'g' } },   0xFFFFFFFF, 0 },
        { "NoSectorsHoldNothing", { { 0x08000000, 16384, 0, 'g' } },   0x08000000, -1 },
        { "SameStartLaterWins",   { { 0x08000000, 16384, 0, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08000000, 1 },
        { "SameStartAbove",       { { 0x08000000, 16384, 0, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08004000, 1 },
        { "SameStartBelow",       { { 0x08000000, 16384, 0, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x07FFFFFF, -1 },
        { "OverlapLaterWins",     { { 0x08000000, 16384, 4, 'g' }, { 0x08004000, 65536, 1, 'g' } },  0x08008000, 1 },
        { "OverlapEarlierBeyond", { { 0x08000000, 16384, 4, 'g' }, { 0x08004000, 16384, 1, 'g' } },  0x08008000, 0 },
        // Groups in descending order: the search runs from the last segment down.
        { "DescendingGroups",     { { 0x08100000, 16384, 2, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08100000, 0 },
        { "DescendingGroupsLow",  { { 0x08100000, 16384, 2, 'g' }, { 0x08000000, 16384, 2, 'g' } },  0x08000000, 1 },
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

    //==============================================================================
    /** Whether an image laid from an address on fits the layout. */
    struct FitCase
    {
        const char* name;
        const char* layout;
        uint64_t imageSize;
        std::optional<uint64_t> firstMissing;   // nothing when it fits
        uint64_t start = 0x08000000;            // where the image begins
    };

    const char* const f4Layout = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    const char* const small256K = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,01*128Kg";
    constexpr uint64_t f4ImageSize = ZQ4_FIRMWARE_BYTES;

    const FitCase fitCases[] =
    {
        { "F4Image",                     f4Layout,  f4ImageSize, std::nullopt },
        { "F4WholeFlash",                f4Layout,  0x100000,    std::nullopt },
        { "F4OneByteMore",               f4Layout,  0x100001,    0x08100000 },
        { "Flash256KTooSmall",           small256K, f4ImageSize, 0x08040000 },
        { "Flash256KFilledExactly",      small256K, 0x40000,     std::nullopt },
        { "Gap",                         "@Flash /0x08000000/02*016Kg/0x08010000/06*016Kg", 65536, 0x08008000 },
        { "GapBehindTheImage",           "@Flash /0x08000000/02*016Kg/0x08010000/06*016Kg", 32768, std::nullopt },
        { "ReadOnlyRunBetween",          "@Flash /0x08000000/02*016Kg,02*016Ka,04*016Kg",   65536, 0x08008000 },
        { "ReadOnlyRunBehindTheImage",   "@Flash /0x08000000/02*016Kg,02*016Ka,04*016Kg",   32768, std::nullopt },
        { "ReadOnlyOverWritable",        "@Flash /0x08000000/04*016Kg/0x08008000/01*016Ka", 65536, 0x08008000 },
        { "WritableOverlap",             "@Flash /0x08000000/04*016Kg/0x08004000/02*064Kg", 65536, 0x08004000 },
        { "WritableOverlapBeyondImage",  "@Flash /0x08000000/04*016Kg/0x08004000/02*064Kg", 16384, std::nullopt },
        { "SameStartFirstEmpty",         "@Flash /0x08000000/00*016Kg,02*016Kg",            32768, std::nullopt },
        { "EmptyRunHoldsNothing",        "@Flash /0x08000000/02*016Kg/0x08004000/01*000Ka",  32768, std::nullopt },
        { "FirstGroupHigher",            "@Flash /0x08100000/02*016Kg/0x08000000/08*016Kg", 65536, 0x08108000, 0x08100000 },
        { "GroupsOutOfOrder",            "@Flash /0x08100000/02*016Kg/0x08000000/08*016Kg", 65536, std::nullopt },
        { "GroupsOutOfOrderTooSmall",    "@Flash /0x08100000/02*016Kg/0x08000000/08*016Kg", 0x20001, 0x08020000 },
        { "EndsAtTheTop",                "@Flash /0xFFFF0000/04*016Kg",                     65536, std::nullopt, 0xFFFF0000 },
        { "PastTheTop",                  "@Flash /0xFFFF0000/04*016Kg",                     65537, 0x100000000, 0xFFFF0000 },
        { "NothingWritable",             "@Flash /0x08000000/04*016Ka",                     1,     0x08000000 },
        // The image belongs at its start, whatever the layout offers first.
        { "StartReadOnly",               "@Flash /0x08000000/04*016Ka,01*064Kg,07*128Kg",   65536, 0x08000000 },
        { "StartBelowTheLayout",         "@Flash /0x08010000/01*064Kg,07*128Kg",            65536, 0x08000000 },
        { "StartInRam",                  "@SRAM /0x20000000/512*001Kg",                     65536, 0x08000000 },
        { "StartInsideTheLayout",        "@Flash /0x08000000/04*016Kg,01*064Kg,07*128Kg",   65536, std::nullopt, 0x08004000 },
    };

    void PrintTo (const FitCase& c, std::ostream* os)   { *os << c.name; }

    class FitTable : public ::testing::TestWithParam<FitCase> {};

    TEST_P (FitTable, FindsTheFirstAddressThatCannotBeWritten)
    {
        const auto& c = GetParam();
        Segments writable, notWritable;
        ASSERT_EQ (parseDfuSeLayout (c.layout, std::strlen (c.layout), writable, &notWritable), 0);

        EXPECT_EQ (firstAddressNotWritable (writable, notWritable, c.start, c.imageSize), c.firstMissing);
    }

    INSTANTIATE_TEST_SUITE_P (Fits, FitTable, ::testing::ValuesIn (fitCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    /** The sectors under an image that fits: how many the erase has to send, and the first and last. */
    struct SectorsCase
    {
        const char* name;
        const char* layout;
        uint64_t start, imageSize;
        uint64_t count, first, last, smallest;
    };

    const SectorsCase sectorsCases[] =
    {
        { "F4Image",            f4Layout,  0x08000000, f4ImageSize, 8, 0x08000000, 0x08060000, 16384 },
        { "F4OneSector",        f4Layout,  0x08000000, 1,           1, 0x08000000, 0x08000000, 16384 },
        { "F4FirstFourExactly", f4Layout,  0x08000000, 0x10000,     4, 0x08000000, 0x0800C000, 16384 },
        { "F4OneByteIntoFifth", f4Layout,  0x08000000, 0x10001,     5, 0x08000000, 0x08010000, 16384 },
        { "F4WholeFlash",       f4Layout,  0x08000000, 0x100000,   12, 0x08000000, 0x080E0000, 16384 },
        { "F4From128KSectors",  f4Layout,  0x08020000, 0x40000,     2, 0x08020000, 0x08040000, 131072 },
        { "StartInsideASector", f4Layout,  0x08002000, 0x4000,      2, 0x08000000, 0x08004000, 16384 },
        { "GroupsOutOfOrder",   "@Flash /0x08100000/02*016Kg/0x08000000/08*016Kg", 0x08000000, 65536, 4, 0x08000000, 0x0800C000, 16384 },
        { "TinySectors",        "@Flash /0x08000000/65535*001Bg,65535*001Bg,65535*001Bg,65535*001Bg,65535*001Bg,65535*001Bg,65535*001Bg",
                                0x08000000, 424304, 424304, 0x08000000, 0x08000000 + 424303, 1 },
        { "EndsAtTheTop",       "@Flash /0xFFFF0000/04*016Kg", 0xFFFF0000, 65536, 4, 0xFFFF0000, 0xFFFFC000, 16384 },
    };

    void PrintTo (const SectorsCase& c, std::ostream* os)   { *os << c.name; }

    class SectorsTable : public ::testing::TestWithParam<SectorsCase> {};

    TEST_P (SectorsTable, CountsTheSectorsUnderTheImage)
    {
        const auto& c = GetParam();
        Segments writable, notWritable;
        ASSERT_EQ (parseDfuSeLayout (c.layout, std::strlen (c.layout), writable, &notWritable), 0);
        ASSERT_EQ (firstAddressNotWritable (writable, notWritable, c.start, c.imageSize), std::nullopt);

        const auto sectors = sectorsUnder (writable, c.start, c.imageSize);
        EXPECT_EQ (sectors.count, c.count);
        EXPECT_EQ (sectors.first, c.first);
        EXPECT_EQ (sectors.last, c.last);
        EXPECT_EQ (sectors.smallest, c.smallest);
    }

    INSTANTIATE_TEST_SUITE_P (Sectors, SectorsTable, ::testing::ValuesIn (sectorsCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
