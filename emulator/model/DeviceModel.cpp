#include "DeviceModel.h"

#include "DfuProtocol.h"

#include <algorithm>
#include <cerrno>

namespace dfuse_emulator
{
    namespace
    {
        std::vector<FlashMemory> memoriesFor (const DeviceShape& shape, const DeviceConfig& config)
        {
            std::vector<FlashMemory> memories;

            for (auto& layout : shape.memoryLayouts)
                memories.push_back (FlashMemory::fromLayout (layout));

            if (! memories.empty())
                memories.front().load (config.initialFlash);

            return memories;
        }

        void truncate (std::vector<uint8_t>& data, size_t length)
        {
            data.resize (std::min (data.size(), length));
        }

        /** The errno of a refusing fault: its own, or the one the operation usually fails with. */
        int refusalErrno (const std::vector<Fault>& hits, int usual)
        {
            for (auto& fault : hits)
                if (fault.action == FaultAction::refuse || fault.action == FaultAction::error)
                    return fault.value != 0 ? int (fault.value) : usual;

            return 0;
        }
    }

    DeviceModel::DeviceModel (const DeviceConfig& config, const std::string& serialNumber)
        : deviceShape (DeviceShape::build (config, serialNumber)),
          bootloader (memoriesFor (deviceShape, config), config.timing, config.startState,
                      config.transferSize.value_or (DfuseBootloader::transferSizeWithoutDescriptor), config.overlongBlock)
    {
        for (auto& fault : config.faults)
            faults.add (fault);
    }

    RequestKind DeviceModel::kindOf (const ControlSetup& setup)
    {
        auto type = setup.bmRequestType & dfu::typeMask;

        if (type == dfu::typeStandard && setup.bRequest == dfu::GET_DESCRIPTOR
             && (setup.wValue >> 8) == dfu::descriptorString)
            return RequestKind::getString;

        if (type != dfu::typeClass)
            return RequestKind::anyControl;

        switch (setup.bRequest)
        {
            case dfu::DETACH:    return RequestKind::dfuDetach;
            case dfu::DNLOAD:    return RequestKind::dfuDnload;
            case dfu::UPLOAD:    return RequestKind::dfuUpload;
            case dfu::GETSTATUS: return RequestKind::dfuGetStatus;
            case dfu::CLRSTATUS: return RequestKind::dfuClrStatus;
            case dfu::GETSTATE:  return RequestKind::dfuGetState;
            case dfu::ABORT:     return RequestKind::dfuAbort;
            default:             return RequestKind::anyControl;
        }
    }

