// Where the image goes and in what pieces: at 0x08000000, the address it is linked for, whatever
// the layout lists first; only into the sectors it needs, each erased once; in blocks no longer
// than the bootloader's wTransferSize. Each row's expected flash and requests are worked out here
// from the image and its base, not from the engine's layout code.
#include "Reliability.h"

#include <FirmwareImage.h>

using namespace reliability;

namespace
{
    /** A layout and what an update must leave in the memory behind it, which the bootloader
        fills with untouchedByte before the update. */
    struct PlacementRow
    {
        const char* name;
        const char* layout;
        uint32_t memoryStart;              // the lowest address the layout lists
        uint32_t memorySize;
        std::optional<Failure> failure;    // nothing: the update completes
        uint32_t erasedEnd;                // the end of the last sector erased; 0 when none is
        std::vector<uint32_t> erases;      // the sectors erased, in order; empty: the F4's eight
    };

    const std::vector<uint32_t> f4Erases { 0x08000000, 0x08004000, 0x08008000, 0x0800C000,
                                           0x08010000, 0x08020000, 0x08040000, 0x08060000 };

    const PlacementRow placementRows[] = {
        { "groups out of address order, the 128 KB sectors first",
          "@Internal Flash  /0x08020000/07*128Kg/0x08000000/04*016Kg,01*064Kg", 0x08000000, 0x100000,
          std::nullopt, 0x08080000, {} },
        { "writable memory below the base, which is left as it was",
          "@Internal Flash  /0x07FF0000/04*016Kg,04*016Kg,01*064Kg,07*128Kg", 0x07FF0000, 0x110000,
          std::nullopt, 0x08080000, {} },
        { "the base inside a sector, whose erase would lose the bytes below it",
          "@Internal Flash  /0x07FFC000/01*032Kg,03*016Kg,01*064Kg,07*128Kg", 0x07FFC000, 0x104000,
          Failure::imageDoesNotFit, 0, {} },
        { "read-only memory up to the end of the address space beside the F4 flash",
          "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg/0xFFFF0000/01*064Ka", 0x08000000, 0x100000,
          Failure::layoutMalformed, 0, {} },
    };

    void PrintTo (const PlacementRow& row, std::ostream* os)   { *os << row.name; }

    /** The lengths of the blocks the image goes in, at most `length` bytes each. */
    std::vector<uint32_t> blocksOf (uint32_t length)
    {
        std::vector<uint32_t> blocks (imageSize / length, length);

        if (imageSize % length != 0)
            blocks.push_back (imageSize % length);

        return blocks;
    }

    class Placement  : public ReliabilityTest,
                       public ::testing::WithParamInterface<PlacementRow>
    {
    protected:
        /** The memory before the update, then the image at its base and erased bytes behind it
            up to the end of the last sector erased. */
        static std::vector<uint8_t> expectedMemory (const PlacementRow& row, const uint8_t* image)
        {
            std::vector<uint8_t> memory (row.memorySize, untouchedByte);

            if (row.erasedEnd == 0)
                return memory;

            const auto at = FirmwareImage::base - row.memoryStart;
            std::copy (image, image + imageSize, memory.begin() + at);
            std::fill (memory.begin() + at + imageSize, memory.begin() + (row.erasedEnd - row.memoryStart), 0xff);
            return memory;
        }

        /** The first memorySize bytes of the memory as the emulated bootloader has it. */
        std::vector<uint8_t> memoryOf (EmulatedBus::DeviceId device, uint32_t size) const
        {
            auto memory = bus->flash (device);
            memory.resize (std::min<size_t> (memory.size(), size));
            return memory;
        }

        /** Every erase command the bootloader received, in order. */
        std::vector<uint32_t> erasesSent (EmulatedBus::DeviceId device) const
        {
            std::vector<uint32_t> erases;

            for (const auto& download : downloadsIn (classRequests (device)))
                if (download.command == dfu::dfuseErase)
                    erases.push_back (download.address);

            return erases;
        }
    };
}

