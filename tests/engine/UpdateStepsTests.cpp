// Whole updates and their failures, step by step, against the emulated bootloader.
#include "EmulatedBootloader.h"

#include <algorithm>
#include <cerrno>

using namespace zq4test;

namespace
{
    constexpr uint32_t flashBase = 0x08000000;

    /** What a DfuSe host must send to write an image: per sector an erase command, per
        block a set-address command and the data as block 2, each followed by status requests. */
    struct Download
    {
        uint8_t command = 0;           // 0x41, 0x21, or 0 for a data block
        uint32_t address = 0;
        std::vector<uint8_t> data;     // for data blocks
    };

    std::vector<Download> downloadsIn (const std::vector<LoggedRequest>& requests)
    {
        std::vector<Download> result;

        for (auto& request : requests)
        {
            if (request.bRequest != dfu::DFU_DNLOAD)
                continue;

            Download download;

            if (request.wValue == 0 && request.outData.size() == 5)
            {
                download.command = request.outData[0];
                download.address = (uint32_t) request.outData[1] | ((uint32_t) request.outData[2] << 8)
                                 | ((uint32_t) request.outData[3] << 16) | ((uint32_t) request.outData[4] << 24);
            }
            else
            {
                EXPECT_EQ (request.wValue, 2);
                download.data = request.outData;
            }

            result.push_back (download);
        }

        return result;
    }

    std::vector<Download> expectedDownloads (const std::vector<uint32_t>& sectorAddresses,
                                             const std::vector<uint32_t>& blockLengths,
                                             const uint8_t* image)
    {
        std::vector<Download> result;

        for (auto address : sectorAddresses)
            result.push_back ({ dfu::dfuseErase, address, {} });

        uint32_t offset = 0;
        for (auto length : blockLengths)
        {
            result.push_back ({ dfu::dfuseSetAddressPointer, flashBase + offset, {} });
            result.push_back ({ 0, 0, std::vector<uint8_t> (image + offset, image + offset + length) });
            offset += length;
        }

        return result;
    }

    void expectSameDownloads (const std::vector<Download>& actual, const std::vector<Download>& expected)
    {
        ASSERT_EQ (actual.size(), expected.size());

        for (size_t i = 0; i < actual.size(); ++i)
        {
            EXPECT_EQ (actual[i].command, expected[i].command) << "download " << i;
            EXPECT_EQ (actual[i].address, expected[i].address) << "download " << i;
            ASSERT_EQ (actual[i].data, expected[i].data) << "download " << i;
        }
    }

    std::vector<uint8_t> testImage (uint32_t size)
    {
        std::vector<uint8_t> image (size);
        uint32_t state = 0x12345678;

        for (auto& byte : image)
        {
            state = state * 1664525u + 1013904223u;
            byte = (uint8_t) (state >> 24);
        }

        return image;
    }

    std::vector<uint32_t> repeated (uint32_t value, int count)
    {
        return std::vector<uint32_t> ((size_t) count, value);
    }
}

//==============================================================================
using FullUpdate = EmulatedBootloaderTest;

