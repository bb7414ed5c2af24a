#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace dfuse_emulator
{
    using Clock = std::chrono::steady_clock;

    /** How the device dealt with a control request. */
    enum class Outcome
    {
        answered,        // completed normally (an IN answer may be short, see inData)
        stalled,         // the control pipe stalled
        neverAnswered,   // held without an answer until the host gave up
        failed,          // the transfer failed with errnoValue
        deviceGone       // the device was unplugged before it answered
    };

    std::string toString (Outcome);

    //==============================================================================
    /** One control request as the emulated device saw it. */
    struct LoggedRequest
    {
        int number = 0;                  // 1 for the first control request the device saw
        Clock::time_point received;      // when the request reached the device
        Clock::time_point answered;      // when the answer was ready (later while the device was busy)

        uint8_t bmRequestType = 0;
        uint8_t bRequest = 0;
        uint16_t wValue = 0;
        uint16_t wIndex = 0;
        uint16_t wLength = 0;
        std::vector<uint8_t> outData;    // data from the host (OUT requests)
        std::vector<uint8_t> inData;     // the answer (IN requests)

        Outcome outcome = Outcome::answered;
        int errnoValue = 0;              // for Outcome::failed

        uint8_t stateAfter = 0;          // DFU state once the request was dealt with
        uint8_t statusAfter = 0;         // DFU status once the request was dealt with

        /** One line: number, bmRequestType, bRequest, wValue, wIndex, wLength, outcome,
            then the request's name and the first data bytes. */
        std::string toLine() const;
    };
}
