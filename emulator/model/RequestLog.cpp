#include <dfuse_emulator/RequestLog.h>

#include "DfuProtocol.h"

#include <cstdio>
#include <cstring>

namespace dfuse_emulator
{
    namespace
    {
        const char* stateName (uint8_t state)
        {
            static const char* const names[] = { "appIDLE", "appDETACH", "dfuIDLE", "dfuDNLOAD-SYNC", "dfuDNBUSY",
                                                 "dfuDNLOAD-IDLE", "dfuMANIFEST-SYNC", "dfuMANIFEST",
                                                 "dfuMANIFEST-WAIT-RESET", "dfuUPLOAD-IDLE", "dfuERROR" };
            return state < 11 ? names[state] : "?";
        }

        std::string requestName (const LoggedRequest& r)
        {
            if ((r.bmRequestType & dfu::typeMask) == dfu::typeClass)
            {
                static const char* const names[] = { "DETACH", "DNLOAD", "UPLOAD", "GETSTATUS", "CLRSTATUS", "GETSTATE", "ABORT" };
                return r.bRequest < 7 ? names[r.bRequest] : "CLASS?";
            }

            if ((r.bmRequestType & dfu::typeMask) == dfu::typeStandard && r.bRequest == dfu::GET_DESCRIPTOR)
            {
                static const char* const types[] = { "?", "DEVICE", "CONFIGURATION", "STRING" };
                auto type = r.wValue >> 8;
                return std::string ("GET_DESCRIPTOR/") + (type < 4 ? types[type] : "?");
            }

            return "OTHER";
        }

        std::string hexBytes (const std::vector<uint8_t>& bytes, size_t limit)
        {
            std::string text;
            char digits[4];

            for (size_t i = 0; i < bytes.size() && i < limit; ++i)
            {
                std::snprintf (digits, sizeof (digits), "%02x", bytes[i]);
                text += digits;
            }

            if (bytes.size() > limit)
                text += "...";

            return text;
        }
    }

    std::string toString (Outcome outcome)
    {
        switch (outcome)
        {
            case Outcome::answered:      return "answered";
            case Outcome::stalled:       return "stalled";
            case Outcome::neverAnswered: return "never-answered";
            case Outcome::failed:        return "failed";
            case Outcome::deviceGone:    return "device-gone";
        }

        return "?";
    }

    std::string LoggedRequest::toLine() const
    {
        char head[96];
        std::snprintf (head, sizeof (head), "%d %02x %02x %04x %04x %u ",
                       number, bmRequestType, bRequest, wValue, wIndex, unsigned (wLength));

        auto line = head + toString (outcome);

        if (outcome == Outcome::failed)
        {
            auto* name = strerrorname_np (errnoValue);
            line += std::string ("=") + (name != nullptr ? name : std::to_string (errnoValue).c_str());
        }

        line += " " + requestName (*this) + " state=" + stateName (stateAfter) + " status=" + std::to_string (statusAfter);

        if (! outData.empty())
            line += " out[" + std::to_string (outData.size()) + "]=" + hexBytes (outData, 16);

        if ((bmRequestType & dfu::directionIn) != 0)
            line += " in[" + std::to_string (inData.size()) + "]=" + hexBytes (inData, 16);

        return line;
    }
}
