#include "FaultPlan.h"

#include <cerrno>

namespace dfuse_emulator
{
    bool FaultPlan::kindMatches (RequestKind wanted, RequestKind actual)
    {
        if (wanted == actual)
            return true;

        auto isControl = actual != RequestKind::open && actual != RequestKind::claimInterface
                      && actual != RequestKind::setInterface;
        return wanted == RequestKind::anyControl && isControl;
    }

    std::vector<Fault> FaultPlan::hits (RequestKind kind, uint16_t value, int requestNumber)
    {
        std::vector<Fault> result;

        for (auto& entry : entries)
        {
            auto& fault = entry.fault;

            if (! kindMatches (fault.request, kind) || (fault.wValue && *fault.wValue != value)
                 || (fault.afterRequest > 0 && requestNumber <= fault.afterRequest))
                continue;

            ++entry.matches;

            if (entry.matches == fault.firstMatch || (fault.laterMatchesToo && entry.matches > fault.firstMatch))
                result.push_back (fault);
        }

        return result;
    }

    int FaultPlan::openRefusal() const
    {
        for (auto& entry : entries)
        {
            auto& fault = entry.fault;

            if (fault.request == RequestKind::open
                 && (fault.action == FaultAction::refuse || fault.action == FaultAction::error))
                return fault.value != 0 ? int (fault.value) : EIO;
        }

        return 0;
    }
}
