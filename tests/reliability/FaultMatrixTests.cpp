// Every USB call the engine makes during an update, failing in every way the bootloader or the
// bus can make it fail. Each case must end the update at that call with the failing step's
// text, send nothing after the fault, leave the flash holding only what was done before it,
// and give the device back when the engine goes.
#include "Reliability.h"

#include <cerrno>

using namespace reliability;

namespace
{
    enum class Site
    {
        open, claim, setAlternate,
        firstStatus, clearStatus, abortRequest, layoutString,
        eraseCommand, eraseStatus,
        setAddress, setAddressStatus, block, blockStatus
    };

    enum class Kind { stall, error, timeout, gone, shortEmpty, shortFive };

    const char* nameOf (Kind kind)
    {
        switch (kind)
        {
            case Kind::stall:      return "stall";
            case Kind::error:      return "libusb error";
            case Kind::timeout:    return "timeout";
            case Kind::gone:       return "device gone";
            case Kind::shortEmpty: return "answer of 0 bytes";
            case Kind::shortFive:  return "answer of 5 bytes";
        }

        return "?";
    }

    // The erase and program calls are faulted in the middle of their phase.
    constexpr int faultedSector = 5;   // the 64 KB sector, after four of 16 KB
    constexpr int faultedBlock = 104;

    struct SiteInfo
    {
        Site site;
        const char* name;
        StartState start;
        bool controlRequest;
        bool answersData;          // an IN request, so it can be cut short
        int phase;
        const char* text;
        FlashShape before;         // the flash when the faulted call is made
        FlashShape afterItRan;     // the flash had the bootloader carried the call out
    };

    const char* const cannotOpen = "Cannot communicate with the ZQ-4.Please check you have the correct driver installed.";

    std::vector<SiteInfo> sites (uint32_t imageSize)
    {
        const auto none = untouchedFlash();
        const auto sectorsBefore = erasedSectors (faultedSector - 1);
        const auto blocksBefore = writtenBlocks (faultedBlock - 1, imageSize);

        return {
            { Site::open,             "open",                               StartState::dfuIdle,          false, false, StepResult::initialising, cannotOpen,               none, none },
            { Site::claim,            "claim interface",                    StartState::dfuIdle,          false, false, StepResult::initialising, "Guru meditation 0x212.", none, none },
            { Site::setAlternate,     "set alternate setting",              StartState::dfuIdle,          false, false, StepResult::initialising, "Guru meditation 0x213.", none, none },
            { Site::firstStatus,      "GETSTATUS (return to dfuIDLE)",      StartState::dfuIdle,          true,  true,  StepResult::initialising, "Guru meditation 0x220.", none, none },
            { Site::clearStatus,      "CLRSTATUS (start in dfuERROR)",      StartState::dfuErrorFirmware, true,  false, StepResult::initialising, "Guru meditation 0x223.", none, none },
            { Site::abortRequest,     "ABORT (start in dfuDNLOAD-IDLE)",    StartState::dfuDnloadIdle,    true,  false, StepResult::initialising, "Guru meditation 0x222.", none, none },
            { Site::layoutString,     "layout string descriptor",           StartState::dfuIdle,          true,  true,  StepResult::initialising, "Guru meditation 0x231.", none, none },
            { Site::eraseCommand,     "DNLOAD erase command, sector 5",     StartState::dfuIdle,          true,  false, StepResult::erasing,      "Guru meditation 0x300.", sectorsBefore, erasedSectors (faultedSector) },
            { Site::eraseStatus,      "GETSTATUS after erase, sector 5",    StartState::dfuIdle,          true,  true,  StepResult::erasing,      "Guru meditation 0x300.", sectorsBefore, erasedSectors (faultedSector) },
            { Site::setAddress,       "DNLOAD set address, block 104",      StartState::dfuIdle,          true,  false, StepResult::programming,  "Guru meditation 0x410.", blocksBefore, blocksBefore },
            { Site::setAddressStatus, "GETSTATUS after set address, block 104", StartState::dfuIdle,      true,  true,  StepResult::programming,  "Guru meditation 0x410.", blocksBefore, blocksBefore },
            { Site::block,            "DNLOAD data block 104",              StartState::dfuIdle,          true,  false, StepResult::programming,  "Guru meditation 0x420.", blocksBefore, writtenBlocks (faultedBlock, imageSize) },
            { Site::blockStatus,      "GETSTATUS after data block 104",     StartState::dfuIdle,          true,  true,  StepResult::programming,  "Guru meditation 0x400.", blocksBefore, writtenBlocks (faultedBlock, imageSize) },
        };
    }

    struct MatrixCase
    {
        SiteInfo where;
        Kind kind;
        std::string name;
    };

