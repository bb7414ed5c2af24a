// The --fault syntax: REQUEST[=WVALUE][#N[+]][>M]:ACTION[=VALUE].

#include "RowNames.h"

#include <dfuse_emulator/Fault.h>

#include <gtest/gtest.h>

#include <cerrno>

using namespace dfuse_emulator;

namespace
{
    struct ValidText
    {
        const char* text;
        RequestKind request;
        std::optional<uint16_t> wValue;
        int firstMatch;
        bool later;
        int after;
        FaultAction action;
        int64_t value;
    };

    const ValidText validTexts[] {
        { "dnload=2#3:stall",         RequestKind::dfuDnload, 2, 3, false, 0, FaultAction::stall, 0 },
        { "getstatus>10:poll=16777215", RequestKind::dfuGetStatus, {}, 1, true, 10, FaultAction::pollTimeout, 16777215 },
        { "getstatus#4+:short=5",     RequestKind::dfuGetStatus, {}, 4, true, 0, FaultAction::shortAnswer, 5 },
        { "any#7:unplug",             RequestKind::anyControl, {}, 7, false, 0, FaultAction::unplug, 0 },
        { "upload:timeout",           RequestKind::dfuUpload, {}, 1, true, 0, FaultAction::timeout, 0 },
        { "abort:error=EIO",          RequestKind::dfuAbort, {}, 1, true, 0, FaultAction::error, EIO },
        { "clrstatus:error=71",       RequestKind::dfuClrStatus, {}, 1, true, 0, FaultAction::error, 71 },
        { "dnload=2#5:fail=errPROG",  RequestKind::dfuDnload, 2, 5, false, 0, FaultAction::failStatus, 6 },
        { "dnload=0:fail=10",         RequestKind::dfuDnload, 0, 1, true, 0, FaultAction::failStatus, 10 },
        { "dnload#2:stuck",           RequestKind::dfuDnload, {}, 2, false, 0, FaultAction::stuck, 0 },
        { "getstatus>3:busy",         RequestKind::dfuGetStatus, {}, 1, true, 3, FaultAction::reportBusy, 0 },
        { "string=4:stall",           RequestKind::getString, 4, 1, true, 0, FaultAction::stall, 0 },
        { "open:refuse",              RequestKind::open, {}, 1, true, 0, FaultAction::refuse, 0 },
        { "claim:refuse=EBUSY",       RequestKind::claimInterface, {}, 1, true, 0, FaultAction::refuse, EBUSY },
        { "setalt#1:error=EIO",       RequestKind::setInterface, {}, 1, false, 0, FaultAction::error, EIO },
        { "detach:stall",             RequestKind::dfuDetach, {}, 1, true, 0, FaultAction::stall, 0 },
        { "getstate:short=0",         RequestKind::dfuGetState, {}, 1, true, 0, FaultAction::shortAnswer, 0 },
        { "clrstatus:stay",           RequestKind::dfuClrStatus, {}, 1, true, 0, FaultAction::stay, 0 },
        { "abort#2:stay",             RequestKind::dfuAbort, {}, 2, false, 0, FaultAction::stay, 0 },
        { "getstatus#4:become=dfuERROR", RequestKind::dfuGetStatus, {}, 4, false, 0, FaultAction::become, 10 },
        { "any>20#1:become=6",        RequestKind::anyControl, {}, 1, false, 20, FaultAction::become, 6 },
        { "getstatus#9:report=dfuMANIFEST", RequestKind::dfuGetStatus, {}, 9, false, 0, FaultAction::report, 7 },
        { "getstatus:report=dfuIDLE/errERASE", RequestKind::dfuGetStatus, {}, 1, true, 0, FaultAction::report, 2 | 4 << 8 },
        { "getstatus:report=200/15",  RequestKind::dfuGetStatus, {}, 1, true, 0, FaultAction::report, 200 | 15 << 8 },
    };

    struct InvalidText
    {
        const char* text;
    };

