#pragma once

#include "Descriptors.h"
#include "DfuseBootloader.h"
#include "FaultPlan.h"

#include <dfuse_emulator/DeviceConfig.h>
#include <dfuse_emulator/RequestLog.h>

#include <vector>

namespace dfuse_emulator
{
    /** The setup packet of a control transfer. */
    struct ControlSetup
    {
        uint8_t bmRequestType = 0;
        uint8_t bRequest = 0;
        uint16_t wValue = 0;
        uint16_t wIndex = 0;
        uint16_t wLength = 0;
    };

    /** How the device answers one control transfer. */
    struct ControlReply
    {
        enum class Kind
        {
            answer,       // complete with data (IN) or without (OUT)
            stall,
            never,        // keep it pending until the host cancels it
            fail          // fail with errnoValue
        };

        Kind kind = Kind::answer;
        std::vector<uint8_t> data;
        int errnoValue = 0;
        Clock::time_point readyAt;
        bool unplugAfter = false;
        int requestNumber = 0;
    };

    //==============================================================================
    /** One emulated STM32 system-memory bootloader as a USB device: its descriptors and
        strings, its interfaces and alternate settings, the DfuSe state machine behind its
        DFU interface, the injected faults and the log of control requests.

        Not thread-safe; whoever shares it guards it. Knows nothing of how it is connected.
    */
    class DeviceModel
    {
    public:
        DeviceModel (const DeviceConfig& config, const std::string& serialNumber);

        const DeviceShape& shape() const    { return deviceShape; }

        ControlReply control (const ControlSetup& setup, const std::vector<uint8_t>& outData, Clock::time_point now);

        /** These return 0 or the errno with which the operation fails. */
        int claimInterface (int number);
        int setInterface (int number, int alternateSetting);
        int setConfiguration (int value);
        int openRefusal() const    { return faults.openRefusal(); }

        void busReset()            { bootloader.busReset(); }
        void advanceTo (Clock::time_point now)    { bootloader.advanceTo (now); }

        void addFault (const Fault& fault)    { faults.add (fault); }
        void clearFaults()                    { faults.clear(); }

        /** Corrects the outcome of a logged request once the host has cancelled it or the
            device went away before answering. */
        void setOutcome (int requestNumber, Outcome outcome);

        const std::vector<LoggedRequest>& log() const    { return requestLog; }
        int controlRequests() const                      { return int (requestLog.size()); }

        /** The memory behind the DFU interface's first alternate setting. */
        std::vector<uint8_t> flash() const;
        /** What the memory behind every alternate setting holds, by alternate setting. */
        std::vector<MemoryContents> memories() const;

        const DfuseBootloader& dfu() const    { return bootloader; }
        int alternateSetting() const          { return currentAlternateSetting; }

    private:
        ControlReply standardRequest (const ControlSetup&, Clock::time_point now);
        ControlReply classRequest (const ControlSetup&, const std::vector<uint8_t>& outData,
                                   Clock::time_point now, const std::vector<Fault>& hits);
        bool isDfuInterface (int number) const;
        static RequestKind kindOf (const ControlSetup&);

        DeviceShape deviceShape;
        DfuseBootloader bootloader;
        FaultPlan faults;
        std::vector<LoggedRequest> requestLog;
        int currentAlternateSetting = 0;
    };
}