TEST_F (FullUpdate, WritesTheImageFromEveryCorrectableStartState)
{
    struct Case { StartState start; int correctiveCalls; uint8_t correctiveRequest; };

    const Case cases[] = {
        { StartState::dfuIdle,          0, 0 },
        { StartState::dfuErrorFirmware, 1, dfu::DFU_CLRSTATUS },
        { StartState::dfuDnloadIdle,    1, dfu::DFU_ABORT },
        { StartState::dfuUploadIdle,    1, dfu::DFU_ABORT },
    };

    for (const auto& c : cases)
    {
        freshBus();
        DeviceConfig config;
        config.startState = c.start;
        const auto id = bus->plug (config);
        auto& engine = makeEngine();
        ASSERT_EQ (engine.scan(), 1);

        const auto run = driveUpdate (engine);
        const auto name = toString (c.start);
        ASSERT_EQ (run.finalResult, StepResult::tidyingUp) << name << ": " << engine.resultMessage;

        // initialise: open, one call per corrective request, idle, layout.
        std::vector<int> expectedResults (2 + (size_t) c.correctiveCalls, StepResult::initialising);
        expectedResults.push_back (StepResult::erasing);
        for (int i = 0; i < 7; ++i) expectedResults.push_back (StepResult::erasing);
        expectedResults.push_back (StepResult::programming);
        for (int i = 0; i < 207; ++i) expectedResults.push_back (StepResult::programming);
        expectedResults.push_back (StepResult::tidyingUp);
        EXPECT_EQ (run.results, expectedResults) << name;

        // The flash holds the image at 0x08000000 and nothing else was touched.
        const auto flash = bus->flash (id);
        ASSERT_GE (flash.size(), (size_t) engine.firmwareSize);
        EXPECT_TRUE (std::equal (engine.firmwareData, engine.firmwareData + engine.firmwareSize, flash.begin())) << name;
        EXPECT_TRUE (std::all_of (flash.begin() + engine.firmwareSize, flash.end(), [] (uint8_t b) { return b == 0xff; })) << name;

        // On the wire: the correction, 8 erases at the sector starts, 208 address + block pairs.
        const auto requests = classRequests (id);
        std::vector<uint32_t> blocks = repeated (2048, 207);
        blocks.push_back (368);
        expectSameDownloads (downloadsIn (requests),
                             expectedDownloads ({ 0x08000000, 0x08004000, 0x08008000, 0x0800C000,
                                                  0x08010000, 0x08020000, 0x08040000, 0x08060000 },
                                                blocks, engine.firmwareData));

        if (c.correctiveCalls > 0)
        {
            EXPECT_EQ (requests[1].bRequest, c.correctiveRequest) << name;
        }

        // Every download is followed by status requests, and the update ends on one.
        for (size_t i = 0; i + 1 < requests.size(); ++i)
        {
            if (requests[i].bRequest == dfu::DFU_DNLOAD)
            {
                EXPECT_EQ (requests[i + 1].bRequest, dfu::DFU_GETSTATUS) << name << " request " << i;
            }
        }

        EXPECT_EQ (requests.back().bRequest, dfu::DFU_GETSTATUS) << name;
        EXPECT_EQ (bus->snapshot (id).state, dfu::dfuDNLOAD_IDLE) << name;   // left in DFU mode
    }
}

TEST_F (FullUpdate, ProgressFollowsEachPhase)
{
    bus->plug();
    auto& engine = makeEngine();
    ASSERT_EQ (engine.scan(), 1);
    const double size = engine.firmwareSize;

    const auto run = driveUpdate (engine);
    ASSERT_EQ (run.finalResult, StepResult::tidyingUp);

    std::vector<double> expected { 0.33, 0.67, 1.0 };

    // Erase: the share erased, counted before the command goes out, capped at 1.
    const uint32_t sectors[] = { 16384, 16384, 16384, 16384, 65536, 131072, 131072, 131072 };
    uint32_t erased = 0;
    for (auto sector : sectors)
    {
        erased += sector;
        expected.push_back (std::min (1.0, erased / size));
    }

    // Program: the share written before this call's block.
    for (uint32_t offset = 0; offset < engine.firmwareSize; offset += 2048)
        expected.push_back (offset / size);

    EXPECT_EQ (run.progressAfterCall, expected);
    EXPECT_EQ (engine.pollInterval, 50);
}

//==============================================================================
using OtherLayouts = EmulatedBootloaderTest;

