// Reading the flash layout from the bootloader's interface string.
#include "EmulatedBootloader.h"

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

TEST_F (LayoutRead, RefusedLayouts)
{
    struct Case
    {
        const char* name;
        std::string layout;
        bool stringIndexZero;
        std::vector<Fault> faults;
        const char* text;
    };

    const Case cases[] = {
        { "no string",           layouts::f4InternalFlash, true,  {}, "Guru meditation 0x231." },
        { "string unreadable",   layouts::f4InternalFlash, false, { Fault::on (RequestKind::getString).stall() }, "Guru meditation 0x231." },
        { "not a layout",        "Internal Flash",         false, {}, "Guru meditation 0x232." },
        { "past 4 GB",           "@Flash /0xFFFF0000/08*016Kg", false, {}, "Guru meditation 0x232." },
        { "sectors of no bytes", "@Flash /0x08000000/04*000Kg", false, {}, "Guru meditation 0x232." },
        { "nothing writable",    "@Flash /0x08000000/02*016Ka", false, {}, "Guru meditation 0x233." },
    };

    for (const auto& c : cases)
    {
        freshBus();
        DeviceConfig config;
        config.layout = c.layout;
        config.layoutStringIndexZero = c.stringIndexZero;
        config.faults = c.faults;
        bus->plug (config);
        auto& engine = openedEngine();

        EXPECT_EQ (engine.readMemoryLayout(), -1) << c.name;
        EXPECT_EQ (engine.resultMessage, juce::String (c.text)) << c.name;
    }
}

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
