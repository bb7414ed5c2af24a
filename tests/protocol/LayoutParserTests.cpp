#include "MemoryLayoutParser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

void PrintTo (const MemorySegment& s, std::ostream* os)
{
    *os << "{ 0x" << std::hex << s.startAddress << std::dec << ", " << s.sectorSize << ", "
        << s.sectorCount << ", '" << s.sectorType << "' }";
}

namespace
{
    using Segments = std::vector<MemorySegment>;

    MemorySegment seg (uint32_t start, uint32_t size, uint16_t count)
    {
        return { start, size, count, 'g' };
    }

    const Segments f4InternalFlash { seg (0x08000000, 16384, 4), seg (0x08010000, 65536, 1), seg (0x08020000, 131072, 7) };

    struct LayoutCase
    {
        const char* name;
        const char* text;
        int result;
        Segments segments;
    };

    const LayoutCase layoutCases[] =
    {
        // What the F4's system bootloader reports on its alternate settings. Only the first is
        // well formed: the others put a blank where the multiplier belongs.
        { "F4InternalFlash",     "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",  0, f4InternalFlash },
        { "F4OptionBytes",       "@Option Bytes  /0x1FFFC000/01*016 g",                     -1, {} },
        { "F4OtpMemory",         "@OTP Memory /0x1FFF7800/01*512 g,01*016 g",                -1, {} },
        { "F4DeviceFeature",     "@Device Feature/0xFFFF0000/01*004 g",                     -1, {} },
        { "TrailingComma",       "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg,", 0, f4InternalFlash },
        { "TrailingSlash",       "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg/", 0, f4InternalFlash },

        // Header and address group
        { "Empty",               "",                                         -1, {} },
        { "NoAt",                "Internal Flash/0x08000000/04*016Kg",       -1, {} },
        { "EmptyName",           "@/0x08000000/04*016Kg",                    -1, {} },
        { "NameWithoutSlash",    "@Internal Flash",                          -1, {} },
        { "HeaderOnly",          "@Internal Flash  /",                       -1, {} },
        { "NoAddressGroup",      "@Internal Flash  /04*016Kg",               -1, {} },
        { "GroupWithoutSegment", "@Internal Flash  /0x08000000/",            -1, {} },
        { "UpperCaseX",          "@Flash /0X08000000/02*016Kg",              -1, {} },
        { "BlankBeforeGroup",    "@Flash / 0x08000000/02*016Kg",             -1, {} },
        { "AddressWithoutSlash", "@Flash /0x08000000",                       -1, {} },
        { "NonAsciiName",        "@\xe9\xff\x01 Flash/0x08000000/02*016Kg",   0, { seg (0x08000000, 16384, 2) } },

        // Multipliers
        { "LowerCaseK",          "@Internal Flash  /0x08000000/04*016kg",    -1, {} },
        { "BlankMultiplier",     "@Flash /0x08000000/01*040 e",              -1, {} },
        { "BadSecondMultiplier", "@Flash /0x08000000/02*016Kg,03*016xg",     -1, { seg (0x08000000, 16384, 2) } },
        { "Bytes",               "@Flash /0x08000000/08*512Bg",               0, { seg (0x08000000, 512, 8) } },
        { "Megabytes",           "@Flash /0x08000000/01*001Mg",               0, { seg (0x08000000, 1048576, 1) } },

        // Type letters: only 'g' is kept, every segment moves the address on
        { "SecondNotWritable",   "@Flash /0x08000000/02*016Kg,03*016Kz",      0, { seg (0x08000000, 16384, 2) } },
        { "FirstNotWritable",    "@Flash /0x08000000/02*016Ka,02*016Kg",      0, { seg (0x08008000, 16384, 2) } },
        { "NothingWritable",     "@Flash /0x08000000/02*016Ka",               0, {} },
        { "NonAsciiType",        "@Flash /0x08000000/02*016K\xe7,01*016Kg",   0, { seg (0x08008000, 16384, 1) } },

        // Address groups and separators
        { "SecondGroupSlash",    "@Flash /0x08000000/02*016Kg/0x08100000/02*016Kg",  0, { seg (0x08000000, 16384, 2), seg (0x08100000, 16384, 2) } },
        { "SecondGroupComma",    "@Flash /0x08000000/02*016Kg,0x08100000/02*016Kg",  0, { seg (0x08000000, 16384, 2), seg (0x08100000, 16384, 2) } },
        { "EmptyFirstGroup",     "@Flash /0x08000000/0x08100000/02*016Kg",           0, { seg (0x08100000, 16384, 2) } },
        { "ZeroCount",           "@Flash /0x08000000/00*016Kg,02*016Kg",             0, { seg (0x08000000, 16384, 0), seg (0x08000000, 16384, 2) } },
        { "SeparatorRun",        "@Flash /0x08000000/02*016Kg,,/02*016Kg",           0, { seg (0x08000000, 16384, 2), seg (0x08008000, 16384, 2) } },
        { "SemicolonEndsScan",   "@Flash /0x08000000/02*016Kg;02*016Kg",             0, { seg (0x08000000, 16384, 2) } },
        { "MissingTypeAtEnd",    "@Flash /0x08000000/02*016Kg,02*016K",              0, { seg (0x08000000, 16384, 2) } },
        { "GroupWithoutSlash",   "@Flash /0x08000000/02*016Kg,0x08100000",           0, { seg (0x08000000, 16384, 2) } },
        { "GarbageAfterLast",    "@Flash /0x08000000/02*016Kg,-*x",                  0, { seg (0x08000000, 16384, 2) } },

        // Numbers: blanks before a number are skipped, nowhere else; leading zeros are fine
        { "BlanksBeforeNumbers", "@Flash /0x \t08000000/ 02*\n016Kg",                 0, { seg (0x08000000, 16384, 2) } },
        { "BlankBeforeStar",     "@Flash /0x08000000/02 *016Kg",                     -1, {} },
        { "BlankBeforeLetter",   "@Flash /0x08000000/02*016 Kg",                     -1, {} },
        { "LongLeadingZeros",    "@Flash /0x000000000000000008000000/0000000002*000000000000016Kg",  0, { seg (0x08000000, 16384, 2) } },
        { "HexInCount",          "@Flash /0x08000000/0x10*016Kg",                    -1, {} },

        // Forms the bootloader never sends, which would otherwise be read as some other number
        { "SignedCount",         "@Flash /0x08000000/-2*016Kg",                      -1, {} },
        { "PlusCount",           "@Flash /0x08000000/+2*016Kg",                      -1, {} },
        { "SignedSize",          "@Flash /0x08000000/02*-16Kg",                      -1, {} },
        { "SignedLaterCount",    "@Flash /0x08000000/02*016Kg,-0*016Kg",             -1, { seg (0x08000000, 16384, 2) } },
        { "SignedAddress",       "@Flash /0x-8000000/02*016Kg",                      -1, {} },
        { "SecondHexPrefix",     "@Flash /0x0x08000000/02*016Kg",                    -1, {} },
        { "BarePrefixAgain",     "@Flash /0x08000000/02*016Kg,0x0X/",                -1, { seg (0x08000000, 16384, 2) } },

        // Numbers that do not fit their fields
        { "LargestCount",        "@Flash /0x00000000/65535*001Kg",            0, { seg (0x00000000, 1024, 65535) } },
        { "CountTooLarge",       "@Flash /0x08000000/65536*001Kg",           -1, {} },
        { "HugeCount",           "@Flash /0x08000000/02*016Kg,99999999999999999999999*016Kg", -1, { seg (0x08000000, 16384, 2) } },
        { "LargestSize",         "@Flash /0x00000000/01*4294967295Bg",        0, { seg (0x00000000, 0xffffffff, 1) } },
        { "SizeTooLarge",        "@Flash /0x00000000/01*4294967296Bg",       -1, {} },
        { "KilobytesTooLarge",   "@Flash /0x00000000/01*4194304Kg",          -1, {} },
        { "LargestKilobytes",    "@Flash /0x00000000/01*4194303Kg",           0, { seg (0x00000000, 0xfffffc00, 1) } },
        { "MegabytesTooLarge",   "@Flash /0x00000000/01*4096Mg",             -1, {} },
        { "AddressTooLarge",     "@Flash /0x100000000/02*016Kg",             -1, {} },
        { "LateAddressTooLarge", "@Flash /0x08000000/02*016Kg,0x100000000",  -1, { seg (0x08000000, 16384, 2) } },
        { "RunTooLarge",         "@Flash /0x00000000/65535*128Kg",           -1, {} },
        { "RunEndsAtTop",        "@Flash /0xFFFF0000/01*064Kg",               0, { seg (0xffff0000, 65536, 1) } },
        { "RunWraps",            "@Flash /0xFFFF0000/02*064Kg",              -1, {} },
        { "SkippedRunWraps",     "@Flash /0xFFFF0000/02*064Ka",              -1, {} },
        { "SegmentAfterTop",     "@Flash /0xFFFF0000/01*064Kg,00*001Kg",     -1, { seg (0xffff0000, 65536, 1) } },
        { "NewGroupAfterTop",    "@Flash /0xFFFF0000/01*064Kg/0x08000000/01*016Kg",  0, { seg (0xffff0000, 65536, 1), seg (0x08000000, 16384, 1) } },
        { "UnmatchedHugeNumber", "@Flash /0x08000000/02*016Kg,99999999999;",  0, { seg (0x08000000, 16384, 2) } },
    };

