/*
 * Runs a control transfer to its end on the calling thread while staying open to a stop request.
 * The request is submitted, libusb's events are handled in short slices until the callback raises
 * a flag, and the final status becomes a byte count or an error code. Buffer, flag and transfer
 * belong to the one call, so nothing may leave the loop before libusb has finished with them.
 */
#include "CancellableTransfer.h"

#include <cstring>
#include <vector>

namespace
{
    void LIBUSB_CALL markCompleted (libusb_transfer* transfer)
    {
        *static_cast<int*> (transfer->user_data) = 1;
    }

    // For a control transfer actual_length counts the data stage alone, without the 8 setup bytes.
    int resultOf (const libusb_transfer& transfer)
    {
        switch (transfer.status)
        {
            case LIBUSB_TRANSFER_COMPLETED:  return transfer.actual_length;
            case LIBUSB_TRANSFER_TIMED_OUT:  return LIBUSB_ERROR_TIMEOUT;
            case LIBUSB_TRANSFER_STALL:      return LIBUSB_ERROR_PIPE;
            case LIBUSB_TRANSFER_NO_DEVICE:  return LIBUSB_ERROR_NO_DEVICE;
            case LIBUSB_TRANSFER_OVERFLOW:   return LIBUSB_ERROR_OVERFLOW;
            case LIBUSB_TRANSFER_CANCELLED:  return LIBUSB_ERROR_INTERRUPTED;
            case LIBUSB_TRANSFER_ERROR:
            default:                         return LIBUSB_ERROR_IO;
        }
    }
}

int CancellableTransfer::control (libusb_context* context, libusb_device_handle* handle,
                                  uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                                  uint8_t* data, uint16_t length, unsigned int timeoutMilliseconds,
                                  const std::function<bool()>& shouldStop)
{
    const bool isIn = (requestType & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;

    // The setup packet and the data stage share one buffer, which the transfer owns while in flight.
    std::vector<unsigned char> buffer (LIBUSB_CONTROL_SETUP_SIZE + (size_t) length);
    libusb_fill_control_setup (buffer.data(), requestType, request, value, index, length);

    if (! isIn && length > 0 && data != nullptr)
        std::memcpy (buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data, length);

    auto* transfer = libusb_alloc_transfer (0);

    if (transfer == nullptr)
        return LIBUSB_ERROR_NO_MEM;

    // The callback writes to this local through user_data, so it must outlive the transfer.
    int completed = 0;
    libusb_fill_control_transfer (transfer, handle, buffer.data(), markCompleted, &completed, timeoutMilliseconds);

    const auto submitted = libusb_submit_transfer (transfer);

    // A refused transfer never reaches the callback, so waiting for it would not end; it is freed
    // at once.
    if (submitted < 0)
    {
        libusb_free_transfer (transfer);
        return submitted;
    }

    bool cancelled = false;

    // Until the transfer is back: it may be freed only then, whatever else went wrong.
    while (completed == 0)
    {
        timeval slice { 0, stopCheckMilliseconds * 1000 };
        const auto handled = libusb_handle_events_timeout_completed (context, &slice, &completed);

        // A transfer that has finished keeps its result, even if a stop is requested now.
        if (completed != 0)
            break;

        // Cancelling only asks: the loop goes on until the callback reports the end. An
        // interrupted wait is simply repeated, while other event errors cancel too.
        if (! cancelled && ((handled < 0 && handled != LIBUSB_ERROR_INTERRUPTED) || shouldStop()))
        {
            libusb_cancel_transfer (transfer);
            cancelled = true;
        }
    }

    const auto result = resultOf (*transfer);

    // A short answer copies just the bytes received, leaving the rest of data untouched.
    if (isIn && result > 0 && data != nullptr)
        std::memcpy (data, libusb_control_transfer_get_data (transfer), (size_t) result);

    libusb_free_transfer (transfer);
    return result;
}
