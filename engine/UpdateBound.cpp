#include "UpdateBound.h"

namespace
{
    // libusb reads a string descriptor in two requests of its own, each bounded by 1 s.
    constexpr uint64_t layoutRequests = 2;
    constexpr uint64_t layoutMilliseconds = 2 * 1000;

    // Selecting the alternate setting is one standard request, bounded by the system.
    constexpr uint64_t openingRequests = 1;
    constexpr uint64_t openingMilliseconds = 5000;

    // Tidying up takes ten passes.
    constexpr uint64_t tidyingPasses = 10;
    constexpr uint64_t tidyingPause = 100;
}

UpdateBound UpdateBound::of (uint64_t imageSize, uint64_t sectors, uint64_t shortestBlock, const Limits& limits)
{
    UpdateBound bound;
    bound.sectors = sectors;
    bound.blocks = shortestBlock > 0 ? (imageSize + shortestBlock - 1) / shortestBlock : 0;

    // A command or a block: its download, then a wait of at most so many status requests,
    // which ends by its deadline and whose last request may be held up to the timeout.
    const auto perCommandRequests = 1 + limits.statusRequestsPerWait;
    const auto perCommandTime = limits.transferTimeout + limits.busyWaitLimit + 2 * limits.transferTimeout + limits.passPause;
    const auto commands = bound.sectors + 2 * bound.blocks;

    // The return to dfuIDLE: a status request before every corrective request and one more.
    const auto idleRequests = 2 * limits.correctiveRequests + 1;
    const auto idleTime = limits.returnToIdleLimit + idleRequests * limits.transferTimeout;

    bound.requests = openingRequests + idleRequests + layoutRequests + commands * perCommandRequests;
    bound.milliseconds = openingMilliseconds + idleTime + layoutMilliseconds + 3 * limits.passPause
                       + commands * perCommandTime + tidyingPasses * tidyingPause;
    return bound;
}

juce::String UpdateBound::describe() const
{
    const auto minutes = (milliseconds + 59999) / 60000;
    const auto time = minutes >= 60 ? juce::String ((juce::int64) (minutes / 60)) + " h " + juce::String ((juce::int64) (minutes % 60)) + " min"
                                    : juce::String ((juce::int64) minutes) + " min";

    return "at most " + juce::String ((juce::int64) requests) + " requests and " + time + ": "
         + juce::String ((juce::int64) sectors) + " sectors, " + juce::String ((juce::int64) blocks) + " blocks";
}
