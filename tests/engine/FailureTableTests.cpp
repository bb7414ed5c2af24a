// The one table of failures: every failure has one row, its text is what the final box shows,
// and the first digit of its code names the phase in which it happens.

#include <Failures.h>

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

namespace
{
    // The texts as the user reads them, written out once here so that a slip in the table shows.
    const std::map<Failure, std::string> expectedTexts =
    {
        { Failure::cannotOpen,              "Cannot communicate with the ZQ-4.Please check you have the correct driver installed." },
        { Failure::deviceGone,              "Guru meditation 0x211." },
        { Failure::claimRefused,            "Guru meditation 0x212." },
        { Failure::alternateSettingRefused, "Guru meditation 0x213." },
        { Failure::statusUnanswered,        "Guru meditation 0x220." },
        { Failure::applicationRunning,      "Guru meditation 0x221." },
        { Failure::abortRefused,            "Guru meditation 0x222." },
        { Failure::clearStatusRefused,      "Guru meditation 0x223." },
        { Failure::unexpectedState,         "Guru meditation 0x224." },
        { Failure::neverIdle,               "Guru meditation 0x225." },
        { Failure::layoutUnreadable,        "Guru meditation 0x231." },
        { Failure::layoutMalformed,         "Guru meditation 0x232." },
        { Failure::layoutNotWritable,       "Guru meditation 0x233." },
        { Failure::imageDoesNotFit,         "Guru meditation 0x234." },
        { Failure::transferSizeUnusable,    "Guru meditation 0x235." },
        { Failure::eraseFailed,             "Guru meditation 0x300." },
        { Failure::eraseBusyTooLong,        "Guru meditation 0x301." },
        { Failure::blockFailed,             "Guru meditation 0x400." },
        { Failure::blockBusyTooLong,        "Guru meditation 0x401." },
        { Failure::setAddressFailed,        "Guru meditation 0x410." },
        { Failure::setAddressBusyTooLong,   "Guru meditation 0x411." },
        { Failure::blockNotSent,            "Guru meditation 0x420." },
    };
}

TEST (FailureTable, HoldsEveryFailureOnceWithItsText)
{
    std::set<Failure> seen;
    std::set<std::string> codes;

    for (std::size_t i = 0; i < failureTableSize; ++i)
    {
        const auto& row = failureTable[i];
        EXPECT_TRUE (seen.insert (row.failure).second) << "a second row for " << row.code;
        EXPECT_TRUE (codes.insert (row.code).second) << "code " << row.code << " twice";
        EXPECT_STRNE (row.meaning, "");

        ASSERT_EQ (expectedTexts.count (row.failure), 1u) << row.code;
        EXPECT_EQ (failureText (row.failure), expectedTexts.at (row.failure));

        if (*row.code != 0)
        {
            EXPECT_EQ (failureText (row.failure), "Guru meditation " + std::string (row.code) + ".");
        }
    }

    EXPECT_EQ (seen.size(), expectedTexts.size());
}

TEST (FailureTable, CodesNameThePhaseInWhichTheyHappen)
{
    const std::map<Failure, char> phaseDigit =
    {
        { Failure::deviceGone, '2' }, { Failure::claimRefused, '2' }, { Failure::alternateSettingRefused, '2' },
        { Failure::statusUnanswered, '2' }, { Failure::applicationRunning, '2' }, { Failure::abortRefused, '2' },
        { Failure::clearStatusRefused, '2' }, { Failure::unexpectedState, '2' }, { Failure::neverIdle, '2' },
        { Failure::layoutUnreadable, '2' }, { Failure::layoutMalformed, '2' }, { Failure::layoutNotWritable, '2' },
        { Failure::imageDoesNotFit, '2' }, { Failure::transferSizeUnusable, '2' },
        { Failure::eraseFailed, '3' }, { Failure::eraseBusyTooLong, '3' },
        { Failure::blockFailed, '4' }, { Failure::blockBusyTooLong, '4' }, { Failure::setAddressFailed, '4' },
        { Failure::setAddressBusyTooLong, '4' }, { Failure::blockNotSent, '4' },
    };

    for (std::size_t i = 0; i < failureTableSize; ++i)
    {
        const auto& row = failureTable[i];

        if (*row.code == 0)
            continue;

        ASSERT_TRUE (std::regex_match (row.code, std::regex ("0x[0-9]{3}"))) << row.code;
        EXPECT_EQ (row.code[2], phaseDigit.at (row.failure)) << row.code;
    }
}
