#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

/** The most requests and the longest time a whole update can take, from what it has to write
    and the limits every step keeps: each request ends within the transfer timeout, each wait
    for the bootloader within its time and its count of status requests, and the return to
    dfuIDLE within its own. A bootloader that misbehaves in every way it can still cannot
    hold the update longer, nor draw more requests from it.
*/
struct UpdateBound
{
    struct Limits
    {
        uint64_t transferTimeout = 0;          // milliseconds, for one request
        uint64_t busyWaitLimit = 0;            // milliseconds, for one wait
        uint64_t statusRequestsPerWait = 0;
        uint64_t correctiveRequests = 0;       // in the return to dfuIDLE
        uint64_t returnToIdleLimit = 0;        // milliseconds
        uint64_t passPause = 0;                // milliseconds between two steps
    };

    /** For an image of imageSize bytes over `sectors` sectors, in blocks of at least
        shortestBlock bytes (but the last). */
    static UpdateBound of (uint64_t imageSize, uint64_t sectors, uint64_t shortestBlock, const Limits& limits);

    uint64_t sectors = 0;
    uint64_t blocks = 0;
    uint64_t requests = 0;
    uint64_t milliseconds = 0;

    /** "at most 1,234 requests and 2 h 5 min: 8 sectors, 208 blocks" */
    juce::String describe() const;
};