    ControlReply DeviceModel::control (const ControlSetup& setup, const std::vector<uint8_t>& outData, Clock::time_point now)
    {
        LoggedRequest entry;
        entry.number = int (requestLog.size()) + 1;
        entry.received = now;
        entry.bmRequestType = setup.bmRequestType;
        entry.bRequest = setup.bRequest;
        entry.wValue = setup.wValue;
        entry.wIndex = setup.wIndex;
        entry.wLength = setup.wLength;

        auto isIn = (setup.bmRequestType & dfu::directionIn) != 0;

        if (! isIn)
            entry.outData = outData;

        auto kind = kindOf (setup);
        auto filterValue = kind == RequestKind::getString ? uint16_t (setup.wValue & 0xFF) : setup.wValue;
        auto hits = faults.hits (kind, filterValue, entry.number);

        // A state that changes by itself does so whatever becomes of the request.
        for (auto& fault : hits)
            if (fault.action == FaultAction::become)
                bootloader.become (uint8_t (fault.value), bootloader.readyTime (now));

        ControlReply reply;
        reply.requestNumber = entry.number;
        reply.readyAt = bootloader.readyTime (now);

        auto replacing = std::find_if (hits.begin(), hits.end(), [] (const Fault& f)
        {
            return f.action == FaultAction::stall || f.action == FaultAction::timeout || f.action == FaultAction::error;
        });

        if (replacing != hits.end())
        {
            // The request never reaches the bootloader: it was lost on the way.
            reply.kind = replacing->action == FaultAction::stall   ? ControlReply::Kind::stall
                       : replacing->action == FaultAction::timeout ? ControlReply::Kind::never
                                                                   : ControlReply::Kind::fail;
            reply.errnoValue = int (replacing->value);
        }
        else if ((setup.bmRequestType & dfu::typeMask) == dfu::typeStandard)
        {
            reply = standardRequest (setup, now);
        }
        else if ((setup.bmRequestType & dfu::typeMask) == dfu::typeClass
                  && (setup.bmRequestType & dfu::recipientMask) == dfu::recipientInterface
                  && isDfuInterface (setup.wIndex & 0xFF))
        {
            reply = classRequest (setup, outData, now, hits);
        }
        else
        {
            reply.kind = ControlReply::Kind::stall;
        }

        reply.requestNumber = entry.number;
        reply.unplugAfter = std::any_of (hits.begin(), hits.end(), [] (const Fault& f) { return f.action == FaultAction::unplug; });

        for (auto& fault : hits)
            if (fault.action == FaultAction::shortAnswer && isIn)
                truncate (reply.data, size_t (fault.value));

        truncate (reply.data, isIn ? setup.wLength : 0);

        if (kind == RequestKind::dfuGetStatus && reply.kind == ControlReply::Kind::answer
             && reply.data.size() > 4 && reply.data[4] == dfu::dfuERROR)
            bootloader.errorShown();

        entry.answered = reply.readyAt;
        entry.inData = reply.data;
        entry.outcome = reply.kind == ControlReply::Kind::stall ? Outcome::stalled
                      : reply.kind == ControlReply::Kind::never ? Outcome::neverAnswered
                      : reply.kind == ControlReply::Kind::fail  ? Outcome::failed
                                                                : Outcome::answered;
        entry.errnoValue = reply.errnoValue;
        entry.stateAfter = bootloader.state();
        entry.statusAfter = bootloader.status();
        requestLog.push_back (std::move (entry));
        return reply;
    }

    ControlReply DeviceModel::standardRequest (const ControlSetup& setup, Clock::time_point now)
    {
        ControlReply reply;
        reply.readyAt = bootloader.readyTime (now);
        auto isIn = (setup.bmRequestType & dfu::directionIn) != 0;
        auto descriptorIndex = uint8_t (setup.wValue & 0xFF);

        if (isIn && setup.bRequest == dfu::GET_DESCRIPTOR)
        {
            switch (setup.wValue >> 8)
            {
                case dfu::descriptorDevice:
                    reply.data = deviceShape.deviceDescriptor();
                    return reply;

                case dfu::descriptorConfiguration:
                    if (descriptorIndex < deviceShape.configurations.size())
                    {
                        reply.data = deviceShape.configurationDescriptor (descriptorIndex);
                        return reply;
                    }
                    break;

                case dfu::descriptorString:
                    if (auto text = deviceShape.stringDescriptor (descriptorIndex))
                    {
                        reply.data = *text;
                        return reply;
                    }
                    break;

                default:
                    break;
            }
        }
        else if (isIn && setup.bRequest == dfu::GET_STATUS)
        {
            reply.data = { 0, 0 };
            return reply;
        }
        else if (isIn && setup.bRequest == dfu::GET_CONFIGURATION)
        {
            reply.data = { deviceShape.activeConfiguration };
            return reply;
        }
        else if (isIn && setup.bRequest == dfu::GET_INTERFACE)
        {
            reply.data = { uint8_t (currentAlternateSetting) };
            return reply;
        }

        reply.kind = ControlReply::Kind::stall;
        return reply;
    }