TEST_F (OtherLayouts, SectorsAndBlocksFollowTheLayout)
{
    struct Case
    {
        const char* name;
        const char* layout;
        uint32_t imageSize;
        std::vector<uint32_t> erased;     // sector addresses
        std::vector<uint32_t> blocks;     // block lengths
    };

    const Case cases[] = {
        { "1 KB sectors", "@Flash /0x08000000/64*001Kg", 5000,
          { 0x08000000, 0x08000400, 0x08000800, 0x08000C00, 0x08001000 }, { 1024, 1024, 1024, 1024, 904 } },
        { "512-byte sectors", "@Flash /0x08000000/16*512Bg", 1300,
          { 0x08000000, 0x08000200, 0x08000400 }, { 512, 512, 276 } },
        { "growing sectors", "@Flash /0x08000000/02*512Bg,02*001Kg,04*002Kg", 4000,
          { 0x08000000, 0x08000200, 0x08000400, 0x08000800, 0x08000C00 }, { 512, 512, 1024, 1024, 928 } },
        // Ends on a sector boundary: the sector behind the image keeps its contents.
        { "image of two sectors", "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", 32768,
          { 0x08000000, 0x08004000 }, repeated (2048, 16) },
        // Ends on a block boundary: the last full block ends the download, no empty block follows.
        { "image of whole blocks", "@Flash /0x08000000/04*064Kg", 6144,
          { 0x08000000 }, { 2048, 2048, 2048 } },
    };

    for (const auto& c : cases)
    {
        freshBus();
        const auto image = testImage (c.imageSize);

        // Flash that is not blank everywhere, so an erase of the wrong sector shows.
        DeviceConfig config;
        config.layout = c.layout;
        config.initialFlash = std::vector<uint8_t> (96 * 1024, 0x5a);
        const auto id = bus->plug (config);

        auto& engine = makeEngine();
        engine.firmwareData = image.data();
        engine.firmwareSize = c.imageSize;
        ASSERT_EQ (engine.scan(), 1);

        const auto run = driveUpdate (engine);
        ASSERT_EQ (run.finalResult, StepResult::tidyingUp) << c.name << ": " << engine.resultMessage;

        const auto requests = classRequests (id);
        expectSameDownloads (downloadsIn (requests), expectedDownloads (c.erased, c.blocks, image.data()));

        for (auto& request : requests)
        {
            if (request.bRequest == dfu::DFU_DNLOAD)
            {
                EXPECT_GT (request.wLength, 0) << c.name << ": no zero-length download";
            }
        }

        const auto flash = bus->flash (id);
        EXPECT_TRUE (std::equal (image.begin(), image.end(), flash.begin())) << c.name;

        // Behind the image: erased up to the end of its last sector, untouched after it.
        const uint32_t lastSector = c.erased.back() - flashBase;
        const uint32_t nextSector = lastSector + engine.segments[engine.findSegment (c.erased.back())].sectorSize;
        EXPECT_TRUE (std::all_of (flash.begin() + c.imageSize, flash.begin() + nextSector, [] (uint8_t b) { return b == 0xff; })) << c.name;
        if (nextSector < 96 * 1024)
        {
            EXPECT_EQ (flash[nextSector], 0x5a) << c.name << ": the sector behind the image was erased";
        }
    }
}

//==============================================================================
using StepFailures = EmulatedBootloaderTest;

