#include "DfuSeCommand.h"
#include "DfuStatus.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace
{
    struct StatusCase
    {
        const char* name;
        std::vector<uint8_t> answer;
        int32_t bStatus, bwPollTimeout, bState;
        uint8_t iString;
    };

    // Byte order of an answer: bStatus, bwPollTimeout (3 bytes, little endian), bState, iString.
    const StatusCase statusCases[] =
    {
        { "Idle",              { 0x00, 0x64, 0x00, 0x00, 0x02, 0x00 },   0, 100,      2, 0 },
        { "PollByteOrder",     { 0x00, 0x01, 0x02, 0x03, 0x04, 0x00 },   0, 197121,   4, 0 },
        { "AllBitsSet",        { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff },  255, 16777215, 255, 255 },
        { "ErrorWithString",   { 0x0a, 0x00, 0x00, 0x00, 0x0a, 0x07 },  10, 0,        10, 7 },
        { "NoBytes",           {},                                      14, 1000,     10, 0 },
        { "OneByte",           { 0x00 },                                14, 1000,     10, 0 },
        { "TwoBytes",          { 0x00, 0x64 },                          14, 1000,     10, 0 },
        { "ThreeBytes",        { 0x00, 0x64, 0x00 },                    14, 1000,     10, 0 },
        { "FourBytes",         { 0x00, 0x64, 0x00, 0x00 },              14, 1000,     10, 0 },
        { "FiveBytes",         { 0x00, 0x64, 0x00, 0x00, 0x02 },        14, 1000,     10, 0 },
        { "SevenBytes",        { 0x00, 0x64, 0x00, 0x00, 0x02, 0x00, 0x00 },  14, 1000, 10, 0 },
    };

    void PrintTo (const StatusCase& c, std::ostream* os)   { *os << c.name; }

    class StatusTable : public ::testing::TestWithParam<StatusCase> {};

    TEST_P (StatusTable, DecodesAnswer)
    {
        const auto& c = GetParam();
        const auto record = DfuStatusRecord::decode (c.answer.data(), (int) c.answer.size());

        EXPECT_EQ (record.bStatus, c.bStatus);
        EXPECT_EQ (record.bwPollTimeout, c.bwPollTimeout);
        EXPECT_EQ (record.bState, c.bState);
        EXPECT_EQ (record.iString, c.iString);
    }

    INSTANTIATE_TEST_SUITE_P (Answers, StatusTable, ::testing::ValuesIn (statusCases),
                              [] (const auto& info) { return std::string (info.param.name); });

    TEST (StatusRecord, TransferErrorGivesDefaults)
    {
        const uint8_t answer[6] = { 0x00, 0x64, 0x00, 0x00, 0x02, 0x05 };

        for (const auto record : { DfuStatusRecord::decode (answer, -4), DfuStatusRecord::decode (nullptr, 6) })
        {
            EXPECT_EQ (record.bStatus, 14);
            EXPECT_EQ (record.bwPollTimeout, 1000);
            EXPECT_EQ (record.bState, 10);
            EXPECT_EQ (record.iString, 0);
        }
    }

    //==============================================================================
    struct CommandCase
    {
        const char* name;
        uint8_t command;
        uint32_t address;
        DfuSeCommand bytes;
    };

    const CommandCase commandCases[] =
    {
        { "SetAddressF4Flash",   dfu::dfuseSetAddressPointer, 0x08000000, { 0x21, 0x00, 0x00, 0x00, 0x08 } },
        { "EraseSecondSegment",  dfu::dfuseErase,             0x08010000, { 0x41, 0x00, 0x00, 0x01, 0x08 } },
        { "ByteOrder",           dfu::dfuseSetAddressPointer, 0x12345678, { 0x21, 0x78, 0x56, 0x34, 0x12 } },
        { "TopAddress",          dfu::dfuseErase,             0xFFFFFFFF, { 0x41, 0xff, 0xff, 0xff, 0xff } },
    };

    void PrintTo (const CommandCase& c, std::ostream* os)   { *os << c.name; }

    class CommandTable : public ::testing::TestWithParam<CommandCase> {};

    TEST_P (CommandTable, EncodesCommandAndAddress)
    {
        const auto& c = GetParam();

        EXPECT_EQ (makeDfuSeCommand (c.command, c.address), c.bytes);
    }

    INSTANTIATE_TEST_SUITE_P (Commands, CommandTable, ::testing::ValuesIn (commandCases),
                              [] (const auto& info) { return std::string (info.param.name); });
}
