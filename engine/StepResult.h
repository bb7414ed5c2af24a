#pragma once

/** What a step of the update returns: the phase the panel continues with. A step returns
    its own value to be called again, the next value to move on, or failed.
*/
struct StepResult
{
    enum : int
    {
        idle         = 0,
        initialising = 1,
        erasing      = 2,
        programming  = 3,
        tidyingUp    = 4,
        complete     = 5,
        failed       = 6
    };
};
