// Flash as the bootloader sees it: the layout string decides the sectors, erase and write
// behave like STM32 flash, DfuSe addresses blocks from the address pointer, and the timing
// profile decides what the host is told to wait and how long it really waits.

#include "RowNames.h"

#include <DfuProtocol.h>
#include <DfuseBootloader.h>

#include <gtest/gtest.h>

using namespace dfuse_emulator;
using std::chrono::milliseconds;

namespace
{
    const auto start = Clock::time_point() + std::chrono::hours (1);
    const DfuRequest getStatusRequest { dfu::GETSTATUS, 0, 6, {} };

    DfuRequest command (uint8_t code, uint32_t address)
    {
        return { dfu::DNLOAD, 0, 5, { code, uint8_t (address), uint8_t (address >> 8), uint8_t (address >> 16), uint8_t (address >> 24) } };
    }

    DfuRequest block (uint16_t number, std::vector<uint8_t> data)
    {
        auto length = uint16_t (data.size());
        return { dfu::DNLOAD, number, length, std::move (data) };
    }

    /** A bootloader on the F4 layout, driven the way dfu-util and the updater drive it. */
    struct Driver
    {
        explicit Driver (TimingProfile timing = TimingProfile::instant(), std::vector<uint8_t> initial = {})
            : bootloader (memories (std::move (initial)), std::move (timing), StartState::dfuIdle)
        {
        }

        static std::vector<FlashMemory> memories (std::vector<uint8_t> initial)
        {
            std::vector<FlashMemory> list { FlashMemory::fromLayout (layouts::f4InternalFlash) };
            list.front().load (initial);
            return list;
        }

        /** Sends the download and the two status requests; returns the final status. */
        uint8_t run (const DfuRequest& download)
        {
            bootloader.handle (download, now);
            busyAnswer = bootloader.handle (getStatusRequest, now);
            auto result = bootloader.handle (getStatusRequest, now);
            return result.data.at (0);
        }

        std::vector<uint8_t> read (uint32_t address, size_t length) const
        {
            std::vector<uint8_t> bytes;
            bootloader.memory (0).read (address, length, bytes);
            return bytes;
        }

        DfuseBootloader bootloader;
        Clock::time_point now = start;
        DfuAnswer busyAnswer;
    };

    uint32_t pollTimeoutOf (const DfuAnswer& answer)
    {
        return uint32_t (answer.data.at (1) | answer.data.at (2) << 8 | answer.data.at (3) << 16);
    }
}

TEST (FlashLayout, TheF4StringsGiveTheirSectors)
{
    auto flash = FlashMemory::fromLayout (layouts::f4InternalFlash);
    ASSERT_EQ (flash.sectors().size(), 12u);
    EXPECT_EQ (flash.sectors()[0].start, 0x08000000u);
    EXPECT_EQ (flash.sectors()[0].size, 16384u);
    EXPECT_EQ (flash.sectors()[4].start, 0x08010000u);
    EXPECT_EQ (flash.sectors()[4].size, 65536u);
    EXPECT_EQ (flash.sectors()[11].start, 0x080E0000u);
    EXPECT_EQ (flash.sectors()[11].size, 131072u);
    EXPECT_EQ (flash.contents().size(), 1024u * 1024u);

    auto options = FlashMemory::fromLayout (layouts::f4OptionBytes);    // a blank as unit means bytes
    ASSERT_EQ (options.sectors().size(), 1u);
    EXPECT_EQ (options.sectors()[0].size, 16u);
    EXPECT_EQ (options.sectors()[0].access, Sector::readable | Sector::erasable | Sector::writable);

    auto otp = FlashMemory::fromLayout (layouts::f4OtpMemory);
    ASSERT_EQ (otp.sectors().size(), 2u);
    EXPECT_EQ (otp.sectors()[1].start, 0x1FFF7800u + 512u);
}

namespace
{
    struct LayoutCase { const char* layout; size_t sectors; };

