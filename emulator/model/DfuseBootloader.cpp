#include "DfuseBootloader.h"

#include "DfuProtocol.h"

#include <algorithm>

namespace dfuse_emulator
{
    namespace
    {
        uint32_t littleEndian32 (const uint8_t* bytes)
        {
            return uint32_t (bytes[0]) | uint32_t (bytes[1]) << 8 | uint32_t (bytes[2]) << 16 | uint32_t (bytes[3]) << 24;
        }

        bool isDfuMode (uint8_t state)
        {
            return state >= dfu::dfuIDLE;
        }
    }

    DfuseBootloader::DfuseBootloader (std::vector<FlashMemory> m, TimingProfile t, StartState start,
                                      uint16_t size, OverlongBlock overlong)
        : memories (std::move (m)), timing (std::move (t)), transferSize (size), overlongBlock (overlong)
    {
        switch (start)
        {
            case StartState::dfuIdle:          bState = dfu::dfuIDLE;        bStatus = dfu::OK;          break;
            case StartState::dfuErrorFirmware: bState = dfu::dfuERROR;       bStatus = dfu::errFIRMWARE; break;
            case StartState::dfuDnloadIdle:    bState = dfu::dfuDNLOAD_IDLE; bStatus = dfu::OK;          break;
            case StartState::dfuUploadIdle:    bState = dfu::dfuUPLOAD_IDLE; bStatus = dfu::OK;          break;
            case StartState::appIdle:          bState = dfu::appIDLE;        bStatus = dfu::OK;          break;
        }

        if (! memories.empty() && ! memories.front().isEmpty())
            pointer = memories.front().sectors().front().start;
    }

    Clock::time_point DfuseBootloader::readyTime (Clock::time_point now) const
    {
        if (bState == dfu::dfuDNBUSY && ! stuck)
            return std::max (now, busyUntil);

        return now;
    }

    void DfuseBootloader::advanceTo (Clock::time_point now)
    {
        if (bState == dfu::dfuDNBUSY && ! stuck && now >= busyUntil)
        {
            bState = afterBusy.state;
            bStatus = afterBusy.status;
        }
    }

    DfuAnswer DfuseBootloader::handle (const DfuRequest& request, Clock::time_point now, const DownloadDirective& directive)
    {
        DfuAnswer answer;
        answer.readyAt = readyTime (now);
        advanceTo (answer.readyAt);

        switch (request.bRequest)
        {
            case dfu::DETACH:    detach (answer); break;
            case dfu::DNLOAD:    download (request, directive, answer); break;
            case dfu::UPLOAD:    upload (request, answer); break;
            case dfu::GETSTATUS: getStatus (request, answer.readyAt, answer); break;
            case dfu::CLRSTATUS: clearStatus (answer); break;
            case dfu::ABORT:     abort (answer); break;

            case dfu::GETSTATE:
                if (request.wLength > 0)
                    answer.data.push_back (bState);
                break;

            default:
                stall (answer);
                break;
        }

        return answer;
    }

    void DfuseBootloader::stall (DfuAnswer& answer)
    {
        answer.stalled = true;
        answer.data.clear();

        // DFU 1.1: a request the state does not allow stalls the pipe and ends in
        // dfuERROR. An error already shown keeps its status, and the application states
        // are no DFU states to leave.
        if (isDfuMode (bState) && bState != dfu::dfuERROR && ! (bState == dfu::dfuDNBUSY && stuck))
        {
            bState = dfu::dfuERROR;
            bStatus = dfu::errSTALLEDPKT;
            pending.reset();
        }
    }

    void DfuseBootloader::detach (DfuAnswer& answer)
    {
        if (bState == dfu::appIDLE)
            bState = dfu::appDETACH;
        else
            stall (answer);
    }

    bool DfuseBootloader::isValidCommand (const std::vector<uint8_t>& data) const
    {
        if (data.size() == 1)
            return data[0] == dfu::cmdErase;    // mass erase

        return data.size() == 5 && (data[0] == dfu::cmdSetAddress || data[0] == dfu::cmdErase);
    }

