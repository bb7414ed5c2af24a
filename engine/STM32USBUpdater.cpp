#include "STM32USBUpdater.h"

STM32USBUpdater::STM32USBUpdater()
{
    if (libusb_init (&context) >= 0)
        libusb_set_option (context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_ERROR);
    else
        context = nullptr;   // never hand libusb a context it did not make
}

STM32USBUpdater::~STM32USBUpdater()
{
    closeDevice();
    forgetDevice();
    releaseListedDevices();

    if (context != nullptr)
        libusb_exit (context);
}

bool STM32USBUpdater::isDevicePresent()
{
    return device != nullptr;
}

int STM32USBUpdater::tidyUp (ProgressValue* progress)
{
    pollInterval = 100;

    const double sum = progress->load() + 0.1;
    progress->store (sum);

    return sum >= 0.95 ? StepResult::complete : StepResult::tidyingUp;
}

int STM32USBUpdater::fail (Failure failure)
{
    resultMessage = failureText (failure);

    note ("failed: " + resultMessage);
    note ("last USB call: " + lastCall.describe());
    note ("last status: " + describeDfuStatus (bStatus, bState, bwPollTimeout));
    note ("so far: " + juce::String (sectorsErased) + " sectors erased, " + juce::String (blocksWritten)
          + " blocks and " + juce::String (bytesWritten) + " bytes written");

    return StepResult::failed;
}

int STM32USBUpdater::recordCall (const char* name, int result)
{
    lastCall = UsbCall::other (name, result);
    return result;
}