    const LayoutCase layoutCases[] {
        { "", 0 },
        { "Internal Flash/0x08000000/04*016Kg", 0 },
        { "@Flash /0x08000000/02*016Kg,03*016xg", 2 },
        { "@Flash /0x08000000/02*016Ka,02*016Kg", 4 },
        { "@Flash /0x08000000/02*016Kg/0x08100000/01*001Mg", 3 },
        { "@Flash /0x08000000/02*016Kg;02*016Kg", 2 },
    };
}

class LayoutParsing : public ::testing::TestWithParam<LayoutCase> {};

TEST_P (LayoutParsing, StopsAtWhatItCannotRead)
{
    EXPECT_EQ (FlashMemory::fromLayout (GetParam().layout).sectors().size(), GetParam().sectors);
}

INSTANTIATE_TEST_SUITE_P (FlashLayout, LayoutParsing, ::testing::ValuesIn (layoutCases), zq4test::NamedBy<&LayoutCase::layout>());

TEST (FlashLayout, SectorsOfMixedAccessKeepTheirPlaceAndAccess)
{
    auto mixed = FlashMemory::fromLayout ("@Flash /0x08000000/02*016Ka,02*016Kg");
    EXPECT_EQ (mixed.sectors()[2].start, 0x08008000u);
    EXPECT_EQ (mixed.sectors()[0].access, Sector::readable);
}

TEST (FlashWrites, ProgrammingNeedsErasedBytesLikeRealFlash)
{
    Driver driver;
    EXPECT_EQ (driver.run (command (dfu::cmdSetAddress, 0x08000000)), dfu::OK);
    EXPECT_EQ (driver.run (block (2, { 0x0F, 0xF0, 0x33 })), dfu::OK);
    EXPECT_EQ (driver.read (0x08000000, 4), (std::vector<uint8_t> { 0x0F, 0xF0, 0x33, 0xFF }));

    driver.bootloader.handle ({ dfu::ABORT, 0, 0, {} }, start);
    EXPECT_EQ (driver.run (block (2, { 0xFF, 0x0F, 0x33 })), dfu::errPROG);
    EXPECT_EQ (driver.bootloader.state(), dfu::dfuERROR);
    EXPECT_EQ (driver.read (0x08000000, 3), (std::vector<uint8_t> { 0x0F, 0x00, 0x33 })) << "bits only go from 1 to 0";

    driver.bootloader.handle ({ dfu::CLRSTATUS, 0, 0, {} }, start);
    EXPECT_EQ (driver.run (command (dfu::cmdErase, 0x08003FFF)), dfu::OK) << "any address inside the sector erases it";
    EXPECT_EQ (driver.read (0x08000000, 3), (std::vector<uint8_t> { 0xFF, 0xFF, 0xFF }));
    EXPECT_EQ (driver.run (block (2, { 0x12 })), dfu::OK);
    EXPECT_EQ (driver.read (0x08000000, 1), (std::vector<uint8_t> { 0x12 }));
}

TEST (FlashWrites, EraseTouchesOneSectorAndMassEraseAll)
{
    Driver driver (TimingProfile::instant(), std::vector<uint8_t> (0x30000, 0x00));
    EXPECT_EQ (driver.run (command (dfu::cmdErase, 0x08010000)), dfu::OK);
    EXPECT_EQ (driver.read (0x0800FFFF, 2), (std::vector<uint8_t> { 0x00, 0xFF }));
    EXPECT_EQ (driver.read (0x0801FFFF, 2), (std::vector<uint8_t> { 0xFF, 0x00 }));

    EXPECT_EQ (driver.run ({ dfu::DNLOAD, 0, 1, { dfu::cmdErase } }), dfu::OK);
    EXPECT_EQ (driver.bootloader.memory (0).contents(), std::vector<uint8_t> (1024 * 1024, 0xFF));
}

