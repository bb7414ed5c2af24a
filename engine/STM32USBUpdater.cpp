#include "STM32USBUpdater.h"

STM32USBUpdater::STM32USBUpdater()
{
    if (libusb_init (&context) >= 0)
    {
        libusb_set_option (context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_ERROR);
        libusbMessages = std::make_unique<LibusbMessages> (context, *this);
    }
    else
    {
        context = nullptr;   // never hand libusb a context it did not make
    }
}

STM32USBUpdater::~STM32USBUpdater()
{
    // Closing is no part of an update's record, and the record may be gone by now.
    libusbMessages.reset();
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

int STM32USBUpdater::fail (Failure failure, const juce::String& detail)
{
    resultMessage = failureText (failure);

    note ("failed: " + resultMessage);
    note ("last USB call: " + lastCall.describe());
    note ("last status: " + describeDfuStatus (bStatus, bState, bwPollTimeout));
    note ("so far: " + juce::String (sectorsErased) + " sectors erased, " + juce::String (blocksWritten)
          + " blocks and " + juce::String (bytesWritten) + " bytes written");

    if (detail.isNotEmpty())
        note (detail);

    // A pulled cable and a refusing bootloader can fail a request with the same code (on
    // Windows a pulled cable may even read as a stall): the bus tells them apart.
    if (log != nullptr && lastCall.isControlTransfer && lastCall.result < 0)
        note (failureCauses::ofFailedRequest (lastCall.result == LIBUSB_ERROR_INTERRUPTED ? failureCauses::Presence::unknown
                                                                                          : presenceOnTheBus(),
                                              lastCall.result));

    return StepResult::failed;
}

/** One box text stands for several causes; the record says which one libusb reported and,
    where the system can say (Windows), which driver is bound to the bootloader. */
int STM32USBUpdater::failOpening (failureCauses::OpeningCall call, int result, Failure failure)
{
    const auto driver = log != nullptr ? BootloaderDriver::lookUp() : std::nullopt;
    const auto cause = failureCauses::ofOpening (call, result, driver);

    fail (failure);

    if (driver.has_value())
        note ("driver: " + driver->describe());

    if (cause.isNotEmpty())
        note ("cause: " + cause);

    return result;
}

int STM32USBUpdater::recordCall (const char* name, int result)
{
    lastCall = UsbCall::other (name, result);
    return result;
}