TEST_P (Placement, PutsTheImageAtItsBaseOrSendsNothing)
{
    const auto& row = GetParam();
    DeviceConfig config;
    config.layout = row.layout;
    config.initialFlash = std::vector<uint8_t> (row.memorySize, untouchedByte);
    flashKind = row.failure ? "untouched" : "the image at 0x08000000, the rest as it was";

    const auto* image = makeEngine().firmwareData;
    const auto run = update (config);

    if (row.failure)
    {
        EXPECT_EQ (run.outcome.finalResult, StepResult::failed);
        EXPECT_EQ (run.outcome.failedIn, StepResult::initialising);
        EXPECT_EQ (run.outcome.text, juce::String (failureText (*row.failure)));

        for (const auto& request : classRequests (run.device))
            EXPECT_NE (request.bRequest, dfu::DFU_DNLOAD) << "a download was sent: request " << request.number;
    }
    else
    {
        EXPECT_EQ (run.outcome.finalResult, StepResult::complete);
        EXPECT_EQ (erasesSent (run.device), row.erases.empty() ? f4Erases : row.erases);

        // What a DfuSe host sends to write this image at 0x08000000 into sectors laid as the F4's.
        expectSameDownloads (downloadsIn (classRequests (run.device)), expectedDownloads (f4Erases, blocksOf (2048), image));
    }

    EXPECT_TRUE (memoryOf (run.device, row.memorySize) == expectedMemory (row, image))
        << "the memory does not hold the image at 0x08000000 with everything else as it was";
    EXPECT_LT (run.seconds, stallBoundSeconds);
}

INSTANTIATE_TEST_SUITE_P (Placement, Placement, ::testing::ValuesIn (placementRows), zq4test::NamedBy<&PlacementRow::name>());

//==============================================================================
// Sectors of 512 bytes: 829 of them under the image. Each is erased once, in order, each block
// fits its sector, and the record names the first and the last sector instead of 829 lines.
TEST_F (Placement, ManySmallSectorsAreErasedOnceEachAndSummedUpInTheRecord)
{
    constexpr uint32_t sector = 512;
    constexpr uint32_t sectors = (imageSize + sector - 1) / sector;
    const PlacementRow row { "512-byte sectors", "@Internal Flash  /0x08000000/2048*512Bg", FirmwareImage::base, 0x100000,
                             std::nullopt, FirmwareImage::base + sectors * sector, {} };

    DeviceConfig config;
    config.layout = row.layout;
    config.initialFlash = std::vector<uint8_t> (row.memorySize, untouchedByte);
    flashKind = "the image at 0x08000000, the rest as it was";

    const auto* image = makeEngine().firmwareData;
    const auto run = update (config);
    ASSERT_EQ (run.outcome.finalResult, StepResult::complete);

    std::vector<uint32_t> erases, blocks;

    for (uint32_t i = 0; i < sectors; ++i)
    {
        erases.push_back (FirmwareImage::base + i * sector);
        blocks.push_back (std::min (sector, imageSize - i * sector));
    }

    EXPECT_EQ (erasesSent (run.device), erases);
    expectSameDownloads (downloadsIn (classRequests (run.device)), expectedDownloads (erases, blocks, image));
    EXPECT_TRUE (memoryOf (run.device, row.memorySize) == expectedMemory (row, image));

    juce::StringArray sectorLines;

    for (const auto& line : run.log)
        if (line.startsWith ("erasing the sector at "))
            sectorLines.add (line);

    const auto hex = [] (uint32_t address) { return "0x" + juce::String::toHexString (address).paddedLeft ('0', 8); };
    juce::StringArray expectedLines;
    expectedLines.add ("erasing the sector at 0x08000000, the first of " + juce::String (sectors)
                       + " up to the one at " + hex (erases.back()) + "; those between are not listed");
    expectedLines.add ("erasing the sector at " + hex (erases.back()) + ", the last");
    EXPECT_EQ (sectorLines, expectedLines);
    EXPECT_TRUE (run.log.contains ("erased " + juce::String (sectors) + " sectors, " + juce::String (sectors * sector) + " bytes"));
}

//==============================================================================
namespace
{
    /** A bootloader's functional descriptor, and the blocks the image must go in. */
    struct TransferSizeRow
    {
        const char* name;
        std::optional<uint16_t> transferSize;   // nothing: no functional descriptor
        OverlongBlock overlong;
        uint32_t blockLength;                   // 0: the update fails before the first erase
    };

    const TransferSizeRow transferSizeRows[] = {
        { "no functional descriptor: blocks of 2048 bytes",            std::nullopt,       OverlongBlock::stall,    2048 },
        { "wTransferSize 4096: blocks of 2048 bytes",                  uint16_t (4096),    OverlongBlock::stall,    2048 },
        { "wTransferSize 2048 at a device that cuts longer blocks",    uint16_t (2048),    OverlongBlock::truncate, 2048 },
        { "wTransferSize 1000, which divides no sector",               uint16_t (1000),    OverlongBlock::stall,    1000 },
        { "wTransferSize 256 at a device that cuts longer blocks",     uint16_t (256),     OverlongBlock::truncate, 256 },
        { "wTransferSize 0, which carries nothing",                    uint16_t (0),       OverlongBlock::stall,    0 },
        { "wTransferSize 4, too small for a command of 5 bytes",       uint16_t (4),       OverlongBlock::stall,    0 },
    };

