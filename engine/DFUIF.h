#pragma once

#include <cstdint>

/** The seven class requests of USB DFU 1.1 and the decoded answer of the last
    DFU_GETSTATUS. Each request returns the transfer's result: a byte count (0 or more)
    or a negative libusb error code.
*/
class DFUIF
{
public:
    DFUIF() = default;
    virtual ~DFUIF() = default;

    virtual int dfuDetach (int timeoutMilliseconds) = 0;
    virtual int dfuDownload (const uint8_t* data, int length, int blockNumber) = 0;
    virtual int dfuUpload (uint8_t* buffer, int length, int blockNumber) = 0;
    virtual int dfuGetStatus() = 0;
    virtual int dfuClearStatus() = 0;
    virtual int dfuGetState() = 0;
    virtual int dfuAbort() = 0;

    //==============================================================================
    // What the last status request reported; the defaults stand for "no valid answer".
    int32_t bwPollTimeout = 1000;
    int32_t bStatus = 14;   // errUNKNOWN
    int32_t bState = 10;    // dfuERROR
};
