#include "STM32USBUpdater.h"
#include "DfuConstants.h"
#include "DfuSeCommand.h"
#include "ThreadWait.h"

#include <algorithm>

namespace
{
    double shareOf (uint32_t done, uint32_t total)
    {
        return std::min (1.0, (double) done / (double) total);
    }

    bool isBusy (int state)
    {
        return state == dfu::dfuDNBUSY;
    }

    // After a data block the bootloader is done once it is idle again, has left, or failed.
    bool isBlockPending (int state)
    {
        return state != dfu::dfuDNLOAD_IDLE && state != dfu::dfuMANIFEST && state != dfu::dfuERROR;
    }

    double now()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }
}

//==============================================================================
/** The step's text for a busy wait that did not end with the bootloader done, or nullptr
    when it did. Reaching the time bound has a code of its own. */
const char* STM32USBUpdater::failureText (BusyWaitOutcome outcome, const char* failed, const char* timedOut)
{
    switch (outcome)
    {
        case BusyWaitOutcome::finished:      return nullptr;
        case BusyWaitOutcome::timedOut:      return timedOut;
        case BusyWaitOutcome::requestFailed:
        case BusyWaitOutcome::refused:
        case BusyWaitOutcome::interrupted:   break;
    }

    return failed;
}

//==============================================================================
int STM32USBUpdater::initialise (ProgressValue* progress)
{
    switch (initStage)
    {
        case 0:
            if (openDevice() != 0)
                return StepResult::failed;

            progress->store (0.33);
            initStage = 1;
            return StepResult::initialising;

        case 1:
        {
            const auto idle = returnToIdle();

            if (idle == 0)
                return StepResult::initialising;

            if (idle != 1)
                return StepResult::failed;

            progress->store (0.67);
            initStage = 2;
            return StepResult::initialising;
        }

        default:
            if (readMemoryLayout() != 0)
                return StepResult::failed;

            offset = 0;
            progress->store (1.0);
            return StepResult::erasing;
    }
}

int STM32USBUpdater::erase (ProgressValue* progress)
{
    const auto address = currentAddress();

    // The sector is counted before the command goes out, as the bar shows the share erased.
    offset += sectorSizeAt (address);
    progress->store (shareOf (offset, firmwareSize));

    if (! sendDfuSeCommand (dfu::dfuseErase, address))
        return fail ("Guru meditation 0x300.");

    if (auto* text = failureText (pollStatusWhile (isBusy), "Guru meditation 0x300.", "Guru meditation 0x301."))
        return fail (text);

    // Stop once the erased sectors cover the image: a further sector would lose data the
    // image does not replace.
    if (offset < firmwareSize)
        return StepResult::erasing;

    offset = 0;
    return StepResult::programming;
}

int STM32USBUpdater::program (ProgressValue* progress)
{
    int result = StepResult::programming;
    const auto address = currentAddress();
    auto length = std::min<uint32_t> (sectorSizeAt (address), stm32bootloader::maxBlockLength);

    // The block that reaches the end of the image is the last one. No zero-length download
    // may follow it: the bootloader takes that as "leave" and would jump into erased flash.
    if ((uint64_t) offset + length >= firmwareSize)
    {
        length = firmwareSize - offset;
        result = StepResult::tidyingUp;
    }

    if (! sendDfuSeCommand (dfu::dfuseSetAddressPointer, address))
        return fail ("Guru meditation 0x410.");

    if (auto* text = failureText (pollStatusWhile (isBusy), "Guru meditation 0x410.", "Guru meditation 0x411."))
        return fail (text);

    if (dfuDownload (firmwareData + offset, (int) length, dfu::dfuseFirstDataBlock) < 0)
        return fail ("Guru meditation 0x420.");

    if (auto* text = failureText (pollStatusWhile (isBlockPending), "Guru meditation 0x400.", "Guru meditation 0x401."))
        return fail (text);

    if (bStatus != dfu::OK)
        return fail ("Guru meditation 0x400.");

    progress->store (shareOf (offset, firmwareSize));
    offset += length;
    return result;
}

//==============================================================================
uint32_t STM32USBUpdater::currentAddress() const
{
    return segments.getReference (0).startAddress + offset;
}

uint32_t STM32USBUpdater::sectorSizeAt (uint32_t address) const
{
    return segments.getReference (findSegment (address)).sectorSize;
}

bool STM32USBUpdater::sendDfuSeCommand (uint8_t command, uint32_t address)
{
    const auto record = makeDfuSeCommand (command, address);
    return dfuDownload (record.data(), (int) record.size(), dfu::dfuseCommandBlock) >= 0;
}

STM32USBUpdater::BusyWaitOutcome STM32USBUpdater::pollStatusWhile (bool (*stillWaiting) (int state))
{
    if (dfuGetStatus() < 0)
        return BusyWaitOutcome::requestFailed;

    const auto deadline = now() + busyWaitLimit;

    while (stillWaiting (bState))
    {
        const auto remaining = deadline - now();

        if (remaining <= 0)
            return BusyWaitOutcome::timedOut;

        // The bootloader asked for this pause; never sleep past the deadline for it.
        if (! waitUnlessStopping ((int) std::min<double> (bwPollTimeout, remaining)))
            return BusyWaitOutcome::interrupted;

        if (dfuGetStatus() < 0)
            return BusyWaitOutcome::requestFailed;
    }

    // The bootloader carries a command out when asked for its status and reports there that
    // it could not (a protected sector, an address outside its memory). Going on would only
    // make the next request stall and name the wrong step. A status answer cut short decodes
    // to dfuERROR as well: what the bootloader did is not known then either.
    return bState == dfu::dfuERROR ? BusyWaitOutcome::refused : BusyWaitOutcome::finished;
}