    void PrintTo (const TransferSizeRow& row, std::ostream* os)   { *os << row.name; }

    class TransferSizes  : public ReliabilityTest,
                           public ::testing::WithParamInterface<TransferSizeRow> {};
}

TEST_P (TransferSizes, BoundEveryBlock)
{
    const auto& row = GetParam();
    auto config = bootloaderWithUsedFlash();
    config.transferSize = row.transferSize;
    config.overlongBlock = row.overlong;

    const auto* image = makeEngine().firmwareData;
    const auto run = update (config);
    const auto downloads = downloadsIn (classRequests (run.device));

    if (row.blockLength == 0)
    {
        expectOutcome (failsIn (StepResult::initialising, Failure::transferSizeUnusable, untouchedFlash(), -1), run);
        EXPECT_TRUE (downloads.empty()) << "a download was sent";
        EXPECT_TRUE (run.log.contains ("DFU functional descriptor: wTransferSize " + juce::String (*row.transferSize)));
        return;
    }

    expectOutcome (completes(), run);

    expectSameDownloads (downloads, expectedDownloads (f4Erases, blocksOf (row.blockLength), image));
    EXPECT_TRUE (run.log.contains (row.transferSize ? "DFU functional descriptor: wTransferSize " + juce::String (*row.transferSize)
                                                    : juce::String ("the DFU interface has no functional descriptor: blocks of up to 2048 bytes")));
}

INSTANTIATE_TEST_SUITE_P (Placement, TransferSizes, ::testing::ValuesIn (transferSizeRows), zq4test::NamedBy<&TransferSizeRow::name>());

//==============================================================================
namespace
{
    /** A bootloader, and how an update with it ends: whatever it does, the update stays within
        the bound it logs before the first erase. */
    struct BoundRow
    {
        const char* name;
        DeviceConfig (*bootloader)();
        int finalResult;
    };

    const BoundRow boundRows[] = {
        { "a clean update", [] { return bootloaderWithUsedFlash(); }, StepResult::complete },
        { "512-byte sectors and wTransferSize 256", []
          {
              auto config = bootloaderWithUsedFlash();
              config.layout = "@Internal Flash  /0x08000000/2048*512Bg";
              config.transferSize = 256;
              return config;
          }, StepResult::complete },
        { "busy for ever without a pause from the third erase on", []
          {
              auto config = bootloaderWithUsedFlash();
              config.faults.push_back (Fault::on (RequestKind::dfuDnload).withValue (0).onlyNth (3).stuck());
              return config;
          }, StepResult::failed },
    };

    void PrintTo (const BoundRow& row, std::ostream* os)   { *os << row.name; }

    class UpdateBounds  : public ReliabilityTest,
                          public ::testing::WithParamInterface<BoundRow> {};
}

TEST_P (UpdateBounds, HoldTheWholeUpdate)
{
    const auto& row = GetParam();
    const auto run = update (row.bootloader());
    EXPECT_EQ (run.outcome.finalResult, row.finalResult);

    int boundLine = -1;

    for (int i = 0; i < run.log.size() && boundLine < 0; ++i)
        if (run.log[i].startsWith ("bound of the update: at most "))
            boundLine = i;

    ASSERT_GE (boundLine, 0) << run.log.joinIntoString ("\n");
    EXPECT_LT (boundLine, run.log.indexOf ("phase erasing started")) << "the bound is logged before the first erase";

    const auto bound = run.log[boundLine].fromFirstOccurrenceOf ("at most ", false, false).getLargeIntValue();
    const auto sent = (juce::int64) bus->requestLog (run.device).size();
    std::cout << row.name << ": " << sent << " requests sent; " << run.log[boundLine] << std::endl;
    EXPECT_GT (bound, 0);
    EXPECT_LE (sent, bound);

    // A bootloader busy for ever without asking for a pause is given up on after a count of
    // status requests, not after thousands a second for the whole 30 s.
    EXPECT_LT (run.seconds, stallBoundSeconds);
}

INSTANTIATE_TEST_SUITE_P (Placement, UpdateBounds, ::testing::ValuesIn (boundRows), zq4test::NamedBy<&BoundRow::name>());
