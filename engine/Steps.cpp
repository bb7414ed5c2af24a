#include "STM32USBUpdater.h"
#include "DfuConstants.h"
#include "DfuSeCommand.h"
#include "ThreadWait.h"
#include "UpdateBound.h"

#include <algorithm>

namespace
{
    double shareOf (uint32_t done, uint32_t total)
    {
        return std::min (1.0, (double) done / (double) total);
    }

    double now()
    {
        return juce::Time::getMillisecondCounterHiRes();
    }

    juce::String hexAddress (uint64_t address)
    {
        return "0x" + juce::String::toHexString ((juce::int64) address).paddedLeft ('0', 8);
    }
}

//==============================================================================
/** Fails the step after a busy wait that did not end with the bootloader done; reaching the
    time bound has a code of its own. */
int STM32USBUpdater::failWait (BusyWaitOutcome outcome, Failure failed, Failure busyTooLong, const juce::String& detail)
{
    switch (outcome)
    {
        case BusyWaitOutcome::timedOut:
            note (waitStatusRequests >= statusRequestsPerWaitLimit
                      ? "the bootloader was still busy after " + juce::String (waitStatusRequests) + " status requests"
                      : "the bootloader was still busy after " + juce::String (busyWaitLimit) + " ms");
            return fail (busyTooLong, detail);

        case BusyWaitOutcome::interrupted:
            note ("the wait for the bootloader was cut short: the program is closing");
            break;

        case BusyWaitOutcome::notDone:
            // DFU says a command or block is done only with OK in dfuDNLOAD-IDLE; any other answer
            // (dfuMANIFEST, dfuIDLE, an error status in any state) leaves it not done.
            if (bState == dfu::dfuERROR)
                note ("the bootloader reported an error");
            else
                note ("the bootloader answered " + describeDfuStatus (bStatus, bState, bwPollTimeout)
                      + ": not OK in dfuDNLOAD-IDLE, so the step is not done");
            break;

        case BusyWaitOutcome::done:
        case BusyWaitOutcome::requestFailed:
            break;
    }

    return fail (failed, detail);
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
            // Nothing is erased for an image that could not be written whole.
            if (readMemoryLayout() != 0 || checkImageFits() != 0 || checkTransferSize() != 0)
                return StepResult::failed;

            recordBound();

            offset = 0;
            progress->store (1.0);
            return StepResult::erasing;
    }
}

int STM32USBUpdater::erase (ProgressValue* progress)
{
    const auto address = currentAddress();
    const auto sectorSize = sectorSizeAt (address);

    // The fit check keeps the erase inside the layout's writable memory; should an address
    // ever lie outside it, nothing is sent there.
    if (sectorSize == 0)
        return fail (Failure::eraseFailed, "no writable sector at " + hexAddress (address));

    // The sector is counted before the command goes out, as the bar shows the share erased.
    // Summed in 64 bits, so that a sector up to the end of the address space cannot wrap the
    // sum back to an address erased already; the offset stays within the image.
    const auto erasedEnd = (uint64_t) offset + sectorSize;
    offset = (uint32_t) std::min<uint64_t> (erasedEnd, firmwareSize);
    progress->store (shareOf (offset, firmwareSize));

    recordErase (address);

    if (! sendDfuSeCommand (dfu::dfuseErase, (uint32_t) address))
        return fail (Failure::eraseFailed);

    const auto outcome = waitUntilDone();

    if (outcome != BusyWaitOutcome::done)
    {
        failWait (outcome, Failure::eraseFailed, Failure::eraseBusyTooLong, {});

        // A read-protected STM32 refuses the first erase so and erases nothing. Removing the
        // protection is a command of its own, which erases the whole chip: it is never sent.
        if (outcome == BusyWaitOutcome::notDone && sectorsErased == 0
             && bState == dfu::dfuERROR && bStatus == dfu::errVENDOR)
            note ("cause: " + juce::String (failureCauses::readProtected));

        return StepResult::failed;
    }

    ++sectorsErased;

    // Stop once the erased sectors cover the image: a further sector would lose data the
    // image does not replace.
    if (erasedEnd < firmwareSize)
        return StepResult::erasing;

    note ("erased " + juce::String (sectorsErased) + " sectors, " + juce::String ((juce::int64) erasedEnd) + " bytes");
    offset = 0;
    return StepResult::programming;
}

int STM32USBUpdater::program (ProgressValue* progress)
{
    int result = StepResult::programming;
    const auto address = currentAddress();
    const auto sectorSize = sectorSizeAt (address);
    auto length = blockLengthAt (address);

    // The block that reaches the end of the image is the last one. No zero-length download
    // may follow it: the bootloader takes that as "leave" and would jump into erased flash.
    if ((uint64_t) offset + length >= firmwareSize)
    {
        length = firmwareSize - offset;
        result = StepResult::tidyingUp;
    }

    // Whatever fails from here on, the record names the block and where it was to go.
    const auto block = [&]
    {
        return "failed block: number " + juce::String (blocksWritten + 1) + ", flash address "
             + hexAddress (address) + ", " + juce::String (length) + " bytes";
    };

    if (sectorSize == 0)
        return fail (Failure::setAddressFailed, block() + "; no writable sector holds it");

    if (! sendDfuSeCommand (dfu::dfuseSetAddressPointer, (uint32_t) address))
        return fail (Failure::setAddressFailed, block());

    const auto addressSet = waitUntilDone();

    if (addressSet != BusyWaitOutcome::done)
        return failWait (addressSet, Failure::setAddressFailed, Failure::setAddressBusyTooLong, block());

    if (dfuDownload (firmwareData + offset, (int) length, dfu::dfuseFirstDataBlock) < 0)
        return fail (Failure::blockNotSent, block());

    const auto written = waitUntilDone();

    if (written != BusyWaitOutcome::done)
        return failWait (written, Failure::blockFailed, Failure::blockBusyTooLong, block());

    progress->store (shareOf (offset, firmwareSize));
    offset += length;
    recordBlock (length);
    return result;
}