    const InvalidText invalidTexts[] {
        { "" },
        { "dnload" },                  // no action
        { "dnlod:stall" },             // unknown request
        { "dnload:explode" },          // unknown action
        { "dnload#0:stall" },          // ordinals count from 1
        { "dnload=x:stall" },
        { "dnload=70000:stall" },
        { "getstatus:poll=16777216" }, // 24 bits
        { "any:become" },              // needs a state
        { "any:become=dfuNOWHERE" },
        { "any:become=256" },          // a state is one byte
        { "open:become=dfuIDLE" },     // not a control request
        { "getstatus:short" },         // needs a value
        { "getstatus:stall=3" },       // takes none
        { "getstatus:fail=6" },        // downloads only
        { "getstatus:stuck" },
        { "dnload:busy" },             // status only
        { "dnload:short=3" },          // OUT requests carry nothing back
        { "open:stall" },              // not a control request
        { "dnload:refuse" },
        { "dnload:fail=errNOSUCH" },
        { "abort:error=EWHATEVER" },
        { "getstatus:stay" },          // clrstatus and abort only
        { "clrstatus:stay=1" },        // takes none
        { "getstatus:report" },        // needs a state
        { "getstatus:report=dfuIDLE/" },
        { "getstatus:report=dfuIDLE/errNOSUCH" },
        { "getstatus:report=256" },    // a state is one byte
        { "getstatus:report=2/256" },  // a status too
        { "dnload:report=dfuIDLE" },   // status only
    };
}

class ValidTexts : public ::testing::TestWithParam<ValidText> {};

TEST_P (ValidTexts, GiveTheirFault)
{
    const auto& c = GetParam();
    std::string whyNot;
    auto fault = Fault::parse (c.text, &whyNot);
    ASSERT_TRUE (fault.has_value()) << whyNot;

    EXPECT_EQ (fault->request, c.request);
    EXPECT_EQ (fault->wValue, c.wValue);
    EXPECT_EQ (fault->firstMatch, c.firstMatch);
    EXPECT_EQ (fault->laterMatchesToo, c.later);
    EXPECT_EQ (fault->afterRequest, c.after);
    EXPECT_EQ (fault->action, c.action);
    EXPECT_EQ (fault->value, c.value);

    auto again = Fault::parse (fault->toString());
    ASSERT_TRUE (again.has_value()) << fault->toString();
    EXPECT_EQ (again->toString(), fault->toString());
}

INSTANTIATE_TEST_SUITE_P (FaultSyntax, ValidTexts, ::testing::ValuesIn (validTexts), zq4test::NamedBy<&ValidText::text>());

class InvalidTexts : public ::testing::TestWithParam<InvalidText> {};

TEST_P (InvalidTexts, SayWhy)
{
    std::string whyNot;
    EXPECT_FALSE (Fault::parse (GetParam().text, &whyNot).has_value());
    EXPECT_FALSE (whyNot.empty());
}

INSTANTIATE_TEST_SUITE_P (FaultSyntax, InvalidTexts, ::testing::ValuesIn (invalidTexts), zq4test::NamedBy<&InvalidText::text>());

TEST (FaultSyntax, BuildersMatchTheSyntax)
{
    EXPECT_EQ (Fault::on (RequestKind::dfuDnload).withValue (2).onlyNth (3).stall().toString(), "dnload=2#3:stall");
    EXPECT_EQ (Fault::on (RequestKind::dfuGetStatus).afterRequests (10).pollTimeout (16777215).toString(), "getstatus>10:poll=16777215");
    EXPECT_EQ (Fault::on (RequestKind::claimInterface).refuse().toString(), "claim:refuse");
    EXPECT_EQ (Fault::on (RequestKind::dfuClrStatus).onlyNth (1).stay().toString(), "clrstatus#1:stay");
    EXPECT_EQ (Fault::on (RequestKind::anyControl).fromNth (4).error (ENODEV).toString(), "any#4+:error=ENODEV");
    EXPECT_EQ (Fault::on (RequestKind::dfuGetStatus).onlyNth (2).report (7).toString(), "getstatus#2:report=dfuMANIFEST");
    EXPECT_EQ (Fault::on (RequestKind::dfuGetStatus).report (2, 4).toString(), "getstatus:report=dfuIDLE/errERASE");
}
