#pragma once

#include <juce_core/juce_core.h>

/** True when the calling thread has been asked to stop (the window is closing); a thread that
    is no juce::Thread never is. */
inline bool stopRequested()
{
    auto* thread = juce::Thread::getCurrentThread();
    return thread != nullptr && thread->threadShouldExit();
}

/** Sleeps on the calling thread for the time the bootloader asked for, but ends early when
    the calling thread has been asked to stop, so that closing the window never waits out a
    long poll timeout. Returns false when the thread is stopping.
*/
inline bool waitUnlessStopping (int milliseconds)
{
    auto* thread = juce::Thread::getCurrentThread();

    if (thread == nullptr)
    {
        juce::Thread::sleep (milliseconds);
        return true;
    }

    if (thread->threadShouldExit())
        return false;

    if (milliseconds > 0)
        thread->wait (milliseconds);   // stopThread's notify() ends this early

    return ! thread->threadShouldExit();
}