//==============================================================================
void STM32USBUpdater::recordBlock (uint32_t length)
{
    ++blocksWritten;
    bytesWritten += length;

    // A line for every tenth of the image, and the counts once it is all written.
    const auto tenths = (int) ((uint64_t) bytesWritten * 10 / std::max<uint32_t> (firmwareSize, 1));

    if (tenths > tenthsRecorded && tenths < 10)
        note ("programmed " + juce::String (tenths * 10) + " %: " + juce::String (blocksWritten) + " blocks, "
              + juce::String (bytesWritten) + " bytes");

    tenthsRecorded = tenths;

    if (bytesWritten >= firmwareSize)
        note ("programmed " + juce::String (blocksWritten) + " blocks, " + juce::String (bytesWritten) + " bytes");
}

void STM32USBUpdater::recordBound()
{
    const auto shortestBlock = std::min<uint64_t> (blockLengthAt (firmwareBase), imageSectors.smallest);
    UpdateBound::Limits limits;
    limits.transferTimeout = transferTimeout;
    limits.busyWaitLimit = (uint64_t) busyWaitLimit;
    limits.statusRequestsPerWait = statusRequestsPerWaitLimit;
    limits.correctiveRequests = (uint64_t) correctiveRequestLimit;
    limits.returnToIdleLimit = (uint64_t) returnToIdleLimit;
    limits.passPause = (uint64_t) pollInterval;

    note ("bound of the update: " + UpdateBound::of (firmwareSize, imageSectors.count, shortestBlock, limits).describe());
}

/** A line for each sector; where the image covers more than a few dozen, the first and the
    last and how many, so that a layout of tiny sectors cannot flood the record. */
void STM32USBUpdater::recordErase (uint64_t address)
{
    if (imageSectors.count <= sectorLinesLimit)
        note ("erasing the sector at " + hexAddress (address));
    else if (sectorsErased == 0)
        note ("erasing the sector at " + hexAddress (address) + ", the first of " + juce::String ((juce::int64) imageSectors.count)
              + " up to the one at " + hexAddress (imageSectors.last) + "; those between are not listed");
    else if (address == imageSectors.last)
        note ("erasing the sector at " + hexAddress (address) + ", the last");
}

uint64_t STM32USBUpdater::currentAddress() const
{
    return (uint64_t) firmwareBase + offset;
}

uint32_t STM32USBUpdater::sectorSizeAt (uint64_t address) const
{
    const auto index = address <= 0xffffffffu ? findSegment ((uint32_t) address) : -1;
    return index >= 0 ? segments.getReference (index).sectorSize : 0;
}

/** A block is no longer than 2048 bytes, the bootloader's wTransferSize and the sector it goes to. */
uint32_t STM32USBUpdater::blockLengthAt (uint64_t address) const
{
    auto length = std::min<uint32_t> (sectorSizeAt (address), stm32bootloader::maxBlockLength);

    if (transferSize >= 0)
        length = std::min<uint32_t> (length, (uint32_t) transferSize);

    return length;
}

bool STM32USBUpdater::sendDfuSeCommand (uint8_t command, uint32_t address)
{
    const auto record = makeDfuSeCommand (command, address);
    return dfuDownload (record.data(), (int) record.size(), dfu::dfuseCommandBlock) >= 0;
}

/** Asks for the status until the bootloader is no longer busy with the command or block just
    sent, within the time bound and the bound on status requests. */
STM32USBUpdater::BusyWaitOutcome STM32USBUpdater::waitUntilDone()
{
    if (dfuGetStatus() < 0)
        return BusyWaitOutcome::requestFailed;

    const auto deadline = now() + busyWaitLimit;
    waitStatusRequests = 1;

    while (bState == dfu::dfuDNBUSY)
    {
        const auto remaining = deadline - now();

        if (remaining <= 0 || waitStatusRequests >= statusRequestsPerWaitLimit)
            return BusyWaitOutcome::timedOut;

        // The bootloader asked for this pause; never sleep past the deadline for it.
        if (! waitUnlessStopping ((int) std::min<double> (bwPollTimeout, remaining)))
            return BusyWaitOutcome::interrupted;

        ++waitStatusRequests;

        if (dfuGetStatus() < 0)
            return BusyWaitOutcome::requestFailed;
    }

    // The bootloader carries a command out when asked for its status and reports there how it
    // went. Done is OK in dfuDNLOAD-IDLE, and nothing else: an error, a protected sector, a
    // bootloader that says it is idle or leaving (dfuMANIFEST comes only after a download of no
    // bytes, which is never sent), or a status answer cut short, which decodes to dfuERROR.
    return bStatus == dfu::OK && bState == dfu::dfuDNLOAD_IDLE ? BusyWaitOutcome::done : BusyWaitOutcome::notDone;
}