TEST (FlashMemory, ALayoutOverTheWholeAddressSpaceCostsOnlyWhatDiffers)
{
    // 4 GiB in all, ending exactly at the top of the address space: held in pages only where
    // bytes were written, and still read and erased as flash.
    auto flash = FlashMemory::fromLayout ("@Flash /0x00000000/04*016Kg,01*4194240Kg");
    ASSERT_EQ (flash.sectors().size(), 5u);
    EXPECT_EQ (flash.sectors()[4].end(), 0x100000000ull);

    const std::vector<uint8_t> data { 0x01, 0x02, 0x03 };
    EXPECT_EQ (flash.write (0xFFFFFFFDu, data.data(), data.size()), FlashMemory::Result::ok);
    EXPECT_EQ (flash.write (0x08000000u, data.data(), data.size()), FlashMemory::Result::ok);
    EXPECT_EQ (flash.held().pages.size(), 2u);

    std::vector<uint8_t> bytes;
    flash.read (0xFFFFFFFCu, 8, bytes);
    EXPECT_EQ (bytes, (std::vector<uint8_t> { 0xFF, 0x01, 0x02, 0x03 })) << "a read stops at the top of the address space";
    EXPECT_EQ (flash.write (0xFFFFFFFFu, data.data(), 2), FlashMemory::Result::outsideMemory);

    EXPECT_EQ (flash.erase (0x80000000u), FlashMemory::Result::ok);
    EXPECT_TRUE (flash.held().pages.empty());
    EXPECT_EQ (flash.held().sectors[4].erases, 1u);
    flash.read (0x08000000u, 3, bytes);
    EXPECT_EQ (bytes, (std::vector<uint8_t> { 0xFF, 0xFF, 0xFF }));
}

TEST (FlashMemory, OverlappingSectorsEachKeepTheirBytesAndTheFirstListedTakesTheCommands)
{
    // The second group overlaps the first group's second sector; the bytes a load puts there
    // go to the sector listed first, and an erase through it leaves the overlapped one alone.
    auto flash = FlashMemory::fromLayout ("@Flash /0x08000400/01*001Kg/0x08000000/02*001Kg");
    ASSERT_EQ (flash.sectors().size(), 3u);
    flash.load (std::vector<uint8_t> (2048, 0x5a));

    EXPECT_EQ (flash.sectorAt (0x08000400u), &flash.sectors()[0]);
    EXPECT_EQ (flash.sectorAt (0x080003FFu), &flash.sectors()[1]);
    EXPECT_EQ (flash.held().sectors[2].fill, 0xFF) << "the shadowed sector got nothing";
    EXPECT_EQ (flash.erase (0x08000400u), FlashMemory::Result::ok);
    EXPECT_EQ (flash.held().sectors[0].erases, 1u);
    EXPECT_EQ (flash.held().sectors[1].fill, 0x5a);
    EXPECT_EQ (flash.contents().size(), 3072u);
}

TEST (FlashMemory, SectorsOfOneByteAreReadAndWrittenWithoutAPageEach)
{
    auto flash = FlashMemory::fromLayout ("@Flash /0x08000000/424304*001 g");
    ASSERT_EQ (flash.sectors().size(), 424304u);
    flash.load (std::vector<uint8_t> (424304, 0x5a));

    std::vector<uint8_t> image (4096);

    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t (i * 7);

    for (uint32_t i = 0; i < image.size(); ++i)
        ASSERT_EQ (flash.erase (0x08000000u + i), FlashMemory::Result::ok);

    EXPECT_EQ (flash.write (0x08000000u, image.data(), image.size()), FlashMemory::Result::ok);
    EXPECT_TRUE (flash.held().pages.empty());

    std::vector<uint8_t> bytes;
    flash.read (0x08000000u, image.size() + 1, bytes);
    image.push_back (0x5a);
    EXPECT_EQ (bytes, image);
}

TEST (FlashWrites, BlocksAreAddressedFromThePointerInTransferSizeSteps)
{
    Driver driver;
    driver.run (command (dfu::cmdSetAddress, 0x08020000));
    EXPECT_EQ (driver.run (block (2, { 0xA2 })), dfu::OK);
    driver.bootloader.handle ({ dfu::ABORT, 0, 0, {} }, start);
    EXPECT_EQ (driver.run (block (4, { 0xA4 })), dfu::OK);

    EXPECT_EQ (driver.read (0x08020000, 1), (std::vector<uint8_t> { 0xA2 }));
    EXPECT_EQ (driver.read (0x08020000 + 2 * 2048, 1), (std::vector<uint8_t> { 0xA4 }));
}

