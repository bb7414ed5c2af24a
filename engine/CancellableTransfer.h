#pragma once

#include <libusb.h>

#include <cstdint>
#include <functional>

/** One control transfer that a stop request cancels while it is in flight.

    libusb's synchronous control transfer waits until the device answers or the timeout ends
    it, so a bootloader that holds a request kept a closing program alive for the whole
    timeout, still holding the bootloader. This one is submitted asynchronously and handles
    libusb's events in short slices; between them it asks whether to stop, and cancels the
    transfer when so. It returns the byte count or a negative libusb error code, as
    libusb_control_transfer does, and LIBUSB_ERROR_INTERRUPTED when it was cancelled.
*/
class CancellableTransfer
{
public:
    /** How often a transfer in flight looks at the stop request. */
    static constexpr int stopCheckMilliseconds = 50;

    static int control (libusb_context* context, libusb_device_handle* handle,
                        uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t* data, uint16_t length, unsigned int timeoutMilliseconds,
                        const std::function<bool()>& shouldStop);
};