    void DfuseBootloader::download (const DfuRequest& request, const DownloadDirective& directive, DfuAnswer& answer)
    {
        if (bState != dfu::dfuIDLE && bState != dfu::dfuDNLOAD_IDLE)
            return stall (answer);

        // A download without data leaves DFU mode: the next status reports manifestation
        // and the bootloader starts the application at the address pointer.
        if (request.data.empty())
        {
            bState = dfu::dfuMANIFEST_SYNC;
            return;
        }

        auto data = request.data;

        // Some device-side stacks take a longer download and use only what fits their
        // buffer, answering as if all of it had been written.
        if (data.size() > transferSize && overlongBlock == OverlongBlock::truncate)
            data.resize (transferSize);

        if (data.size() > transferSize || request.wValue == 1
             || (request.wValue == dfu::commandBlock && ! isValidCommand (data)))
            return stall (answer);

        pending = PendingDownload { request.wValue, std::move (data), directive };
        bState = dfu::dfuDNLOAD_SYNC;
    }

    void DfuseBootloader::upload (const DfuRequest& request, DfuAnswer& answer)
    {
        if ((bState != dfu::dfuIDLE && bState != dfu::dfuUPLOAD_IDLE)
             || request.wLength > transferSize || request.wValue == 1)
            return stall (answer);

        if (request.wValue == dfu::commandBlock)
        {
            answer.data = { dfu::cmdGetCommands, dfu::cmdSetAddress, dfu::cmdErase, dfu::cmdReadUnprotect };
            answer.data.resize (std::min<size_t> (answer.data.size(), request.wLength));
            bState = dfu::dfuUPLOAD_IDLE;
            return;
        }

        auto address = blockAddress (request.wValue);
        auto* memory = selectedMemory();

        if (memory == nullptr || memory->read (address, request.wLength, answer.data) != FlashMemory::Result::ok)
        {
            stall (answer);
            bState = dfu::dfuERROR;
            bStatus = dfu::errTARGET;
            return;
        }

        // A short frame ends the upload.
        bState = answer.data.size() < request.wLength ? dfu::dfuIDLE : dfu::dfuUPLOAD_IDLE;
    }

    void DfuseBootloader::getStatus (const DfuRequest& request, Clock::time_point now, DfuAnswer& answer)
    {
        uint32_t pollTimeout = 0;

        if (bState == dfu::dfuDNLOAD_SYNC && pending)
        {
            auto download = std::move (*pending);
            pending.reset();

            afterBusy = execute (download);
            pollTimeout = afterBusy.pollTimeout;
            busyUntil = now + afterBusy.busy;
            stuck = download.directive.stuck;
            stuckPollTimeout = afterBusy.pollTimeout;
            errorUnshown = afterBusy.state == dfu::dfuERROR;
            bState = dfu::dfuDNBUSY;
            bStatus = dfu::OK;
        }
        else if (bState == dfu::dfuDNLOAD_SYNC)
        {
            bState = dfu::dfuDNLOAD_IDLE;
        }
        else if (bState == dfu::dfuMANIFEST_SYNC)
        {
            bState = dfu::dfuMANIFEST;
            left = true;
        }
        else if (bState == dfu::dfuDNBUSY)
        {
            pollTimeout = stuckPollTimeout;
        }

        answer.data = statusBytes (bStatus, pollTimeout, bState, request.wLength);
    }

    void DfuseBootloader::clearStatus (DfuAnswer& answer)
    {
        if (! isDfuMode (bState) || (bState == dfu::dfuDNBUSY && stuck))
            return stall (answer);

        if (bState == dfu::dfuERROR)
        {
            bState = dfu::dfuIDLE;
            bStatus = dfu::OK;
            return;
        }

        // ST's bootloader does not stall a clear-status outside dfuERROR: it goes there.
        bState = dfu::dfuERROR;
        bStatus = dfu::errUNKNOWN;
        pending.reset();
    }

    void DfuseBootloader::abort (DfuAnswer& answer)
    {
        switch (bState)
        {
            case dfu::dfuIDLE:
            case dfu::dfuDNLOAD_SYNC:
            case dfu::dfuDNLOAD_IDLE:
            case dfu::dfuMANIFEST_SYNC:
            case dfu::dfuUPLOAD_IDLE:
                bState = dfu::dfuIDLE;
                bStatus = dfu::OK;
                pending.reset();
                break;

            default:
                stall (answer);
                break;
        }
    }

    DfuseBootloader::Execution DfuseBootloader::timingOf (const PendingDownload& download)
    {
        auto ok = [] (uint32_t pollTimeout, Milliseconds busy) { return Execution { dfu::dfuDNLOAD_SYNC, dfu::OK, pollTimeout, busy }; };

        if (download.block != dfu::commandBlock)
            return ok (timing.writePollTimeout, timing.writeBusy (uint32_t (download.data.size())));

        if (download.data.size() == 1)
            return ok (timing.massErasePollTimeout, timing.massEraseBusy);

        if (download.data[0] == dfu::cmdSetAddress)
            return ok (timing.setAddressPollTimeout, timing.setAddressBusy);

        auto* memory = selectedMemory();
        auto* sector = memory != nullptr ? memory->sectorAt (littleEndian32 (&download.data[1])) : nullptr;
        return ok (timing.erasePollTimeout, sector != nullptr ? timing.eraseBusy (sector->size) : Milliseconds (0));
    }