namespace
{
    struct OutsideCase { const char* what; DfuRequest download; };

    const OutsideCase outsideCases[] {
        { "set address below flash", command (dfu::cmdSetAddress, 0x07FFFFFF) },
        { "set address in RAM",      command (dfu::cmdSetAddress, 0x20000000) },
        { "erase past the end",      command (dfu::cmdErase, 0x08100000) },
    };
}

class AddressesOutsideTheLayout : public ::testing::TestWithParam<OutsideCase> {};

TEST_P (AddressesOutsideTheLayout, FailWithErrTarget)
{
    Driver driver;
    EXPECT_EQ (driver.run (GetParam().download), dfu::errTARGET);
    EXPECT_EQ (driver.bootloader.state(), dfu::dfuERROR);
}

INSTANTIATE_TEST_SUITE_P (FlashWrites, AddressesOutsideTheLayout, ::testing::ValuesIn (outsideCases), zq4test::NamedBy<&OutsideCase::what>());

TEST (FlashWrites, ABlockAcrossTheEndOfFlashFailsWithErrTargetAndWritesNothing)
{
    Driver driver;
    driver.run (command (dfu::cmdSetAddress, 0x080FFFF0));
    EXPECT_EQ (driver.run (block (2, std::vector<uint8_t> (32, 0))), dfu::errTARGET);
    EXPECT_EQ (driver.read (0x080FFFF0, 16), std::vector<uint8_t> (16, 0xFF));
}

TEST (FlashReads, UploadReadsFromThePointerAndEndsWithAShortFrame)
{
    std::vector<uint8_t> image (0x100000);

    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t (i * 7);

    Driver driver (TimingProfile::instant(), image);
    driver.run (command (dfu::cmdSetAddress, 0x080FF000));
    driver.bootloader.handle ({ dfu::ABORT, 0, 0, {} }, start);

    auto first = driver.bootloader.handle ({ dfu::UPLOAD, 2, 2048, {} }, start);
    EXPECT_EQ (first.data, std::vector<uint8_t> (image.begin() + 0xFF000, image.begin() + 0xFF800));
    EXPECT_EQ (driver.bootloader.state(), dfu::dfuUPLOAD_IDLE);

    auto last = driver.bootloader.handle ({ dfu::UPLOAD, 3, 2048, {} }, start);
    EXPECT_EQ (last.data, std::vector<uint8_t> (image.begin() + 0xFF800, image.end()));
    auto beyond = driver.bootloader.handle ({ dfu::UPLOAD, 4, 2048, {} }, start);    // 0x08100000: past the end
    EXPECT_TRUE (beyond.stalled);
    EXPECT_EQ (driver.bootloader.status(), dfu::errTARGET);
}

TEST (FlashReads, AnUploadRunningIntoTheEndReturnsWhatIsLeft)
{
    Driver driver;
    driver.run (command (dfu::cmdSetAddress, 0x080FFC00));
    driver.bootloader.handle ({ dfu::ABORT, 0, 0, {} }, start);

    auto answer = driver.bootloader.handle ({ dfu::UPLOAD, 2, 2048, {} }, start);
    EXPECT_EQ (answer.data.size(), 1024u);
    EXPECT_EQ (driver.bootloader.state(), dfu::dfuIDLE) << "a short frame ends the upload";
}

//==============================================================================
TEST (Timing, InstantProfileNeitherAsksForWaitsNorHoldsRequests)
{
    Driver driver;
    driver.run (command (dfu::cmdErase, 0x08020000));
    EXPECT_EQ (pollTimeoutOf (driver.busyAnswer), 0u);
    EXPECT_EQ (driver.bootloader.readyTime (start), start);
}

namespace
{
    struct F4Case { const char* what; DfuRequest download; uint32_t pollTimeout; milliseconds busy; };

