// Reading the flash layout from the bootloader's interface string.
#include "EmulatedBootloader.h"

#include <Failures.h>

using namespace zq4test;

using LayoutRead = EmulatedBootloaderTest;

TEST_F (LayoutRead, ReadsTheF4InternalFlash)
{
    bus->plug();
    auto& engine = openedEngine();

    ASSERT_EQ (engine.readMemoryLayout(), 0);

    const MemorySegment expected[] = {
        { 0x08000000, 16384, 4, 'g' },
        { 0x08010000, 65536, 1, 'g' },
        { 0x08020000, 131072, 7, 'g' },
    };

    ASSERT_EQ (engine.segments.size(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ (engine.segments[i], expected[i]) << i;

    EXPECT_EQ (engine.resultMessage, Updater::successText());
}

namespace
{
    struct RefusedLayoutCase
    {
        const char* name;
        const char* layout;
        bool stringIndexZero;
        bool stringStalls;
        Failure failure;
    };

    const RefusedLayoutCase refusedLayouts[] = {
        { "no_string",           layouts::f4InternalFlash,      true,  false, Failure::layoutUnreadable },
        { "string_unreadable",   layouts::f4InternalFlash,      false, true,  Failure::layoutUnreadable },
        { "not_a_layout",        "Internal Flash",              false, false, Failure::layoutMalformed },
        { "past_4_GB",           "@Flash /0xFFFF0000/08*016Kg", false, false, Failure::layoutMalformed },
        { "sectors_of_no_bytes", "@Flash /0x08000000/04*000Kg", false, false, Failure::layoutMalformed },
        { "nothing_writable",    "@Flash /0x08000000/02*016Ka", false, false, Failure::layoutNotWritable },
    };

    void PrintTo (const RefusedLayoutCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    class RefusedLayout  : public EmulatedBootloaderTest,
                           public ::testing::WithParamInterface<RefusedLayoutCase>
    {
    };
}

TEST_P (RefusedLayout, FailsWithItsText)
{
    const auto& c = GetParam();
    DeviceConfig config;
    config.layout = c.layout;
    config.layoutStringIndexZero = c.stringIndexZero;

    if (c.stringStalls)
        config.faults.push_back (Fault::on (RequestKind::getString).stall());

    bus->plug (config);
    auto& engine = openedEngine();

    EXPECT_EQ (engine.readMemoryLayout(), -1);
    EXPECT_EQ (engine.resultMessage, juce::String (failureText (c.failure)));
}

INSTANTIATE_TEST_SUITE_P (LayoutRead, RefusedLayout, ::testing::ValuesIn (refusedLayouts),
                          [] (const ::testing::TestParamInfo<RefusedLayoutCase>& info) { return std::string (info.param.name); });

TEST_F (LayoutRead, LongStringIsCutTo127Characters)
{
    // Twenty 16 KB segments in 199 characters; only the first twelve lie within 127.
    std::string layout = "@Flash /0x08000000/";
    for (int i = 0; i < 20; ++i)
        layout += "01*016Kg,";
    layout.pop_back();
    ASSERT_EQ (layout.size(), 198u);

    DeviceConfig config;
    config.layout = layout;
    bus->plug (config);
    auto& engine = openedEngine();

    ASSERT_EQ (engine.readMemoryLayout(), 0);
    ASSERT_EQ (engine.segments.size(), 12);
    EXPECT_EQ (engine.segments.getLast().startAddress, 0x08000000u + 11 * 16384);
}
