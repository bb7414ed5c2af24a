#include "HeldRepaints.h"

namespace
{
    // A display refreshes at least 24 times a second: this long without a vertical blank
    // means none is coming.
    constexpr juce::uint32 silenceMilliseconds = 100;

    // The progress bar repaints itself from a 30 ms timer; held repaints go out at that pace.
    constexpr int lookIntervalMilliseconds = 30;
}

HeldRepaints::HeldRepaints (juce::Component& shownComponent)
    : lastVerticalBlank (juce::Time::getMillisecondCounter()),
      verticalBlanks (&shownComponent, [this] { lastVerticalBlank = juce::Time::getMillisecondCounter(); })
{
    startTimer (lookIntervalMilliseconds);
}

HeldRepaints::~HeldRepaints()
{
    stopTimer();
}

void HeldRepaints::timerCallback()
{
    if (juce::Time::getMillisecondCounter() - lastVerticalBlank < silenceMilliseconds)
        return;

    // Painting may close a window and so change the list of peers: look each one up afresh.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();
}
