#pragma once

#include "Fault.h"
#include "Timing.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dfuse_emulator
{
    //==============================================================================
    /** The memory layout strings of an STM32F4 system-memory bootloader, one per alternate
        setting of its DFU interface. */
    namespace layouts
    {
        inline constexpr const char* f4InternalFlash = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
        inline constexpr const char* f4OptionBytes   = "@Option Bytes  /0x1FFFC000/01*016 g";
        inline constexpr const char* f4OtpMemory     = "@OTP Memory /0x1FFF7800/01*512 g,01*016 g";
        inline constexpr const char* f4DeviceFeature = "@Device Feature/0xFFFF0000/01*004 g";
    }

    /** The state the bootloader is in when it appears on the bus. */
    enum class StartState
    {
        dfuIdle,
        dfuErrorFirmware,    // dfuERROR with errFIRMWARE, as a fresh F4 often reports
        dfuDnloadIdle,
        dfuUploadIdle,
        appIdle
    };

    /** "dfuIDLE", "dfuERROR", "dfuDNLOAD-IDLE", "dfuUPLOAD-IDLE" or "appIDLE". */
    std::optional<StartState> parseStartState (const std::string& name);
    std::string toString (StartState);

    /** Which descriptors the device presents. */
    enum class DescriptorVariant
    {
        standardF4,                // one configuration; DFU interface 0 with four alternate settings
        noDfuInterface,            // 0483:df11 whose only interface is vendor specific (class 0xFF)
        dfuInLaterAltSetting,      // interface 0: alternate setting 0 vendor specific, the DFU one is alternate setting 1
        dfuInSecondConfiguration,  // configuration 1 vendor specific only; the DFU interface is in configuration 2
        twoDfuInterfaces           // DFU interfaces 0 and 1; interface 1's alternate setting 0 has the string "@Second DFU ..."
    };

    /** "standard", "no-dfu", "later-alt", "second-config" or "two-dfu". */
    std::optional<DescriptorVariant> parseDescriptorVariant (const std::string& name);

    /** What the bootloader does with a DFU_DNLOAD longer than its wTransferSize. */
    enum class OverlongBlock
    {
        stall,       // the pipe stalls, as ST's bootloader does
        truncate     // it is taken: only its first wTransferSize bytes are used, and it answers OK
    };

    /** "stall" or "truncate". */
    std::optional<OverlongBlock> parseOverlongBlock (const std::string& name);

    //==============================================================================
    /** Everything that makes one emulated bootloader. The defaults are a healthy F4
        bootloader in dfuIDLE with erased flash and no delays. */
    struct DeviceConfig
    {
        DescriptorVariant descriptors = DescriptorVariant::standardF4;

        /** iInterface string of the DFU interface's alternate setting 0; the flash of that
            alternate setting is laid out from it. */
        std::string layout = layouts::f4InternalFlash;

        /** Gives alternate setting 0 an iInterface of 0, so that it has no readable string. */
        bool layoutStringIndexZero = false;

        StartState startState = StartState::dfuIdle;
        TimingProfile timing = TimingProfile::instant();

        /** Initial contents of alternate setting 0's memory from its first address on; the
            rest is erased (0xFF). */
        std::vector<uint8_t> initialFlash;

        std::vector<Fault> faults;

        /** wTransferSize of the DFU functional descriptor; nothing leaves the functional
            descriptor out (the bootloader then still takes blocks of 2048 bytes). Data
            block n is addressed at (n - 2) x this size + the address pointer. */
        std::optional<uint16_t> transferSize = uint16_t (2048);

        OverlongBlock overlongBlock = OverlongBlock::stall;

        uint16_t vendorId = 0x0483;
        uint16_t productId = 0xdf11;

        /** The serial number string; empty gives each plugged device one of its own. */
        std::string serialNumber;
    };
}