    DfuseBootloader::Execution DfuseBootloader::execute (const PendingDownload& download)
    {
        auto result = timingOf (download);

        if (download.directive.failStatus)
        {
            result.state = dfu::dfuERROR;
            result.status = *download.directive.failStatus;
            return result;
        }

        auto outcome = download.block == dfu::commandBlock ? executeCommand (download.data)
                                                            : executeWrite (download.block, download.data);

        // A refused address fails at once; anything else takes the time of the work.
        if (outcome == dfu::errTARGET)
            result.busy = Milliseconds (0);

        if (outcome != dfu::OK)
        {
            result.state = dfu::dfuERROR;
            result.status = outcome;
        }

        return result;
    }

    uint8_t DfuseBootloader::executeCommand (const std::vector<uint8_t>& data)
    {
        auto* memory = selectedMemory();

        if (data.size() == 1)
        {
            if (memory != nullptr)
                memory->eraseAll();

            return dfu::OK;
        }

        auto address = littleEndian32 (&data[1]);

        if (memory == nullptr || memory->sectorAt (address) == nullptr)
            return dfu::errTARGET;

        if (data[0] == dfu::cmdSetAddress)
        {
            pointer = address;
            return dfu::OK;
        }

        return memory->erase (address) == FlashMemory::Result::ok ? dfu::OK : dfu::errTARGET;
    }

    uint8_t DfuseBootloader::executeWrite (uint16_t block, const std::vector<uint8_t>& data)
    {
        auto address = blockAddress (block);
        auto* memory = selectedMemory();

        if (memory == nullptr)
            return dfu::errTARGET;

        switch (memory->write (address, data.data(), data.size()))
        {
            case FlashMemory::Result::ok:            return dfu::OK;
            case FlashMemory::Result::notErased:     return dfu::errPROG;
            case FlashMemory::Result::outsideMemory:
            case FlashMemory::Result::notAllowed:    return dfu::errTARGET;
        }

        return dfu::errUNKNOWN;
    }

    uint32_t DfuseBootloader::blockAddress (uint16_t block) const
    {
        return uint32_t ((block - dfu::firstDataBlock) * uint32_t (transferSize) + pointer);
    }

    FlashMemory* DfuseBootloader::selectedMemory()
    {
        if (selected < 0 || selected >= int (memories.size()))
            return nullptr;

        return &memories[size_t (selected)];
    }

    void DfuseBootloader::selectMemory (int index)
    {
        selected = index;
    }

    void DfuseBootloader::busReset()
    {
        if (left || bState == dfu::appDETACH)
        {
            bState = dfu::dfuIDLE;
            bStatus = dfu::OK;
            left = false;
            pending.reset();
        }
    }

    void DfuseBootloader::become (uint8_t state, Clock::time_point now)
    {
        // Work in hand is finished first, and an error that the host has not been shown yet
        // is kept: a bootloader that dropped a block, or forgot a failure, and then reported
        // success could not be told from one that wrote it.
        if (pending)
        {
            afterBusy = execute (*pending);
            pending.reset();

            if (afterBusy.state == dfu::dfuERROR)
            {
                bState = dfu::dfuERROR;
                bStatus = afterBusy.status;
                errorUnshown = true;
            }
        }
        else
        {
            advanceTo (now);
        }

        if (errorUnshown)
            return;

        bState = state;
        bStatus = state == dfu::dfuERROR ? dfu::errUNKNOWN : dfu::OK;
        stuck = state == dfu::dfuDNBUSY;
        stuckPollTimeout = 0;
        busyUntil = now;
    }

    std::vector<uint8_t> DfuseBootloader::statusBytes (uint8_t status, uint32_t pollTimeout, uint8_t state, uint16_t wLength)
    {
        std::vector<uint8_t> bytes { status, uint8_t (pollTimeout), uint8_t (pollTimeout >> 8), uint8_t (pollTimeout >> 16), state, 0 };
        bytes.resize (std::min<size_t> (bytes.size(), wLength));
        return bytes;
    }
}