    const F4Case f4Cases[] {
        { "set address",       command (dfu::cmdSetAddress, 0x08000000), 104, milliseconds (0) },
        { "erase 16 KB",       command (dfu::cmdErase, 0x08000000),      100, milliseconds (250) },
        { "erase 64 KB",       command (dfu::cmdErase, 0x08010000),      100, milliseconds (550) },
        { "erase 128 KB",      command (dfu::cmdErase, 0x08020000),      100, milliseconds (1000) },
        { "mass erase",        { dfu::DNLOAD, 0, 1, { dfu::cmdErase } }, 100, milliseconds (8000) },
        { "write 2 KB",        block (2, std::vector<uint8_t> (2048, 0)), 104, milliseconds (8) },
        { "write 368 bytes",   block (2, std::vector<uint8_t> (368, 0)),  104, milliseconds (2) },
        { "erase outside",     command (dfu::cmdErase, 0x20000000),      100, milliseconds (0) },
    };
}

class F4Timing : public ::testing::TestWithParam<F4Case> {};

TEST_P (F4Timing, ReportsItsPollTimeoutAndHoldsTheNextRequestWhileBusy)
{
    const auto& c = GetParam();
    Driver driver (TimingProfile::f4());
    driver.bootloader.handle (c.download, start);
    auto busy = driver.bootloader.handle (getStatusRequest, start);

    EXPECT_EQ (busy.readyAt, start);
    EXPECT_EQ (busy.data.at (4), dfu::dfuDNBUSY);
    EXPECT_EQ (pollTimeoutOf (busy), c.pollTimeout);

    // The host comes back after the poll timeout; the erase is not done by then.
    auto back = start + milliseconds (c.pollTimeout);
    auto result = driver.bootloader.handle (getStatusRequest, back);
    EXPECT_EQ (result.readyAt, std::max (back, start + c.busy));
    EXPECT_NE (result.data.at (4), dfu::dfuDNBUSY);
}

INSTANTIATE_TEST_SUITE_P (Timing, F4Timing, ::testing::ValuesIn (f4Cases), zq4test::NamedBy<&F4Case::what>());

TEST (Timing, EveryRequestWaitsForTheWorkNotOnlyTheStatus)
{
    Driver driver (TimingProfile::f4());
    driver.bootloader.handle (command (dfu::cmdErase, 0x08020000), start);
    driver.bootloader.handle (getStatusRequest, start);

    EXPECT_EQ (driver.bootloader.readyTime (start + milliseconds (10)), start + milliseconds (1000));
    auto state = driver.bootloader.handle ({ dfu::GETSTATE, 0, 1, {} }, start + milliseconds (10));
    EXPECT_EQ (state.readyAt, start + milliseconds (1000));
    EXPECT_EQ (state.data, (std::vector<uint8_t> { dfu::dfuDNLOAD_SYNC }));
    EXPECT_EQ (driver.bootloader.readyTime (start + milliseconds (1500)), start + milliseconds (1500));
}

TEST (Timing, TheWorkEndsWhenItsTimeHasPassed)
{
    Driver driver (TimingProfile::f4());
    driver.bootloader.handle (command (dfu::cmdErase, 0x08000000), start);
    driver.bootloader.handle (getStatusRequest, start);

    driver.bootloader.advanceTo (start + milliseconds (249));
    EXPECT_EQ (driver.bootloader.state(), dfu::dfuDNBUSY);
    driver.bootloader.advanceTo (start + milliseconds (250));
    EXPECT_EQ (driver.bootloader.state(), dfu::dfuDNLOAD_SYNC);
}

TEST (Timing, ProfileFiguresScaleWithSize)
{
    auto f4 = TimingProfile::f4();
    EXPECT_EQ (f4.eraseBusy (256 * 1024), milliseconds (2000));
    EXPECT_EQ (f4.writeBusy (1024), milliseconds (4));
    EXPECT_EQ (TimingProfile::named ("f4")->erase128KBusy, milliseconds (1000));
    EXPECT_EQ (TimingProfile::named ("instant")->eraseBusy (128 * 1024), milliseconds (0));
    EXPECT_FALSE (TimingProfile::named ("f7").has_value());
}
