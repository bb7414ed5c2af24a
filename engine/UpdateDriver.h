#pragma once

#include "Updater.h"
#include "UpdateView.h"

class UpdateLog;

/** The phase loop: one engine call per pass, then the engine's poll interval. While no update
    runs it scans the bus and tells the view what is there; once the user has pressed Update it
    calls initialise, erase, program and tidyUp in turn, starts every phase with an empty bar,
    and ends with the final box. The panel's thread runs it, and so do the tests and benchmarks,
    so the rules of an update live here only.
*/
class UpdateDriver
{
public:
    /** The log, when given, receives the record of an update; it may be null. */
    UpdateDriver (Updater& engine, ProgressValue& progress, UpdateView& view, UpdateLog* log);

    /** Runs passes on the calling thread until it is asked to stop; the final box asks for that
        itself once it has been closed. Returns the last phase. */
    int run (juce::Thread& thread);

    /** Without pauses, passes follow each other at once (for measurements of the engine alone). */
    void setPaced (bool shouldWaitBetweenPasses) noexcept   { paced = shouldWaitBetweenPasses; }

    /** What the status line says in a running phase (initialising to complete). */
    static const char* phaseText (int phase);

private:
    int lookForDevice();
    int runStep (int phase);
    void finish (int phase, juce::Thread& thread);
    void recordPhaseStart (int phase);
    void recordPhaseEnd (int phase, const char* how);

    Updater& engine;
    ProgressValue& progress;
    UpdateView& view;
    UpdateLog* log;
    bool paced = true;

    // A bus problem (several bootloaders, no USB) stays on the status line until a scan
    // without it puts the device text back.
    bool busProblemShown = false;

    double phaseStartedAt = 0;
    bool outcomeShown = false;

    JUCE_DECLARE_NON_COPYABLE (UpdateDriver)
};