    std::vector<MatrixCase> allCases()
    {
        std::vector<MatrixCase> cases;

        for (const auto& where : sites (424304))
        {
            for (auto kind : { Kind::stall, Kind::error, Kind::timeout, Kind::gone, Kind::shortEmpty, Kind::shortFive })
            {
                // Only control requests stall or time out, and only answers can be cut short.
                const bool applies = (kind == Kind::error || kind == Kind::gone || where.controlRequest)
                                  && ((kind != Kind::shortEmpty && kind != Kind::shortFive) || where.answersData);

                if (applies)
                    cases.push_back ({ where, kind, identifier (std::string (where.name) + "_" + nameOf (kind)) });
            }
        }

        return cases;
    }

    void PrintTo (const MatrixCase& c, std::ostream* os)
    {
        *os << c.name;
    }

    //==============================================================================
    class EveryCall  : public ReliabilityTest,
                       public ::testing::WithParamInterface<MatrixCase>
    {
    public:
        static void SetUpTestSuite()
        {
            // The clean run needs a bus of its own before any test's bus exists.
            cleanUpdate();
        }

    protected:
        /** The fault for the case, and where it lands in the log. */
        std::pair<Fault, FaultLocator> faultFor (const MatrixCase& c) const
        {
            const auto& clean = cleanUpdate();
            int number = 0;
            Fault fault;
            FaultLocator locate = beforeAnyRequest();

            switch (c.where.site)
            {
                case Site::open:             fault = Fault::on (RequestKind::open); break;
                case Site::claim:            fault = Fault::on (RequestKind::claimInterface); break;
                case Site::setAlternate:     fault = Fault::on (RequestKind::setInterface); break;
                case Site::firstStatus:      fault = Fault::on (RequestKind::dfuGetStatus).onlyNth (1);
                                             locate = firstRequest (dfu::DFU_GETSTATUS); break;
                case Site::clearStatus:      fault = Fault::on (RequestKind::dfuClrStatus).onlyNth (1);
                                             locate = firstRequest (dfu::DFU_CLRSTATUS); break;
                case Site::abortRequest:     fault = Fault::on (RequestKind::dfuAbort).onlyNth (1);
                                             locate = firstRequest (dfu::DFU_ABORT); break;
                case Site::layoutString:     fault = Fault::on (RequestKind::getString).withValue (clean.layoutStringIndex);
                                             locate = firstRequest (0x06, 0x0300 | clean.layoutStringIndex); break;
                case Site::eraseCommand:     number = clean.numberOf (0, faultedSector, 0); break;
                case Site::eraseStatus:      number = clean.numberOf (0, faultedSector, 1); break;
                case Site::setAddress:       number = clean.numberOf (0, 8 + faultedBlock, 0); break;
                case Site::setAddressStatus: number = clean.numberOf (0, 8 + faultedBlock, 1); break;
                case Site::block:            number = clean.numberOf (2, faultedBlock, 0); break;
                case Site::blockStatus:      number = clean.numberOf (2, faultedBlock, 1); break;
            }

            if (number > 0)
            {
                fault = requestNumbered (number);
                locate = requestNumber (number);
            }

            switch (c.kind)
            {
                case Kind::stall:      fault = fault.stall(); break;
                case Kind::timeout:    fault = fault.timeout(); break;
                case Kind::gone:       fault = fault.error (ENODEV); break;
                case Kind::shortEmpty: fault = fault.shortAnswer (0); break;
                case Kind::shortFive:  fault = fault.shortAnswer (5); break;
                case Kind::error:
                    fault = c.where.controlRequest ? fault.error (EPROTO)
                                                   : fault.refuse (c.where.site == Site::claim ? EBUSY : EIO);
                    break;
            }

            return { fault, locate };
        }
    };

    bool isShort (Kind kind)
    {
        return kind == Kind::shortEmpty || kind == Kind::shortFive;
    }
}

TEST_P (EveryCall, EndsTheUpdateSoundly)
{
    const auto& c = GetParam();
    auto [fault, locate] = faultFor (c);
    const auto imageSize = cleanUpdate().imageSize;

    auto config = bootloaderWithUsedFlash();
    config.startState = c.where.start;
    config.faults.push_back (fault);

    // A status answer cut short counts as answered. In the return to dfuIDLE it decodes to
    // dfuERROR, which is cleared, and the update goes on.
    const bool goesOn = c.where.site == Site::firstStatus && isShort (c.kind);

    // An answer cut short was answered: the bootloader carried the call out.
    const auto expected = goesOn ? completes (imageSize)
                                 : failsIn (c.where.phase, c.where.text, isShort (c.kind) ? c.where.afterItRan : c.where.before);

    const auto run = update (config, goesOn ? FaultLocator() : locate);
    expectRow ("libusb call x fault", std::string (c.where.name) + ": " + nameOf (c.kind), expected, run);
}

INSTANTIATE_TEST_SUITE_P (FaultMatrix, EveryCall, ::testing::ValuesIn (allCases()),
                          [] (const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });
