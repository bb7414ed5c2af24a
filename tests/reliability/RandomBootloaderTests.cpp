// A bootloader that misbehaves at random: every seed makes a fault plan (tests/support/
// RandomFaultPlan.h), every plan one whole update through the product's driver, and every update
// must end the sound way (tests/support/RandomBootloaderRun.h).
//
// Without options this is a GoogleTest program: a fixed list of seeds, and a row of its own for
// every seed that once found a fault. With options it runs seeds by hand:
//   random-bootloader --seed N                 one seed, with its plan and what it showed
//   random-bootloader --seeds A-B              seeds A to B
//   random-bootloader --from A --seconds S     seeds from A on, for S seconds (with --seeds, the
//                                              range ends it if it ends first)
//   --sequences FILE                           appends each run's request sequence (as a number)
//   --first-plans                              the plans as the grammar first made them, without
//                                              what it gained later (the rows of old seeds use them)
#include "RandomBootloaderRun.h"
#include "RowNames.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

using namespace zq4test;

namespace
{
    uint32_t embeddedImageSize()
    {
        return STM32USBUpdater().firmwareSize;
    }

    std::string replayCommand (uint64_t seed, bool laterAdditions)
    {
        char path[4096] = {};
        const auto length = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
        const std::string program = length > 0 ? std::string (path, (size_t) length) : "random-bootloader";
#if defined (__SANITIZE_ADDRESS__)
        const std::string environment = "ASAN_OPTIONS=verify_asan_link_order=0 ";
#else
        const std::string environment;
#endif
        return environment + "umockdev-wrapper " + program + " --seed " + std::to_string (seed) + (laterAdditions ? "" : " --first-plans");
    }

    juce::File logFolder()
    {
        auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("random-bootloader-" + juce::String (::getpid()));
        folder.createDirectory();
        return folder;
    }

    /** Runs one seed and tells what it showed; the replay command comes with every fault. */
    RandomRun runSeed (uint64_t seed, bool verbose, std::ostream& out, bool laterAdditions = true)
    {
        const auto plan = makeFaultPlan (seed, embeddedImageSize(), laterAdditions);

        if (verbose)
            out << "seed " << seed << ": " << plan.describe() << std::endl;

        auto run = runFaultPlan (plan, ShortLimits(), logFolder());

        out << "seed " << seed << ": " << run.outcome << " (" << run.requests.size() << " requests, "
            << run.seconds << " s of " << run.boundSeconds << " s)" << std::endl;

        if (! run.passed())
        {
            if (! verbose)
                out << "  plan: " << plan.describe() << "\n";

            const size_t shown = 5;

            for (size_t i = 0; i < run.faults.size() && i < shown; ++i)
                out << "  FAULT: " << run.faults[i] << "\n";

            if (run.faults.size() > shown)
                out << "  ... and " << run.faults.size() - shown << " more\n";

            out << "  replay: " << replayCommand (seed, laterAdditions) << std::endl;
        }

        if (verbose)
            for (auto& request : run.requests)
                out << "  " << request.toLine() << "\n";

        return run;
    }

    //==============================================================================
    /** Seeds first..last. A seed that once found a fault has a row of its own, named by what it
        found; the engine did so before it was mended. Those rows make their plans as the grammar
        did then. */
    struct SeedRow
    {
        std::string name;
        uint64_t first, last;
        bool laterAdditions = false;
    };

    void PrintTo (const SeedRow& row, std::ostream* os)   { *os << row.name; }

    const SeedRow seedRows[] = {
        { "seeds 1 to 40",   1,  40,  true },
        { "seeds 41 to 80",  41, 80,  true },
        { "seeds 81 to 120", 81, 120, true },

        { "seed 111: dfuERROR after every clear status, the clear status sent without end",                       111, 111 },
        { "seed 638: an abort that leaves dfuUPLOAD-IDLE as it was, the abort sent without end",                  638, 638 },
        { "seed 33: a pause of 9,988,599 ms asked for in dfuIDLE, slept in full before the update went on",       33,  33 },
        { "seed 16: the embedded image, a layout of 288 KB erased before the end of the flash was met",           16,  16 },
        { "seed 24: a gap after the first segment, the sectors before it erased",                                 24,  24 },
        { "seed 48: a run that cannot be written (type b) inside the image, the sectors before it erased",        48,  48 },
        { "seed 29: a layout at the top of the address space too small for the image, erased",                    29,  29 },
        { "seed 190: an overlapping sector of type f listed first, the writable segment under it erased",         190, 190 },
        { "seed 619: the image written into an overlapping sector of type f listed first, and called complete",    619, 619 },
    };

    class RandomBootloader  : public ::testing::TestWithParam<SeedRow> {};
}

TEST_P (RandomBootloader, EveryUpdateEndsTheSoundWay)
{
    ASSERT_TRUE (EmulatedBus::isAvailable()) << "run this program under umockdev-wrapper";

    for (auto seed = GetParam().first; seed <= GetParam().last; ++seed)
    {
        std::ostringstream report;
        const auto run = runSeed (seed, false, report, GetParam().laterAdditions);
        EXPECT_TRUE (run.passed()) << report.str();
    }
}

