#pragma once

// Test support: the engine against emulated bootloaders on the real libusb stack.
#include "STM32USBUpdater.h"
#include "DfuConstants.h"

#include "DrivenUpdate.h"

#include <dfuse_emulator/EmulatedBus.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zq4test
{
    using namespace dfuse_emulator;

    /** A bootloader that never answers fails the same way after this long as after the
        product's 10 s. Only rows that expect silence take it: every other row keeps the
        product's limit, which a loaded machine never reaches by accident. */
    constexpr int silentBootloaderTimeout = 300;   // milliseconds

    inline void shortenTimeoutIfSilent (STM32USBUpdater& engine, const DeviceConfig& config)
    {
        for (const auto& fault : config.faults)
            if (fault.action == FaultAction::timeout)
                engine.transferTimeout = silentBootloaderTimeout;
    }

    /** A fresh emulated bus per test. The bus must exist before the engine's libusb
        context, so tests create the engine with makeEngine() after plugging what they need. */
    class EmulatedBootloaderTest  : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE (EmulatedBus::isAvailable()) << "run this program under umockdev-wrapper";
            bus = std::make_unique<EmulatedBus>();
        }

        void TearDown() override
        {
            dropEngine();
            bus.reset();
        }

        STM32USBUpdater& makeEngine()
        {
            dropEngine();
            engine = std::make_unique<STM32USBUpdater>();
            return *engine;
        }

        /** Ends the engine and its libusb context once a device on its way off the bus has gone. */
        void dropEngine()
        {
            if (bus != nullptr)
                bus->settle();

            engine.reset();
        }

        /** An engine that has found the one plugged bootloader and opened it. */
        STM32USBUpdater& openedEngine()
        {
            auto& e = makeEngine();
            EXPECT_EQ (e.scan(), 1);
            EXPECT_EQ (e.openDevice(), 0);
            return e;
        }

        /** The DFU class requests the device saw (standard requests such as string
            descriptor reads left out). */
        std::vector<LoggedRequest> classRequests (EmulatedBus::DeviceId id) const
        {
            std::vector<LoggedRequest> result;

            for (auto& request : bus->requestLog (id))
                if ((request.bmRequestType & 0x60) == 0x20)
                    result.push_back (request);

            return result;
        }

        std::unique_ptr<EmulatedBus> bus;
        std::unique_ptr<STM32USBUpdater> engine;
    };

    /** A bootloader that meets this fault. */
    inline DeviceConfig withFault (const Fault& fault)
    {
        DeviceConfig config;
        config.faults.push_back (fault);
        return config;
    }

    //==============================================================================
    /** A download the host sent: a DfuSe command (0x41 erase, 0x21 set address) with its
        address, or a data block (command 0) with its bytes. */
    struct Download
    {
        uint8_t command = 0;
        uint32_t address = 0;
        std::vector<uint8_t> data;
    };

    inline std::vector<Download> downloadsIn (const std::vector<LoggedRequest>& requests)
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

    /** What a DfuSe host must send to write an image at 0x08000000: an erase command per
        sector, then per block a set-address command and the data as block 2. */
    inline std::vector<Download> expectedDownloads (const std::vector<uint32_t>& sectorAddresses,
                                                    const std::vector<uint32_t>& blockLengths,
                                                    const uint8_t* image)
    {
        std::vector<Download> result;

        for (auto address : sectorAddresses)
            result.push_back ({ dfu::dfuseErase, address, {} });

        uint32_t offset = 0;

        for (auto length : blockLengths)
        {
            result.push_back ({ dfu::dfuseSetAddressPointer, 0x08000000 + offset, {} });
            result.push_back ({ 0, 0, std::vector<uint8_t> (image + offset, image + offset + length) });
            offset += length;
        }

        return result;
    }

    /** The downloads of the embedded image into the F4 internal flash. */
    inline std::vector<Download> f4ImageDownloads (const Updater& engine)
    {
        std::vector<uint32_t> blocks (engine.firmwareSize / 2048, 2048);

        if (engine.firmwareSize % 2048 != 0)
            blocks.push_back (engine.firmwareSize % 2048);

        return expectedDownloads ({ 0x08000000, 0x08004000, 0x08008000, 0x0800C000,
                                    0x08010000, 0x08020000, 0x08040000, 0x08060000 },
                                  blocks, engine.firmwareData);
    }

    inline void expectSameDownloads (const std::vector<Download>& actual, const std::vector<Download>& expected)
    {
        ASSERT_EQ (actual.size(), expected.size());

        for (size_t i = 0; i < actual.size(); ++i)
        {
            EXPECT_EQ (actual[i].command, expected[i].command) << "download " << i;
            EXPECT_EQ (actual[i].address, expected[i].address) << "download " << i;
            ASSERT_EQ (actual[i].data, expected[i].data) << "download " << i;
        }
    }

    inline std::vector<uint8_t> commandBytes (uint8_t command, uint32_t address)
    {
        return { command, (uint8_t) address, (uint8_t) (address >> 8), (uint8_t) (address >> 16), (uint8_t) (address >> 24) };
    }
}
