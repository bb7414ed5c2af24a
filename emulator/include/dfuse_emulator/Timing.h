#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace dfuse_emulator
{
    using Milliseconds = std::chrono::milliseconds;

    //==============================================================================
    /** How long the emulated bootloader claims to need for each DfuSe command (the
        bwPollTimeout of the dfuDNBUSY status that starts it) and how long it really
        works on it. While it works, the next control request is held until it is done,
        as the ROM bootloader holds the status request during a sector erase.
    */
    struct TimingProfile
    {
        std::string name;

        // bwPollTimeout reported in the dfuDNBUSY answer, in milliseconds
        uint32_t setAddressPollTimeout = 0;
        uint32_t erasePollTimeout = 0;
        uint32_t massErasePollTimeout = 0;
        uint32_t writePollTimeout = 0;

        // real work, counted from the dfuDNBUSY answer on
        Milliseconds setAddressBusy { 0 };
        Milliseconds erase16KBusy { 0 };
        Milliseconds erase64KBusy { 0 };
        Milliseconds erase128KBusy { 0 };
        Milliseconds massEraseBusy { 0 };
        Milliseconds write2KBusy { 0 };

        /** Busy time of a sector erase: the figure of the nearest listed sector size at or
            above it, scaled linearly above 128 KB. */
        Milliseconds eraseBusy (uint32_t sectorSize) const;

        /** Busy time of programming a block, in proportion to its length. */
        Milliseconds writeBusy (uint32_t length) const;

        /** No poll timeouts and no busy time: for fast tests. */
        static TimingProfile instant();

        /** Figures of an STM32F4 system-memory bootloader at typical supply voltage. */
        static TimingProfile f4();

        /** "instant" or "f4"; nothing for any other name. */
        static std::optional<TimingProfile> named (const std::string& name);
    };
}