INSTANTIATE_TEST_SUITE_P (Seeds, RandomBootloader, ::testing::ValuesIn (seedRows), zq4test::NamedBy<&SeedRow::name>());

//==============================================================================
namespace
{
    using dfuse_emulator::Fault;
    using dfuse_emulator::RequestKind;

    bool isBlock (const LoggedRequest& request)
    {
        return judging::isDfuRequest (request, dfu::DFU_DNLOAD) && request.wValue >= dfu::dfuseFirstDataBlock;
    }

    bool isErase (const LoggedRequest& request)
    {
        return judging::isDfuRequest (request, dfu::DFU_DNLOAD) && request.wValue == 0
            && request.outData.size() == 5 && request.outData[0] == dfu::dfuseErase;
    }

    /** The embedded image on a layout, the memory holding something before the update. */
    FaultPlan embeddedImageOn (const std::string& layout)
    {
        FaultPlan plan;
        plan.layoutKind = "of its own";
        plan.fullImage = true;
        plan.config.layout = layout;
        plan.config.initialFlash.assign (8 * 1024 * 1024, planning::usedByte);
        return plan;
    }

    /** The number of the last request that matches, in a run of the plan as it is: where a
        fault added to it is to hit. The run is the same up to there with the fault added, as
        the bootloader answers alike until then. */
    int lastRequestNumber (const FaultPlan& plan, bool (*matches) (const LoggedRequest&), int nth = 0)
    {
        int number = 0, seen = 0;

        for (auto& request : runFaultPlan (plan, ShortLimits(), logFolder()).requests)
            if (matches (request) && (nth == 0 || ++seen <= nth))
                number = request.number;

        return number;
    }

    /** The request of that number in the run, if it is there and matches. */
    bool metAt (const RandomRun& run, int number, bool (*matches) (const LoggedRequest&))
    {
        return number >= 1 && number <= (int) run.requests.size() && matches (run.requests[(size_t) number - 1]);
    }

    /** A fault a reading of the engine found, each of which once ended wrongly: the plan that
        shows it, and what makes sure that the plan's faults met the request they were put on. */
    struct FaultRow
    {
        std::string name;
        std::function<FaultPlan()> plan;
        std::function<bool (const RandomRun&)> hitWhereMeant = {};
    };

    void PrintTo (const FaultRow& row, std::ostream* os)   { *os << row.name; }

    // Where the last block's and the eighth erase's requests fall; found once, in runs of their own.
    int lastBlock = 0, eighthErase = 0;

    const FaultRow faultRows[] = {
        { "the image written at 0x08010000, after a read-only first 64 KB",
          [] { return embeddedImageOn ("@Internal Flash  /0x08000000/04*016Ka,01*064Kg,07*128Kg"); } },

        { "the image written into SRAM, the memory of alternate setting 0",
          [] { return embeddedImageOn ("@SRAM /0x20000000/512*001Kg"); } },

        { "the image written at 0x08020000, the first group listed, though flash from 0x08000000 is listed after it",
          [] { return embeddedImageOn ("@Internal Flash  /0x08020000/07*128Kg/0x08000000/04*016Kg,01*064Kg"); } },

        { "2048-byte blocks to a bootloader of wTransferSize 1024, which stalls them",
          []
          {
              auto plan = embeddedImageOn (dfuse_emulator::layouts::f4InternalFlash);
              plan.config.transferSize = 1024;
              return plan;
          } },

        { "2048-byte blocks to a bootloader of wTransferSize 1024, which writes the first 1024 bytes of each and answers OK",
          []
          {
              auto plan = embeddedImageOn (dfuse_emulator::layouts::f4InternalFlash);
              plan.config.transferSize = 1024;
              plan.config.overlongBlock = dfuse_emulator::OverlongBlock::truncate;
              return plan;
          } },

        { "dfuMANIFEST with OK after the last block, whose write fails, taken as written",
          []
          {
              auto plan = embeddedImageOn (dfuse_emulator::layouts::f4InternalFlash);
              lastBlock = lastRequestNumber (plan, isBlock);
              plan.config.faults = { Fault::on (RequestKind::dfuDnload).afterRequests (lastBlock - 1).onlyNth (1).failWith (dfu::errWRITE),
                                     Fault::on (RequestKind::dfuGetStatus).afterRequests (lastBlock).onlyNth (1).report (dfu::dfuMANIFEST, dfu::OK) };
              return plan;
          },
          [] (const RandomRun& run) { return metAt (run, lastBlock, isBlock); } },

        { "a layout ending at 4 GiB, its erase offset wrapping to 0 and erasing without end",
          [] { return embeddedImageOn ("@Internal Flash  /0x00000000/04*016Kg,01*4194240Kg"); } },

        { "errERASE with dfuIDLE after the eighth erase, counted as erased",
          []
          {
              auto plan = embeddedImageOn (dfuse_emulator::layouts::f4InternalFlash);
              eighthErase = lastRequestNumber (plan, isErase, 8);
              plan.config.faults = { Fault::on (RequestKind::dfuDnload).afterRequests (eighthErase - 1).onlyNth (1).failWith (dfu::errERASE),
                                     Fault::on (RequestKind::dfuGetStatus).afterRequests (eighthErase).onlyNth (1).report (dfu::dfuIDLE, dfu::errERASE) };
              return plan;
          },
          [] (const RandomRun& run) { return metAt (run, eighthErase, isErase); } },

        { "sectors of one byte, a log line for each erase, the log past its limit",
          []
          {
              // 24 KiB of them: the erases alone once wrote 1.4 MB of log, a line each. The
              // first block stalls, so that the run is over soon after them.
              FaultPlan plan;
              plan.layoutKind = "of its own";
              plan.config.layout = "@Flash /0x08000000/24576*001Bg";
              plan.config.initialFlash.assign (24576, planning::usedByte);
              plan.config.faults = { Fault::on (RequestKind::dfuDnload).withValue (dfu::dfuseFirstDataBlock).onlyNth (1).stall() };
              SeededNumbers numbers (34);
              plan.image.resize (24576);

              for (auto& byte : plan.image)
                  byte = (uint8_t) numbers.below (256);

              return plan;
          } },
    };

