#pragma once

#include "FlashMemory.h"

#include <dfuse_emulator/DeviceConfig.h>
#include <dfuse_emulator/RequestLog.h>

#include <optional>
#include <vector>

namespace dfuse_emulator
{
    /** A DFU class request as it reaches the DFU interface. */
    struct DfuRequest
    {
        uint8_t bRequest = 0;
        uint16_t wValue = 0;
        uint16_t wLength = 0;
        std::vector<uint8_t> data;    // DNLOAD only
    };

    /** What injected faults ask of a download's execution. */
    struct DownloadDirective
    {
        std::optional<uint8_t> failStatus;   // execute nothing and end in dfuERROR with this status
        bool stuck = false;                  // never finish: dfuDNBUSY from then on
    };

    struct DfuAnswer
    {
        bool stalled = false;
        std::vector<uint8_t> data;           // IN answer, at most wLength bytes
        Clock::time_point readyAt;           // held until the bootloader is done with earlier work
    };

    //==============================================================================
    /** The DFU 1.1 state machine of an STM32 system-memory bootloader with ST's DfuSe
        rules. DfuSe commands (block 0) and data blocks (block 2 on) are stored by DNLOAD and
        executed when the next GETSTATUS arrives: that answer says dfuDNBUSY with the
        profile's poll timeout, and the bootloader then works for the profile's busy time,
        holding the next request until it is done. The answer after that shows the result.

        Time is passed in, so that the machine can be driven by a test clock.
    */
    class DfuseBootloader
    {
    public:
        /** The block size ST's bootloader takes when no functional descriptor tells one. */
        static constexpr uint16_t transferSizeWithoutDescriptor = 2048;

        /** transferSize is the most a DNLOAD or UPLOAD carries, and the step between the
            addresses of consecutive data blocks. */
        DfuseBootloader (std::vector<FlashMemory> memories, TimingProfile timing, StartState start,
                         uint16_t transferSize = transferSizeWithoutDescriptor,
                         OverlongBlock overlongBlock = OverlongBlock::stall);

        DfuAnswer handle (const DfuRequest& request, Clock::time_point now, const DownloadDirective& directive = {});

        /** When a request arriving at now would be answered: later while busy. */
        Clock::time_point readyTime (Clock::time_point now) const;

        /** Lets work that is due by now finish, as time passing does on a real device. */
        void advanceTo (Clock::time_point now);

        /** Selects the memory that commands and data address (an alternate setting). */
        void selectMemory (int index);

        /** A USB reset: a bootloader that was left starts over in dfuIDLE. */
        void busReset();

        /** The bootloader moves to this state by itself, as a faulty one may: work in hand is
            finished first; the status is errUNKNOWN in dfuERROR and OK elsewhere. In dfuDNBUSY it
            stays busy, as a stuck command does. An error that no status answer has shown yet
            stays: it does not go away by itself. */
        void become (uint8_t state, Clock::time_point now);

        /** A status answer showed dfuERROR to the host. */
        void errorShown()    { errorUnshown = false; }

        uint8_t state() const           { return bState; }
        uint8_t status() const          { return bStatus; }
        uint32_t addressPointer() const { return pointer; }
        bool hasLeft() const            { return left; }

        const FlashMemory& memory (int index) const    { return memories.at (size_t (index)); }
        int memoryCount() const                         { return int (memories.size()); }

    private:
        struct Execution
        {
            uint8_t state = 0;
            uint8_t status = 0;
            uint32_t pollTimeout = 0;
            Milliseconds busy { 0 };
        };

        struct PendingDownload
        {
            uint16_t block = 0;
            std::vector<uint8_t> data;
            DownloadDirective directive;
        };

        void stall (DfuAnswer& answer);

        void detach (DfuAnswer&);
        void download (const DfuRequest&, const DownloadDirective&, DfuAnswer&);
        void upload (const DfuRequest&, DfuAnswer&);
        void getStatus (const DfuRequest&, Clock::time_point now, DfuAnswer&);
        void clearStatus (DfuAnswer&);
        void abort (DfuAnswer&);

        bool isValidCommand (const std::vector<uint8_t>& data) const;
        Execution timingOf (const PendingDownload&);
        Execution execute (const PendingDownload&);
        uint8_t executeCommand (const std::vector<uint8_t>& data);
        uint8_t executeWrite (uint16_t block, const std::vector<uint8_t>& data);
        uint32_t blockAddress (uint16_t block) const;
        FlashMemory* selectedMemory();

        static std::vector<uint8_t> statusBytes (uint8_t status, uint32_t pollTimeout, uint8_t state, uint16_t wLength);

        std::vector<FlashMemory> memories;
        TimingProfile timing;
        uint16_t transferSize;
        OverlongBlock overlongBlock;
        int selected = 0;

        uint8_t bState;
        uint8_t bStatus;
        uint32_t pointer = 0;
        bool left = false;

        std::optional<PendingDownload> pending;
        Execution afterBusy;
        Clock::time_point busyUntil;
        bool stuck = false;
        uint32_t stuckPollTimeout = 0;
        bool errorUnshown = false;       // a command or block failed, and no answer has said so yet
    };
}
