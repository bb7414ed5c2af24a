#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dfuse_emulator
{
    //==============================================================================
    /** What a fault applies to: one kind of control request, or one of the USB operations
        that are not control transfers. */
    enum class RequestKind
    {
        anyControl,      // every control request, whatever it is
        dfuDetach,
        dfuDnload,
        dfuUpload,
        dfuGetStatus,
        dfuClrStatus,
        dfuGetState,
        dfuAbort,
        getString,       // GET_DESCRIPTOR of a string; the wValue filter is the string index
        open,            // opening the device node (every open, ordinals do not apply)
        claimInterface,
        setInterface     // selecting an alternate setting
    };

    /** What happens to a request that a fault hits. */
    enum class FaultAction
    {
        stall,           // the control pipe stalls (LIBUSB_ERROR_PIPE)
        timeout,         // the request is never answered; the host's timeout ends it
        error,           // the transfer or call fails with the errno in value (EIO, EPROTO, ENODEV...)
        shortAnswer,     // an IN request returns only value bytes (0..wLength)
        failStatus,      // DFU_DNLOAD: accepted, but its execution ends in dfuERROR with status value
        stuck,           // DFU_DNLOAD: its execution never ends, every later status says dfuDNBUSY
        reportBusy,      // DFU_GETSTATUS: the answer says dfuDNBUSY whatever the state is
        pollTimeout,     // DFU_GETSTATUS: the answer carries bwPollTimeout = value (up to 16777215)
        unplug,          // the request is answered, then the device disappears from the bus
        refuse,          // open / claim / set alternate setting fails with errno value (0: a default)
        stay,            // DFU_CLRSTATUS / DFU_ABORT: answered, but the state stays as it was
        become,          // any control request: before it is dealt with, the bootloader is in state value
        report           // DFU_GETSTATUS: the answer says bState = value & 0xFF, bStatus = value >> 8;
                         // the bootloader's own state and work go on unchanged
    };

    //==============================================================================
    /** A fault to inject: which requests it hits, and what happens to them.

        Requests are matched by kind and, optionally, wValue. Among the matching requests
        the fault hits the firstMatch-th (counting from 1) and, if laterMatchesToo is set,
        every later one. With afterRequest N only control requests after the N-th control
        request the device has seen (of any kind) are counted as matches.

        Build one in code:
            Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (3).stall()
            Fault::on (RequestKind::dfuGetStatus).afterRequests (10).pollTimeout (16777215)
        or from the command-line syntax (see emulator/README.md):
            Fault::parse ("dnload=2#3:stall")
            Fault::parse ("getstatus>10:poll=16777215")
    */
    struct Fault
    {
        RequestKind request = RequestKind::anyControl;
        std::optional<uint16_t> wValue;
        int firstMatch = 1;
        bool laterMatchesToo = true;
        int afterRequest = 0;
        FaultAction action = FaultAction::stall;
        int64_t value = 0;

        static Fault on (RequestKind kind);

        Fault withValue (uint16_t value) const;
        Fault onlyNth (int n) const;
        Fault fromNth (int n) const;
        Fault afterRequests (int n) const;

        Fault stall() const;
        Fault timeout() const;
        Fault error (int errnoValue) const;
        Fault shortAnswer (int bytes) const;
        Fault failWith (uint8_t dfuStatus) const;
        Fault stuck() const;
        Fault reportBusy() const;
        Fault pollTimeout (uint32_t milliseconds) const;
        Fault unplug() const;
        Fault refuse (int errnoValue = 0) const;
        Fault stay() const;
        Fault become (uint8_t dfuState) const;
        Fault report (uint8_t dfuState, uint8_t dfuStatus = 0) const;

        /** Parses the command-line syntax; on failure returns nothing and, if whyNot is
            given, puts the reason there. */
        static std::optional<Fault> parse (const std::string& text, std::string* whyNot = nullptr);

        /** The fault in the command-line syntax. */
        std::string toString() const;
    };
}