TEST_F (StepFailures, FirstFailureEndsTheUpdateWithItsText)
{
    // Where the requests of interest stand in a clean update's log.
    const auto id = bus->plug();
    makeEngine().scan();
    ASSERT_EQ (driveUpdate (*engine).finalResult, StepResult::tidyingUp);
    const auto cleanLog = bus->requestLog (id);

    auto numberOf = [&cleanLog] (uint16_t blockNumber, int nth, bool statusAfterIt)
    {
        int seen = 0;

        for (size_t i = 0; i < cleanLog.size(); ++i)
        {
            const auto& r = cleanLog[i];

            if (r.bRequest == dfu::DFU_DNLOAD && r.wValue == blockNumber && ++seen == nth)
                return statusAfterIt ? cleanLog[i + 1].number : r.number;
        }

        ADD_FAILURE() << "no such request";
        return 0;
    };

    // The request with this number, and no other, meets the fault.
    auto at = [] (int number) { return Fault::on (RequestKind::anyControl).afterRequests (number - 1).onlyNth (1); };

    // From the request with this number on, every request finds the device gone. (The
    // emulator's own unplug lets go of the bus a moment later, at no fixed request; the
    // reliability suite covers that.)
    auto goneFrom = [] (int number) { return Fault::on (RequestKind::anyControl).afterRequests (number - 1).error (ENODEV); };

    struct Case
    {
        const char* name;
        Fault fault;
        const char* text;
        int failingPhase;
    };

    const Case cases[] = {
        { "erase command stalls",       at (numberOf (0, 1, false)).stall(),        "Guru meditation 0x300.", StepResult::erasing },
        { "last erase command stalls",  at (numberOf (0, 8, false)).stall(),        "Guru meditation 0x300.", StepResult::erasing },
        { "status during erase fails",  at (numberOf (0, 1, true)).error (EIO),     "Guru meditation 0x300.", StepResult::erasing },
        { "gone during an erase",       goneFrom (numberOf (0, 5, true)),           "Guru meditation 0x300.", StepResult::erasing },
        { "set address stalls",         at (numberOf (0, 9, false)).stall(),        "Guru meditation 0x410.", StepResult::programming },
        { "status after set address",   at (numberOf (0, 9, true)).stall(),         "Guru meditation 0x410.", StepResult::programming },
        { "first block stalls",         at (numberOf (2, 1, false)).stall(),        "Guru meditation 0x420.", StepResult::programming },
        { "middle block fails",         at (numberOf (2, 104, false)).error (EPROTO), "Guru meditation 0x420.", StepResult::programming },
        { "status after block fails",   at (numberOf (2, 1, true)).stall(),         "Guru meditation 0x400.", StepResult::programming },
        { "short status after block",   at (numberOf (2, 1, true)).shortAnswer (3), "Guru meditation 0x400.", StepResult::programming },
        { "last block not written",     Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (208).failWith (dfu::errWRITE), "Guru meditation 0x400.", StepResult::programming },
        { "gone after a block",         goneFrom (numberOf (2, 100, true)),         "Guru meditation 0x400.", StepResult::programming },
    };

    for (const auto& c : cases)
    {
        const auto id = plugAlone (withFault (c.fault));
        auto& engine = makeEngine();
        ASSERT_EQ (engine.scan(), 1);

        const auto run = driveUpdate (engine);
        EXPECT_EQ (run.finalResult, StepResult::failed) << c.name;

        EXPECT_EQ (run.failedIn, c.failingPhase) << c.name;

        EXPECT_EQ (engine.resultMessage, juce::String (c.text)) << c.name;

        // Nothing is sent after the request that went wrong.
        const auto log = bus->requestLog (id);
        const auto wentWrong = std::find_if (log.begin(), log.end(), [] (const LoggedRequest& r)
        {
            return r.outcome != Outcome::answered || r.stateAfter == dfu::dfuERROR
                || (r.bRequest == dfu::DFU_GETSTATUS && r.inData.size() != 6);
        });

        EXPECT_EQ (wentWrong - log.begin(), (long) log.size() - 1) << c.name << ": the update went on after the fault";
    }
}

TEST_F (StepFailures, FailingEraseStillCountsItsSector)
{
    DeviceConfig config;
    config.faults.push_back (Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (2).stall());
    bus->plug (config);
    auto& engine = makeEngine();
    ASSERT_EQ (engine.scan(), 1);

    const auto run = driveUpdate (engine);
    ASSERT_EQ (run.finalResult, StepResult::failed);
    EXPECT_EQ (engine.offset, 2u * 16384);
    EXPECT_EQ (run.progressAfterCall.back(), 2.0 * 16384 / engine.firmwareSize);
}

TEST_F (StepFailures, BootloaderThatStaysBusyIsGivenUpOn)
{
    struct Case { const char* name; Fault fault; const char* text; };

    const Case cases[] = {
        { "erase",       Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (1).stuck(), "Guru meditation 0x301." },
        { "set address", Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (9).stuck(), "Guru meditation 0x411." },
        { "block",       Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (1).stuck(), "Guru meditation 0x401." },
    };

    for (const auto& c : cases)
    {
        plugAlone (withFault (c.fault));
        auto& engine = makeEngine();
        engine.busyWaitLimit = 300;
        ASSERT_EQ (engine.scan(), 1);

        const auto run = driveUpdate (engine);
        EXPECT_EQ (run.finalResult, StepResult::failed) << c.name;
        EXPECT_EQ (engine.resultMessage, juce::String (c.text)) << c.name;
    }
}
