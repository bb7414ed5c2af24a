#include "ProgressMirror.h"

ProgressMirror::ProgressMirror (const ProgressValue& sourceValue, double& shownValue)
    : source (sourceValue),
      shown (shownValue)
{
    update();

    // The bar redraws from its own 30 ms timer; copying at the same pace adds at most
    // one frame of delay.
    startTimer (30);
}

ProgressMirror::~ProgressMirror()
{
    stopTimer();
}

void ProgressMirror::update()
{
    shown = source.load();
}

void ProgressMirror::timerCallback()
{
    update();
}