    ControlReply DeviceModel::classRequest (const ControlSetup& setup, const std::vector<uint8_t>& outData,
                                            Clock::time_point now, const std::vector<Fault>& hits)
    {
        DownloadDirective directive;

        for (auto& fault : hits)
        {
            if (fault.action == FaultAction::failStatus)
                directive.failStatus = uint8_t (fault.value);
            else if (fault.action == FaultAction::stuck)
                directive.stuck = true;
        }

        // A state that sticks: the request is answered, and the bootloader never sees it.
        if (std::any_of (hits.begin(), hits.end(), [] (const Fault& f) { return f.action == FaultAction::stay; }))
        {
            ControlReply reply;
            reply.kind = ControlReply::Kind::answer;
            reply.readyAt = now;
            return reply;
        }

        DfuRequest request { setup.bRequest, setup.wValue, setup.wLength, {} };

        if ((setup.bmRequestType & dfu::directionIn) == 0)
            request.data = outData;

        auto answer = bootloader.handle (request, now, directive);

        for (auto& fault : hits)
        {
            if (fault.action == FaultAction::reportBusy && answer.data.size() > 4)
                answer.data[4] = dfu::dfuDNBUSY;

            if (fault.action == FaultAction::report && answer.data.size() > 4)
            {
                answer.data[0] = uint8_t (fault.value >> 8);
                answer.data[4] = uint8_t (fault.value & 0xFF);
            }

            if (fault.action == FaultAction::pollTimeout)
                for (size_t i = 1; i < 4 && i < answer.data.size(); ++i)
                    answer.data[i] = uint8_t (fault.value >> (8 * (i - 1)));
        }

        ControlReply reply;
        reply.kind = answer.stalled ? ControlReply::Kind::stall : ControlReply::Kind::answer;
        reply.data = std::move (answer.data);
        reply.readyAt = answer.readyAt;
        return reply;
    }

    bool DeviceModel::isDfuInterface (int number) const
    {
        auto* configuration = deviceShape.activeConfigurationShape();
        auto* interface = configuration != nullptr ? configuration->findInterface (number) : nullptr;
        return interface != nullptr && interface->isDfu();
    }

    int DeviceModel::claimInterface (int number)
    {
        if (auto refusal = refusalErrno (faults.hits (RequestKind::claimInterface, uint16_t (number), 0), EBUSY))
            return refusal;

        auto* configuration = deviceShape.activeConfigurationShape();
        return configuration != nullptr && configuration->findInterface (number) != nullptr ? 0 : ENOENT;
    }

    int DeviceModel::setInterface (int number, int alternateSetting)
    {
        if (auto refusal = refusalErrno (faults.hits (RequestKind::setInterface, uint16_t (alternateSetting), 0), EIO))
            return refusal;

        auto* configuration = deviceShape.activeConfigurationShape();
        auto* interface = configuration != nullptr ? configuration->findInterface (number) : nullptr;

        if (interface == nullptr || alternateSetting < 0 || alternateSetting >= int (interface->altSettings.size()))
            return EINVAL;

        auto memoryIndex = interface->altSettings[size_t (alternateSetting)].memoryIndex;

        if (memoryIndex >= 0)
        {
            bootloader.selectMemory (memoryIndex);
            currentAlternateSetting = alternateSetting;
        }

        return 0;
    }

    int DeviceModel::setConfiguration (int value)
    {
        for (auto& configuration : deviceShape.configurations)
        {
            if (configuration.value == value)
            {
                deviceShape.activeConfiguration = uint8_t (value);
                return 0;
            }
        }

        return EINVAL;
    }

    void DeviceModel::setOutcome (int requestNumber, Outcome outcome)
    {
        if (requestNumber >= 1 && requestNumber <= int (requestLog.size()))
            requestLog[size_t (requestNumber - 1)].outcome = outcome;
    }

    std::vector<uint8_t> DeviceModel::flash() const
    {
        if (bootloader.memoryCount() == 0)
            return {};

        return bootloader.memory (0).contents();
    }

    std::vector<MemoryContents> DeviceModel::memories() const
    {
        std::vector<MemoryContents> result;

        for (int i = 0; i < bootloader.memoryCount(); ++i)
            result.push_back (bootloader.memory (i).held());

        return result;
    }
}