    class FoundFault  : public ::testing::TestWithParam<FaultRow> {};
}

TEST_P (FoundFault, EndsTheSoundWay)
{
    ASSERT_TRUE (EmulatedBus::isAvailable()) << "run this program under umockdev-wrapper";

    const auto plan = GetParam().plan();
    const auto run = runFaultPlan (plan, ShortLimits(), logFolder());
    std::ostringstream report;
    report << "plan: " << plan.describe() << "\n" << run.outcome << " (" << run.requests.size() << " requests, " << run.seconds << " s)\n";

    for (auto& fault : run.faults)
        report << "  FAULT: " << fault << "\n";

    if (GetParam().hitWhereMeant)
    {
        EXPECT_TRUE (GetParam().hitWhereMeant (run)) << "the plan's faults did not meet the request they were put on\n" << report.str();
    }

    EXPECT_TRUE (run.passed()) << report.str();
}

INSTANTIATE_TEST_SUITE_P (Found, FoundFault, ::testing::ValuesIn (faultRows), zq4test::NamedBy<&FaultRow::name>());

//==============================================================================
int main (int argc, char** argv)
{
    bool byHand = false, verbose = false, laterAdditions = true;
    uint64_t first = 1, last = 0;
    double seconds = 0;
    std::string sequencesFile;

    for (int i = 1; i < argc; ++i)
    {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;

        if (option == "--seed" && hasValue)
        {
            first = last = std::strtoull (argv[++i], nullptr, 10);
            byHand = verbose = true;
        }
        else if (option == "--seeds" && hasValue)
        {
            const std::string range = argv[++i];
            first = std::strtoull (range.c_str(), nullptr, 10);
            last = range.find ('-') != std::string::npos ? std::strtoull (range.c_str() + range.find ('-') + 1, nullptr, 10) : first;
            byHand = true;
        }
        else if (option == "--from" && hasValue)
        {
            first = std::strtoull (argv[++i], nullptr, 10);
            byHand = true;
        }
        else if (option == "--seconds" && hasValue)
        {
            seconds = std::atof (argv[++i]);
            byHand = true;
        }
        else if (option == "--sequences" && hasValue)
        {
            sequencesFile = argv[++i];
        }
        else if (option == "--first-plans")
        {
            laterAdditions = false;
        }
    }

    if (! byHand)
    {
        ::testing::InitGoogleTest (&argc, argv);
        return RUN_ALL_TESTS();
    }

    // A time without a range runs on until the time is up; with a range, whichever ends first.
    if (seconds > 0 && last < first)
        last = UINT64_MAX;

    if (! EmulatedBus::isAvailable())
    {
        std::cerr << "run this program under umockdev-wrapper\n";
        return 2;
    }

    std::ofstream sequences;

    if (! sequencesFile.empty())
        sequences.open (sequencesFile, std::ios::app);

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&start] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };
    uint64_t runs = 0, failing = 0;
    std::set<uint64_t> distinct;

    for (auto seed = first; seed <= last && (seconds <= 0 || elapsed() < seconds); ++seed)
    {
        const auto run = runSeed (seed, verbose, std::cout, laterAdditions);
        ++runs;
        failing += run.passed() ? 0 : 1;
        distinct.insert (run.sequenceHash());

        if (sequences.is_open())
            sequences << run.sequenceHash() << "\n" << std::flush;
    }

    std::cout << "runs " << runs << ", failing " << failing << ", distinct request sequences " << distinct.size()
              << ", " << elapsed() << " s" << std::endl;
    return failing == 0 ? 0 : 1;
}
