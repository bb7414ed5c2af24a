#include <dfuse_emulator/Fault.h>

#include "NameTable.h"

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace dfuse_emulator
{
    namespace
    {
        const NameTable<RequestKind> requestNames {
            { "any",       RequestKind::anyControl },
            { "detach",    RequestKind::dfuDetach },
            { "dnload",    RequestKind::dfuDnload },
            { "upload",    RequestKind::dfuUpload },
            { "getstatus", RequestKind::dfuGetStatus },
            { "clrstatus", RequestKind::dfuClrStatus },
            { "getstate",  RequestKind::dfuGetState },
            { "abort",     RequestKind::dfuAbort },
            { "string",    RequestKind::getString },
            { "open",      RequestKind::open },
            { "claim",     RequestKind::claimInterface },
            { "setalt",    RequestKind::setInterface }
        };

        const NameTable<FaultAction> actionNames {
            { "stall",   FaultAction::stall },
            { "timeout", FaultAction::timeout },
            { "error",   FaultAction::error },
            { "short",   FaultAction::shortAnswer },
            { "fail",    FaultAction::failStatus },
            { "stuck",   FaultAction::stuck },
            { "busy",    FaultAction::reportBusy },
            { "poll",    FaultAction::pollTimeout },
            { "unplug",  FaultAction::unplug },
            { "refuse",  FaultAction::refuse },
            { "stay",    FaultAction::stay },
            { "become",  FaultAction::become },
            { "report",  FaultAction::report }
        };

        const NameTable<int> errnoNames {
            { "EIO", EIO }, { "EPROTO", EPROTO }, { "ENODEV", ENODEV }, { "EPIPE", EPIPE },
            { "EBUSY", EBUSY }, { "EINVAL", EINVAL }, { "ENOENT", ENOENT }, { "EACCES", EACCES },
            { "EPERM", EPERM }, { "ETIMEDOUT", ETIMEDOUT }, { "EOVERFLOW", EOVERFLOW },
            { "ESHUTDOWN", ESHUTDOWN }, { "EILSEQ", EILSEQ }, { "ENOMEM", ENOMEM }
        };

        const NameTable<int> statusNames {
            { "OK", 0 }, { "errTARGET", 1 }, { "errFILE", 2 }, { "errWRITE", 3 }, { "errERASE", 4 },
            { "errCHECK_ERASED", 5 }, { "errPROG", 6 }, { "errVERIFY", 7 }, { "errADDRESS", 8 },
            { "errNOTDONE", 9 }, { "errFIRMWARE", 10 }, { "errVENDOR", 11 }, { "errUSBR", 12 },
            { "errPOR", 13 }, { "errUNKNOWN", 14 }, { "errSTALLEDPKT", 15 }
        };

        const NameTable<int> stateNames {
            { "appIDLE", 0 }, { "appDETACH", 1 }, { "dfuIDLE", 2 }, { "dfuDNLOAD-SYNC", 3 },
            { "dfuDNBUSY", 4 }, { "dfuDNLOAD-IDLE", 5 }, { "dfuMANIFEST-SYNC", 6 }, { "dfuMANIFEST", 7 },
            { "dfuMANIFEST-WAIT-RESET", 8 }, { "dfuUPLOAD-IDLE", 9 }, { "dfuERROR", 10 }
        };

        bool parseInteger (const std::string& text, int64_t& value)
        {
            if (text.empty())
                return false;

            char* end = nullptr;
            errno = 0;
            auto parsed = std::strtoll (text.c_str(), &end, 0);

            if (errno != 0 || end == nullptr || *end != '\0' || parsed < 0)
                return false;

            value = parsed;
            return true;
        }

        bool parseNamedOrNumber (const NameTable<int>& table,
                                 const std::string& text, int64_t& value)
        {
            int named = 0;

            if (lookUp (table, text, named))
            {
                value = named;
                return true;
            }

            return parseInteger (text, value);
        }

        bool isControl (RequestKind kind)
        {
            return kind != RequestKind::open && kind != RequestKind::claimInterface && kind != RequestKind::setInterface;
        }

        bool returnsData (RequestKind kind)
        {
            return kind == RequestKind::anyControl || kind == RequestKind::dfuUpload || kind == RequestKind::dfuGetStatus
                || kind == RequestKind::dfuGetState || kind == RequestKind::getString;
        }

        /** Why the action cannot apply to the request kind, or an empty string. */
        std::string mismatch (RequestKind kind, FaultAction action)
        {
            switch (action)
            {
                case FaultAction::stall:
                case FaultAction::timeout:
                case FaultAction::unplug:
                case FaultAction::become:
                    return isControl (kind) ? "" : "only control requests can stall, time out or unplug";

                case FaultAction::error:
                    return "";

                case FaultAction::shortAnswer:
                    return returnsData (kind) ? "" : "only IN requests can answer short";

                case FaultAction::failStatus:
                case FaultAction::stuck:
                    return kind == RequestKind::dfuDnload ? "" : "fail and stuck apply to dnload only";

                case FaultAction::reportBusy:
                case FaultAction::pollTimeout:
                case FaultAction::report:
                    return kind == RequestKind::dfuGetStatus ? "" : "busy, poll and report apply to getstatus only";

                case FaultAction::refuse:
                    return isControl (kind) ? "refuse applies to open, claim and setalt only" : "";

                case FaultAction::stay:
                    return kind == RequestKind::dfuClrStatus || kind == RequestKind::dfuAbort
                         ? "" : "stay applies to clrstatus and abort only";
            }

            return "";
        }

        bool fail (std::string* whyNot, const std::string& reason)
        {
            if (whyNot != nullptr)
                *whyNot = reason;

            return false;
        }

        /** "=wValue", "#N", "#N+" and ">M" between the request name and the colon. */
        bool parseSelectors (const std::string& text, Fault& fault, std::string* whyNot)
        {
            size_t position = 0;

            while (position < text.size())
            {
                auto marker = text[position];
                auto end = text.find_first_of ("=#>", position + 1);
                auto argument = text.substr (position + 1, end == std::string::npos ? std::string::npos : end - position - 1);
                position = end == std::string::npos ? text.size() : end;
                int64_t number = 0;

                if (marker == '#' && ! argument.empty() && argument.back() == '+')
                {
                    argument.pop_back();
                    fault.laterMatchesToo = true;
                }
                else if (marker == '#')
                {
                    fault.laterMatchesToo = false;
                }

                if (! parseInteger (argument, number))
                    return fail (whyNot, "'" + argument + "' is not a number");

                if (marker == '=')
                {
                    if (number > 0xFFFF)
                        return fail (whyNot, "wValue above 65535");

                    fault.wValue = uint16_t (number);
                }
                else if (marker == '#')
                {
                    if (number < 1)
                        return fail (whyNot, "ordinals count from 1");

                    fault.firstMatch = int (number);
                }
                else if (marker == '>')
                {
                    fault.afterRequest = int (number);
                }
                else
                {
                    return fail (whyNot, std::string ("unexpected '") + marker + "'");
                }
            }

            return true;
        }

        /** "STATE[/STATUS]": the state in the low byte, the status (OK unless given) above it. */
        bool parseReport (const std::string& text, Fault& fault, std::string* whyNot)
        {
            auto slash = text.find ('/');
            int64_t state = 0;
            int64_t status = 0;

            if (! parseNamedOrNumber (stateNames, text.substr (0, slash), state)
                 || (slash != std::string::npos && ! parseNamedOrNumber (statusNames, text.substr (slash + 1), status)))
                return fail (whyNot, "bad value '" + text + "'");

            if (state > 0xFF || status > 0xFF)
                return fail (whyNot, "a state and a status are one byte each");

            fault.value = state | status << 8;
            return true;
        }

        bool parseAction (const std::string& text, Fault& fault, std::string* whyNot)
        {
            auto equals = text.find ('=');
            auto name = text.substr (0, equals);
            auto argument = equals == std::string::npos ? std::string() : text.substr (equals + 1);

            if (! lookUp (actionNames, name, fault.action))
                return fail (whyNot, "unknown action '" + name + "'");

            auto needsArgument = fault.action == FaultAction::error || fault.action == FaultAction::shortAnswer
                              || fault.action == FaultAction::failStatus || fault.action == FaultAction::pollTimeout
                              || fault.action == FaultAction::become || fault.action == FaultAction::report;

            if (needsArgument && argument.empty())
                return fail (whyNot, "action '" + name + "' needs a value");

            if (! needsArgument && fault.action != FaultAction::refuse && ! argument.empty())
                return fail (whyNot, "action '" + name + "' takes no value");

            if (argument.empty())
                return true;

            if (fault.action == FaultAction::report)
                return parseReport (argument, fault, whyNot);

            auto& names = fault.action == FaultAction::failStatus ? statusNames
                        : fault.action == FaultAction::become     ? stateNames
                                                                  : errnoNames;
            auto named = fault.action == FaultAction::error || fault.action == FaultAction::refuse
                      || fault.action == FaultAction::failStatus || fault.action == FaultAction::become;

            if (! (named ? parseNamedOrNumber (names, argument, fault.value) : parseInteger (argument, fault.value)))
                return fail (whyNot, "bad value '" + argument + "'");

            if (fault.action == FaultAction::pollTimeout && fault.value > 0xFFFFFF)
                return fail (whyNot, "bwPollTimeout has 24 bits");

            if (fault.action == FaultAction::failStatus && fault.value > 0xFF)
                return fail (whyNot, "a status is one byte");

            if (fault.action == FaultAction::become && fault.value > 0xFF)
                return fail (whyNot, "a state is one byte");

            return true;
        }
    }

    //==============================================================================
    Fault Fault::on (RequestKind kind)
    {
        Fault fault;
        fault.request = kind;
        return fault;
    }

    Fault Fault::withValue (uint16_t newValue) const    { auto f = *this; f.wValue = newValue; return f; }
    Fault Fault::onlyNth (int n) const                  { auto f = *this; f.firstMatch = n; f.laterMatchesToo = false; return f; }
    Fault Fault::fromNth (int n) const                  { auto f = *this; f.firstMatch = n; f.laterMatchesToo = true; return f; }
    Fault Fault::afterRequests (int n) const            { auto f = *this; f.afterRequest = n; return f; }

    static Fault withAction (Fault f, FaultAction action, int64_t value)
    {
        f.action = action;
        f.value = value;
        return f;
    }

    Fault Fault::stall() const                          { return withAction (*this, FaultAction::stall, 0); }
    Fault Fault::timeout() const                        { return withAction (*this, FaultAction::timeout, 0); }
    Fault Fault::error (int errnoValue) const           { return withAction (*this, FaultAction::error, errnoValue); }
    Fault Fault::shortAnswer (int bytes) const          { return withAction (*this, FaultAction::shortAnswer, bytes); }
    Fault Fault::failWith (uint8_t dfuStatus) const     { return withAction (*this, FaultAction::failStatus, dfuStatus); }
    Fault Fault::stuck() const                          { return withAction (*this, FaultAction::stuck, 0); }
    Fault Fault::reportBusy() const                     { return withAction (*this, FaultAction::reportBusy, 0); }
    Fault Fault::pollTimeout (uint32_t ms) const        { return withAction (*this, FaultAction::pollTimeout, ms); }
    Fault Fault::unplug() const                         { return withAction (*this, FaultAction::unplug, 0); }
    Fault Fault::refuse (int errnoValue) const          { return withAction (*this, FaultAction::refuse, errnoValue); }
    Fault Fault::stay() const                           { return withAction (*this, FaultAction::stay, 0); }
    Fault Fault::become (uint8_t dfuState) const        { return withAction (*this, FaultAction::become, dfuState); }
    Fault Fault::report (uint8_t dfuState, uint8_t dfuStatus) const    { return withAction (*this, FaultAction::report, dfuState | dfuStatus << 8); }

    //==============================================================================
    std::optional<Fault> Fault::parse (const std::string& text, std::string* whyNot)
    {
        auto colon = text.find (':');

        if (colon == std::string::npos)
        {
            fail (whyNot, "expected REQUEST[=WVALUE][#N[+]][>M]:ACTION[=VALUE]");
            return std::nullopt;
        }

        auto head = text.substr (0, colon);
        auto nameEnd = head.find_first_of ("=#>");
        Fault fault;

        if (! lookUp (requestNames, head.substr (0, nameEnd), fault.request))
        {
            fail (whyNot, "unknown request '" + head.substr (0, nameEnd) + "'");
            return std::nullopt;
        }

        if (nameEnd != std::string::npos && ! parseSelectors (head.substr (nameEnd), fault, whyNot))
            return std::nullopt;

        if (! parseAction (text.substr (colon + 1), fault, whyNot))
            return std::nullopt;

        auto reason = mismatch (fault.request, fault.action);

        if (! reason.empty())
        {
            fail (whyNot, reason);
            return std::nullopt;
        }

        return fault;
    }

    std::string Fault::toString() const
    {
        auto text = nameOf (requestNames, request);

        if (wValue)
            text += "=" + std::to_string (*wValue);

        if (firstMatch != 1 || ! laterMatchesToo)
            text += "#" + std::to_string (firstMatch) + (laterMatchesToo ? "+" : "");

        if (afterRequest > 0)
            text += ">" + std::to_string (afterRequest);

        text += ":" + nameOf (actionNames, action);

        switch (action)
        {
            case FaultAction::error:        text += "=" + nameOf (errnoNames, int (value)); break;
            case FaultAction::refuse:       if (value != 0) text += "=" + nameOf (errnoNames, int (value)); break;
            case FaultAction::failStatus:   text += "=" + nameOf (statusNames, int (value)); break;
            case FaultAction::become:       text += "=" + nameOf (stateNames, int (value)); break;
            case FaultAction::report:       text += "=" + nameOf (stateNames, int (value & 0xFF))
                                                  + ((value >> 8) != 0 ? "/" + nameOf (statusNames, int (value >> 8)) : ""); break;
            case FaultAction::shortAnswer:
            case FaultAction::pollTimeout:  text += "=" + std::to_string (value); break;
            default:                        break;
        }

        return text;
    }
}
