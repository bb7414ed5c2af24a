#pragma once

#include <dfuse_emulator/Fault.h>

#include <vector>

namespace dfuse_emulator
{
    /** The faults of one device with their counts of matching requests so far. */
    class FaultPlan
    {
    public:
        void add (const Fault& fault)    { entries.push_back ({ fault, 0 }); }
        void clear()                     { entries.clear(); }

        /** Counts the request against every fault that matches it and returns the faults
            that hit it, in the order they were added. requestNumber is the device's count
            of control requests including this one (0 for other operations); value is the
            wValue (string index, interface number or alternate setting). */
        std::vector<Fault> hits (RequestKind kind, uint16_t value, int requestNumber);

        /** The errno with which every open fails, or 0. */
        int openRefusal() const;

    private:
        struct Entry
        {
            Fault fault;
            int matches = 0;
        };

        static bool kindMatches (RequestKind wanted, RequestKind actual);

        std::vector<Entry> entries;
    };
}
