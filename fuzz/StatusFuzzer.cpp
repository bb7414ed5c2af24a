// Feeds arbitrary answers of any length to the status decoder: only exactly six bytes may
// decode, everything else gives the defaults, and nothing outside the answer is read.

#include "DfuStatus.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{
    [[noreturn]] void fail (const char* what)
    {
        std::fprintf (stderr, "status fuzzer: %s\n", what);
        std::abort();
    }

    bool isDefault (const DfuStatusRecord& r)
    {
        return r.bwPollTimeout == 1000 && r.bStatus == 14 && r.bState == 10 && r.iString == 0;
    }
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    auto answer = std::make_unique<uint8_t[]> (size);

    if (size > 0)
        std::memcpy (answer.get(), data, size);

    const auto record = DfuStatusRecord::decode (answer.get(), (int) size);

    if (record.bwPollTimeout < 0 || record.bwPollTimeout > 0xffffff)
        fail ("poll timeout outside 24 bits");

    if (size != (size_t) DfuStatusRecord::answerLength)
    {
        if (! isDefault (record))
            fail ("an answer of the wrong length did not give the defaults");

        return 0;
    }

    if (record.bStatus != data[0] || record.bState != data[4] || record.iString != data[5]
         || record.bwPollTimeout != (int32_t) (data[1] + 256 * data[2] + 65536 * data[3]))
        fail ("a six-byte answer decoded wrongly");

    return 0;
}