    /** Copies the text into a heap block of exactly `length` bytes, so that a read past its end
        is a read past an allocation. */
    std::unique_ptr<char[]> exactCopy (const char* text, size_t length)
    {
        auto copy = std::make_unique<char[]> (length);
        std::memcpy (copy.get(), text, length);
        return copy;
    }

    void PrintTo (const LayoutCase& c, std::ostream* os)   { *os << c.name; }

    class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

    TEST_P (LayoutTable, ParsesToExpectedSegments)
    {
        const auto& c = GetParam();
        Segments parsed;

        EXPECT_EQ (parseDfuSeLayout (c.text, std::strlen (c.text) + 1, parsed), c.result);
        EXPECT_EQ (parsed, c.segments);
    }

    TEST_P (LayoutTable, NeedsNoTerminator)
    {
        const auto& c = GetParam();
        const auto length = std::strlen (c.text);
        Segments parsed;

        EXPECT_EQ (parseDfuSeLayout (exactCopy (c.text, length).get(), length, parsed), c.result);
        EXPECT_EQ (parsed, c.segments);
    }

    INSTANTIATE_TEST_SUITE_P (Layouts, LayoutTable, ::testing::ValuesIn (layoutCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    //==============================================================================
    TEST (LayoutBounds, StopsAtMaxLengthWithoutTerminator)
    {
        // The bytes beyond the limit would complete the second segment if they were read.
        const char full[] = "@Flash /0x08000000/02*016Kg,03*016Kg";
        const auto limit = sizeof (full) - 2;
        const auto bounded = exactCopy (full, limit);
        Segments parsed;

        EXPECT_EQ (parseDfuSeLayout (bounded.get(), limit, parsed), 0);
        EXPECT_EQ (parsed, Segments { seg (0x08000000, 16384, 2) });
    }

    TEST (LayoutBounds, LimitInsideTheOnlySegmentLeavesNothing)
    {
        const char full[] = "@Flash /0x08000000/02*016Kg";
        const auto bounded = exactCopy (full, sizeof (full) - 2);
        Segments parsed;

        EXPECT_EQ (parseDfuSeLayout (bounded.get(), sizeof (full) - 2, parsed), -1);
        EXPECT_TRUE (parsed.empty());
    }

    TEST (LayoutBounds, LimitInsideTheHeader)
    {
        const char full[] = "@Flash /0x08000000/02*016Kg";
        Segments parsed;

        for (size_t limit = 0; limit < 8; ++limit)
            EXPECT_EQ (parseDfuSeLayout (exactCopy (full, limit).get(), limit, parsed), -1) << limit;

        EXPECT_TRUE (parsed.empty());
    }

    TEST (LayoutBounds, StopsAtEmbeddedZero)
    {
        const char afterSegment[] = "@Flash /0x08000000/02*016Kg\0,03*016Kg";
        const char asTypeLetter[] = "@Flash /0x08000000/02*016K\0g";
        const char inName[]       = "@Fl\0ash /0x08000000/02*016Kg";
        Segments parsed;

        EXPECT_EQ (parseDfuSeLayout (afterSegment, sizeof (afterSegment), parsed), 0);
        EXPECT_EQ (parsed, Segments { seg (0x08000000, 16384, 2) });

        parsed.clear();
        EXPECT_EQ (parseDfuSeLayout (asTypeLetter, sizeof (asTypeLetter), parsed), -1);
        EXPECT_EQ (parseDfuSeLayout (inName, sizeof (inName), parsed), -1);
        EXPECT_TRUE (parsed.empty());
    }

    TEST (LayoutBounds, NoText)
    {
        Segments parsed;

        EXPECT_EQ (parseDfuSeLayout (nullptr, 100, parsed), -1);
        EXPECT_TRUE (parsed.empty());
    }

    TEST (LayoutAppend, KeepsWhatTheListHeldBefore)
    {
        Segments parsed { seg (0x20000000, 1024, 1) };

        EXPECT_EQ (parseDfuSeLayout ("@Flash /0x08000000/02*016Kg", 100, parsed), 0);
        EXPECT_EQ (parsed, (Segments { seg (0x20000000, 1024, 1), seg (0x08000000, 16384, 2) }));
    }
}
