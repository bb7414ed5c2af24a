#pragma once

// Test support: the engine against emulated bootloaders on the real libusb stack.
#include "STM32USBUpdater.h"
#include "DfuConstants.h"

#include <dfuse_emulator/EmulatedBus.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zq4test
{
    using namespace dfuse_emulator;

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

        /** Starts over with an empty bus, for tests that walk through a table of devices. */
        void freshBus()
        {
            dropEngine();
            bus.reset();
            bus = std::make_unique<EmulatedBus>();
        }

        /** Starts over with an empty bus that holds only a device made from config. */
        EmulatedBus::DeviceId plugAlone (const DeviceConfig& config)
        {
            freshBus();
            return bus->plug (config);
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

    /** One step result per call, as the panel would drive the engine, with no waits. */
    struct UpdateRun
    {
        std::vector<int> results;
        std::vector<double> progressAfterCall;
        int finalResult = StepResult::idle;
        int failedIn = StepResult::idle;   // the phase whose step returned failed
    };

    inline UpdateRun driveUpdate (Updater& updater, int maxCalls = 10000)
    {
        UpdateRun run;
        ProgressValue progress { -1.0 };
        int phase = StepResult::initialising;

        for (int call = 0; call < maxCalls && phase >= StepResult::initialising && phase <= StepResult::programming; ++call)
        {
            const int previous = phase;

            switch (phase)
            {
                case StepResult::initialising: phase = updater.initialise (&progress); break;
                case StepResult::erasing:      phase = updater.erase (&progress); break;
                default:                       phase = updater.program (&progress); break;
            }

            run.results.push_back (phase);

            if (phase == StepResult::failed)
                run.failedIn = previous;
            run.progressAfterCall.push_back (progress.load());

            if (phase != previous && phase != StepResult::failed)
                progress.store (0.0);   // the panel starts every phase with an empty bar
        }

        run.finalResult = phase;
        return run;
    }

    inline std::vector<uint8_t> commandBytes (uint8_t command, uint32_t address)
    {
        return { command, (uint8_t) address, (uint8_t) (address >> 8), (uint8_t) (address >> 16), (uint8_t) (address >> 24) };
    }
}
