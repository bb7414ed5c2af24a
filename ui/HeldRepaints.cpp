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

    const auto started = juce::Time::getMillisecondCounterHiRes();

    // Painting may close a window and so change the list of peers: look each one up afresh.
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        if (auto* peer = juce::ComponentPeer::getPeer (i))
            peer->performAnyPendingRepaintsNow();

    // Painting at the bar's pace when each paint takes longer than that (a loaded machine) would
    // keep the message queue from ever running dry. Wine takes in the mouse and shows what was
    // painted only when it does, so the window would stop changing and ignore clicks. Painting
    // is left at most half of the message thread's time.
    const auto tookMilliseconds = juce::Time::getMillisecondCounterHiRes() - started;
    startTimer (juce::jmax (lookIntervalMilliseconds, juce::roundToInt (2 * tookMilliseconds)));
}
