#include "STM32USBUpdater.h"
#include "CancellableTransfer.h"
#include "DfuConstants.h"
#include "DfuStatus.h"
#include "Failures.h"
#include "ThreadWait.h"

#include <algorithm>
#include <cmath>

int STM32USBUpdater::controlTransfer (uint8_t requestType, uint8_t request, uint16_t value,
                                      uint8_t* data, uint16_t length)
{
    lastCall = UsbCall::controlTransfer (requestType, request, value, interfaceNumber, length);

    if (handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;

    // Once the window is closing, no new request goes out, and one in flight is cancelled.
    lastCall.result = stopRequested() ? LIBUSB_ERROR_INTERRUPTED
                                      : CancellableTransfer::control (context, handle, requestType, request, value, interfaceNumber,
                                                                      data, length, transferTimeout, stopRequested);
    return lastCall.result;
}

//==============================================================================
int STM32USBUpdater::dfuDetach (int timeoutMilliseconds)
{
    return controlTransfer (dfu::requestTypeOut, dfu::DFU_DETACH, (uint16_t) timeoutMilliseconds, nullptr, 0);
}

int STM32USBUpdater::dfuDownload (const uint8_t* data, int length, int blockNumber)
{
    if (length < 0 || length > 0xffff)
        return LIBUSB_ERROR_INVALID_PARAM;

    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    return controlTransfer (dfu::requestTypeOut, dfu::DFU_DNLOAD, (uint16_t) blockNumber,
                            const_cast<uint8_t*> (data), (uint16_t) length);
}

int STM32USBUpdater::dfuUpload (uint8_t* buffer, int length, int blockNumber)
{
    if (length < 0 || length > 0xffff)
        return LIBUSB_ERROR_INVALID_PARAM;

    return controlTransfer (dfu::requestTypeIn, dfu::DFU_UPLOAD, (uint16_t) blockNumber, buffer, (uint16_t) length);
}

int STM32USBUpdater::dfuGetStatus()
{
    uint8_t answer[DfuStatusRecord::answerLength] = {};
    const auto result = controlTransfer (dfu::requestTypeIn, dfu::DFU_GETSTATUS, 0, answer, sizeof (answer));

    const auto record = DfuStatusRecord::decode (answer, result);
    bwPollTimeout = record.bwPollTimeout;
    bStatus       = record.bStatus;
    bState        = record.bState;
    iString       = record.iString;

    return result == DfuStatusRecord::answerLength ? bStatus : result;
}

int STM32USBUpdater::dfuClearStatus()
{
    return controlTransfer (dfu::requestTypeOut, dfu::DFU_CLRSTATUS, 0, nullptr, 0);
}

int STM32USBUpdater::dfuGetState()
{
    uint8_t state = 0;
    const auto result = controlTransfer (dfu::requestTypeIn, dfu::DFU_GETSTATE, 0, &state, 1);
    return result == 1 ? state : result;
}

int STM32USBUpdater::dfuAbort()
{
    return controlTransfer (dfu::requestTypeOut, dfu::DFU_ABORT, 0, nullptr, 0);
}

//==============================================================================
int STM32USBUpdater::returnToIdle()
{
    const auto now = [] { return juce::Time::getMillisecondCounterHiRes(); };

    if (! returningToIdle)
    {
        returningToIdle = true;
        idleDeadline = now() + returnToIdleLimit;
        correctiveRequests = 0;
        idleStatusRequests = 0;
    }

    ++idleStatusRequests;

    if (dfuGetStatus() < 0)
    {
        returningToIdle = false;
        fail (Failure::statusUnanswered);
        return -1;
    }

    const int pollTimeout = bwPollTimeout;
    int result = -1;

    switch (bState)
    {
        case dfu::dfuIDLE:
            result = 1;
            break;

        case dfu::dfuDNLOAD_IDLE:
        case dfu::dfuUPLOAD_IDLE:
            if (! mayCorrectAgain())
            {
                returningToIdle = false;
                return -1;
            }

            ++correctiveRequests;
            result = dfuAbort();
            if (result < 0)
                fail (Failure::abortRefused);
            break;

        case dfu::dfuERROR:
            if (! mayCorrectAgain())
            {
                returningToIdle = false;
                return -1;
            }

            ++correctiveRequests;
            result = dfuClearStatus();
            if (result < 0)
                fail (Failure::clearStatusRefused);
            break;

        case dfu::appIDLE:
        case dfu::appDETACH:
            fail (Failure::applicationRunning);
            break;

        default:
            fail (Failure::unexpectedState);
            break;
    }

    if (result != 0)
        returningToIdle = false;

    // The bootloader asked for this pause before the next request, but it never outlasts the
    // return to idle's own limit; rounded up, so that a pause cut to the limit reaches it. A stop
    // request ends it early; the panel's loop then ends before it calls again.
    waitUnlessStopping ((int) std::ceil (std::clamp<double> (idleDeadline - now(), 0, pollTimeout)));

    return result;
}

/** Another corrective request may go out unless the bootloader has had as many as it gets,
    or the return to idle has run out of time; then the update fails, naming the state it kept. */
bool STM32USBUpdater::mayCorrectAgain()
{
    const bool tooMany = correctiveRequests >= correctiveRequestLimit;

    if (! tooMany && juce::Time::getMillisecondCounterHiRes() < idleDeadline)
        return true;

    fail (Failure::neverIdle,
          "the bootloader kept state " + describeDfuState (bState) + " after " + juce::String (correctiveRequests)
          + " corrective and " + juce::String (idleStatusRequests) + " status requests"
          + (tooMany ? juce::String (", the most that are sent")
                     : ", and the return to idle ran out of its " + juce::String (returnToIdleLimit) + " ms"));
    return false;
}
