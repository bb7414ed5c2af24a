#pragma once

// Fault plans for the emulated bootloader, each made from a seed alone: a layout string from a
// grammar that also makes layouts too small for the image, with gaps, with read-only runs, with
// overlaps, with groups out of address order, reaching the end of the address space, of sectors a
// few bytes long, or of memory that is not flash at all; a start state; the functional
// descriptor's wTransferSize (or none) and what a longer block meets; faults from the emulator's
// fault language, status answers of every state and status among them; and an image to write.
// The same seed gives the same plan with every standard library: the numbers come from
// std::mt19937_64, whose sequence the standard fixes, and every distribution is drawn here.
#include <DfuConstants.h>
#include <dfuse_emulator/DeviceConfig.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace zq4test
{
    /** Numbers drawn from a seed, the same on every platform. */
    class SeededNumbers
    {
    public:
        explicit SeededNumbers (uint64_t seed) : engine (seed) {}

        /** Uniform in [0, n), by rejection, so no value is favoured. */
        uint64_t below (uint64_t n)
        {
            if (n <= 1)
                return 0;

            const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
            uint64_t value = 0;

            do
                value = engine();
            while (value >= limit);

            return value % n;
        }

        /** Uniform in [low, high]. */
        int64_t between (int64_t low, int64_t high)   { return low + (int64_t) below ((uint64_t) (high - low) + 1); }

        /** True in `percent` of 100 draws. */
        bool percent (int chance)   { return (int) below (100) < chance; }

        template <typename T, size_t n>
        const T& pick (const T (&choices)[n])   { return choices[below (n)]; }

        /** An index drawn by weight. */
        template <size_t n>
        size_t weighted (const int (&weights)[n])
        {
            int total = 0;

            for (auto w : weights)
                total += w;

            auto draw = (int) below ((uint64_t) total);

            for (size_t i = 0; i < n; ++i)
            {
                if (draw < weights[i])
                    return i;

                draw -= weights[i];
            }

            return n - 1;
        }

    private:
        std::mt19937_64 engine;
    };

    //==============================================================================
    /** One run of a randomly misbehaving bootloader. */
    struct FaultPlan
    {
        uint64_t seed = 0;
        const char* layoutKind = "";   // which rule of the grammar made the layout
        dfuse_emulator::DeviceConfig config;
        bool fullImage = false;        // the embedded image; otherwise `image`
        std::vector<uint8_t> image;

        std::string describe() const
        {
            std::string text = "layout (" + std::string (layoutKind) + ") \"" + config.layout + "\", start "
                             + dfuse_emulator::toString (config.startState) + ", wTransferSize "
                             + (config.transferSize ? std::to_string (*config.transferSize) : std::string ("none"))
                             + (config.overlongBlock == dfuse_emulator::OverlongBlock::truncate ? " (longer blocks cut to it)" : "")
                             + ", image " + (fullImage ? "embedded" : std::to_string (image.size()) + " bytes") + ", faults:";

            if (config.faults.empty())
                text += " none";

            for (auto& fault : config.faults)
                text += " " + fault.toString();

            return text;
        }
    };

    /** Every 8th seed writes the embedded image, the others a short one of their own. */
    inline bool writesEmbeddedImage (uint64_t seed)   { return seed % 8 == 0; }

    namespace planning
    {
        using namespace dfuse_emulator;

        /** What the bootloader's memory holds before the update. */
        constexpr uint8_t usedByte = 0x5a;

        struct Run
        {
            uint32_t count;
            uint32_t sectorSize;
            char type;
            bool blankUnit = false;   // a size in bytes written "512 " instead of "512B", as some bootloaders do
        };

        struct Group
        {
            uint32_t address;
            std::vector<Run> runs;
        };

        inline std::string hex8 (uint32_t value)
        {
            char text[16];
            std::snprintf (text, sizeof (text), "0x%08X", value);
            return text;
        }

        /** "04*016Kg": the size in the largest unit that divides it. */
        inline std::string runText (const Run& run)
        {
            char text[32];
            const auto size = run.sectorSize;

            if (size % (1024 * 1024) == 0)
                std::snprintf (text, sizeof (text), "%02u*%03uM%c", run.count, size / (1024 * 1024), run.type);
            else if (size % 1024 == 0)
                std::snprintf (text, sizeof (text), "%02u*%03uK%c", run.count, size / 1024, run.type);
            else
                std::snprintf (text, sizeof (text), "%02u*%03u%c%c", run.count, size, run.blankUnit ? ' ' : 'B', run.type);

            return text;
        }

        inline std::string layoutText (const std::string& name, const std::vector<Group>& groups)
        {
            std::string text = "@" + name + " ";

            for (auto& group : groups)
            {
                text += "/" + hex8 (group.address) + "/";

                for (size_t i = 0; i < group.runs.size(); ++i)
                    text += (i > 0 ? "," : "") + runText (group.runs[i]);
            }

            return text;
        }

        inline uint64_t bytesOf (const std::vector<Run>& runs)
        {
            uint64_t total = 0;

            for (auto& run : runs)
                total += (uint64_t) run.count * run.sectorSize;

            return total;
        }

        inline uint32_t sectorSize (SeededNumbers& numbers)
        {
            static const uint32_t sizes[] = { 512, 1024, 2048, 3072, 4096, 8192, 16384, 16384, 16384,
                                              65536, 65536, 131072, 131072, 1024 * 1024 };
            return numbers.pick (sizes);
        }

        /** Writable runs from the start that hold at least `bytes`, in at most three runs. */
        inline std::vector<Run> runsHolding (SeededNumbers& numbers, uint64_t bytes)
        {
            std::vector<Run> runs;
            uint64_t held = 0;

            while (held < bytes)
            {
                auto size = sectorSize (numbers);
                auto left = bytes - held;
                auto count = (uint32_t) std::min<uint64_t> (99, (left + size - 1) / size);

                if (runs.size() < 2)
                    count = (uint32_t) std::max<int64_t> (1, numbers.between (1, count));

                // One sector more now and then, so that the image does not always end in the last one.
                if (held + (uint64_t) count * size >= bytes && numbers.percent (40) && count < 99)
                    ++count;

                runs.push_back ({ count, size, 'g' });
                held += (uint64_t) count * size;
            }

            return runs;
        }

        /** The layout, and the memory before the update: something other than the erased
            value, so that every erase shows, from the lowest address the layout names on. */
        inline void setLayout (FaultPlan& plan, const std::string& name, const std::vector<Group>& groups)
        {
            plan.config.layout = layoutText (name, groups);
            uint64_t lowest = UINT64_MAX, highest = 0;

            for (auto& group : groups)
            {
                lowest = std::min<uint64_t> (lowest, group.address);
                highest = std::max<uint64_t> (highest, group.address + bytesOf (group.runs));
            }

            plan.config.initialFlash.assign ((size_t) std::min<uint64_t> (highest - lowest, 8 * 1024 * 1024), usedByte);
        }

        inline char readOnlyType (SeededNumbers& numbers)
        {
            static const char letters[] = { 'a', 'a', 'b', 'c', 'd', 'e', 'f' };
            return numbers.pick (letters);
        }

        /** The address of the layout's first group: the F4's flash mostly, sometimes near the
            ends of the address space. */
        inline uint32_t baseAddress (SeededNumbers& numbers, uint64_t span)
        {
            switch (numbers.weighted ({ 70, 8, 8, 7, 7 }))
            {
                case 0:  return 0x08000000;
                case 1:  return 0x00000000;
                case 2:  return 0x20000000;
                case 3:  return (uint32_t) (0x100000000ull - std::min<uint64_t> (span, 0x100000000ull));   // ends at 4 GB
                default: return (uint32_t) (0x100000000ull - std::min<uint64_t> (span / 2 + 1, 0x100000000ull)) & ~0x3FFu;   // runs past 4 GB
            }
        }

        inline void makeLayout (SeededNumbers& numbers, uint64_t imageBytes, FaultPlan& plan)
        {
            static const char* const names[] = { "Internal Flash", "Flash", "F" };
            const std::string name = numbers.pick (names);
            std::vector<Group> groups;

            switch (numbers.weighted ({ 30, 14, 14, 14, 14, 14 }))
            {
                case 0:
                {
                    plan.layoutKind = "holds the image";
                    auto runs = runsHolding (numbers, imageBytes);
                    groups.push_back ({ baseAddress (numbers, bytesOf (runs)), runs });
                    break;
                }

                case 1:
                {
                    plan.layoutKind = "too small";
                    auto runs = runsHolding (numbers, imageBytes);
                    const auto wanted = imageBytes > 1 ? (uint64_t) numbers.between (1, (int64_t) imageBytes - 1) : 0;

                    // Drop sectors from the end until the runs no longer hold the image.
                    while (! runs.empty() && bytesOf (runs) > wanted)
                    {
                        if (--runs.back().count == 0)
                            runs.pop_back();
                    }

                    if (runs.empty())
                        runs.push_back ({ 1, 512, 'g' });

                    groups.push_back ({ baseAddress (numbers, bytesOf (runs)), runs });
                    break;
                }

                case 2:
                {
                    plan.layoutKind = "a gap";
                    auto runs = runsHolding (numbers, imageBytes);
                    const auto base = baseAddress (numbers, bytesOf (runs) * 2);
                    auto split = (size_t) numbers.below (runs.size());
                    auto first = std::vector<Run> (runs.begin(), runs.begin() + (long) split + 1);
                    auto second = std::vector<Run> (runs.begin() + (long) split + 1, runs.end());

                    if (second.empty())
                        second.push_back ({ (uint32_t) numbers.between (1, 8), sectorSize (numbers), 'g' });

                    const uint32_t gap = (uint32_t) numbers.between (1, 16) * 0x1000;
                    groups.push_back ({ base, first });
                    groups.push_back ({ (uint32_t) (base + bytesOf (first) + gap), second });
                    break;
                }

                case 3:
                {
                    plan.layoutKind = "a read-only run";
                    auto runs = runsHolding (numbers, imageBytes);
                    const auto at = (size_t) numbers.below (runs.size() + 1);
                    runs.insert (runs.begin() + (long) at, Run { (uint32_t) numbers.between (1, 4), sectorSize (numbers), readOnlyType (numbers) });
                    groups.push_back ({ baseAddress (numbers, bytesOf (runs)), runs });
                    break;
                }

                case 4:
                {
                    plan.layoutKind = "an overlap";
                    auto runs = runsHolding (numbers, imageBytes);
                    const auto base = baseAddress (numbers, bytesOf (runs));
                    const auto total = bytesOf (runs);
                    const auto into = (uint32_t) ((uint64_t) numbers.below (std::max<uint64_t> (total / 512, 1)) * 512);
                    groups.push_back ({ base, runs });
                    groups.push_back ({ base + into, { Run { (uint32_t) numbers.between (1, 4), sectorSize (numbers),
                                                              numbers.percent (50) ? 'g' : readOnlyType (numbers) } } });

                    if (numbers.percent (50))
                        std::swap (groups[0], groups[1]);

                    break;
                }

                default:
                {
                    plan.layoutKind = "anything";
                    uint32_t address = baseAddress (numbers, 4 * imageBytes);

                    for (int g = 0, count = (int) numbers.between (1, 3); g < count; ++g)
                    {
                        Group group { address, {} };

                        for (int r = 0, runCount = (int) numbers.between (1, 3); r < runCount; ++r)
                        {
                            const auto size = sectorSize (numbers);
                            group.runs.push_back ({ (uint32_t) numbers.between (1, size >= 1024 * 1024 ? 2 : 12), size,
                                                    numbers.percent (70) ? 'g' : readOnlyType (numbers) });
                        }

                        groups.push_back (group);
                        const auto size = bytesOf (group.runs);
                        const int64_t step = (int64_t) size + (int64_t) numbers.between (-2, 4) * 0x4000;
                        address = (uint32_t) ((int64_t) address + std::max<int64_t> (step, 0));
                    }

                    break;
                }
            }

            for (auto& group : groups)
                for (auto& run : group.runs)
                    run.blankUnit = run.sectorSize % 1024 != 0 && numbers.percent (15);

            // Long strings are cut by the USB string descriptor and by the host's buffer;
            // those cuts are tables of their own, so the plans keep to what arrives whole.
            while (groups.size() > 1 && layoutText (name, groups).size() > 120)
                groups.pop_back();

            while (groups.front().runs.size() > 1 && layoutText (name, groups).size() > 120)
                groups.front().runs.pop_back();

            setLayout (plan, name, groups);
        }

        /** A request number within an update of about `expected` requests; early ones more
            often, where the return to idle and the layout are. */
        inline int requestNumber (SeededNumbers& numbers, int expected)
        {
            return numbers.percent (30) ? (int) numbers.between (1, 10) : (int) numbers.between (1, std::max (expected, 2));
        }

        inline uint32_t pollTimeout (SeededNumbers& numbers)
        {
            switch (numbers.weighted ({ 55, 25, 10, 10 }))
            {
                case 0:  return (uint32_t) numbers.between (0, 60);
                case 1:  return (uint32_t) numbers.between (61, 5000);
                case 2:  return (uint32_t) numbers.between (5001, 16777214);
                default: return 16777215;
            }
        }

        inline Fault selected (SeededNumbers& numbers, Fault fault, int expected)
        {
            const int n = requestNumber (numbers, expected);

            switch (numbers.weighted ({ 55, 25, 20 }))
            {
                case 0:  return fault.onlyNth (n);
                case 1:  return fault.fromNth (n);
                default: return fault.afterRequests (n).onlyNth (1);
            }
        }

        inline std::vector<Fault> someFault (SeededNumbers& numbers, int expected)
        {
            static const RequestKind requests[] = { RequestKind::dfuDnload, RequestKind::dfuDnload, RequestKind::dfuGetStatus,
                                                    RequestKind::dfuGetStatus, RequestKind::dfuClrStatus, RequestKind::dfuAbort,
                                                    RequestKind::getString, RequestKind::anyControl };
            static const int errnos[] = { EIO, EPROTO, EPIPE, EOVERFLOW, ENODEV };
            static const uint8_t states[] = { 0, 1, 2, 2, 3, 4, 5, 5, 6, 7, 8, 9, 9, 10, 10, 10, 11, 200 };
            const auto request = numbers.pick (requests);
            const auto getStatus = Fault::on (RequestKind::dfuGetStatus);

            switch (numbers.weighted ({ 16, 7, 8, 8, 6, 6, 8, 5, 6, 10, 8, 4, 8 }))
            {
                case 0:  return { selected (numbers, getStatus, expected).pollTimeout (pollTimeout (numbers)) };
                case 1:  return { selected (numbers, getStatus, expected).reportBusy() };
                case 2:  return { selected (numbers, getStatus, expected).shortAnswer ((int) numbers.between (0, 5)) };
                case 3:  return { selected (numbers, Fault::on (request), expected).stall() };
                case 4:  return { selected (numbers, Fault::on (request), expected).timeout() };
                case 5:  return { selected (numbers, Fault::on (request), expected).error (numbers.pick (errnos)) };

                case 6:
                {
                    auto download = Fault::on (RequestKind::dfuDnload);

                    if (numbers.percent (60))
                        download = download.withValue (numbers.percent (50) ? 0 : 2);

                    return { selected (numbers, download, expected).failWith ((uint8_t) numbers.between (1, 15)) };
                }

                case 7:  return { Fault::on (RequestKind::dfuDnload).onlyNth (requestNumber (numbers, expected / 2)).stuck() };

                case 8:
                {
                    // Pulled after an answer; the next request meets the empty bus.
                    const int n = requestNumber (numbers, expected);
                    return { Fault::on (RequestKind::anyControl).onlyNth (n).unplug(),
                             Fault::on (RequestKind::anyControl).onlyNth (n + 1).error (ENODEV) };
                }

                case 9:  return { selected (numbers, Fault::on (numbers.percent (50) ? RequestKind::dfuGetStatus : RequestKind::anyControl), expected)
                                      .become (numbers.pick (states)) };

                case 10:
                {
                    // A state that sticks: every status request from one on finds it.
                    return { Fault::on (RequestKind::dfuGetStatus).fromNth (requestNumber (numbers, expected / 3))
                                 .become (numbers.pick (states)) };
                }

                default:
                {
                    // A clear status or an abort that is answered and changes nothing.
                    const auto corrective = Fault::on (numbers.percent (50) ? RequestKind::dfuClrStatus : RequestKind::dfuAbort);
                    return { (numbers.percent (50) ? corrective.fromNth ((int) numbers.between (1, 3))
                                                   : corrective.onlyNth ((int) numbers.between (1, 3))).stay() };
                }

                case 11:
                {
                    static const RequestKind calls[] = { RequestKind::open, RequestKind::claimInterface, RequestKind::setInterface };
                    static const int refusals[] = { 0, EIO, EBUSY, EACCES };
                    return { Fault::on (numbers.pick (calls)).refuse (numbers.pick (refusals)) };
                }
            }
        }
        /** Flash from the F4's first address on, where the image is linked to run. */
        constexpr uint32_t f4Flash = 0x08000000;

        /** Layouts the first grammar did not make. Returns false (and draws nothing more)
            where the kind drawn does not suit the image. */
        inline bool makeLaterLayout (SeededNumbers& more, uint64_t bytes, FaultPlan& plan)
        {
            std::vector<Group> groups;

            switch (more.weighted ({ 25, 25, 30, 20 }))
            {
                case 0:
                {
                    // Alternate setting 0 is RAM: there is no flash where the image belongs.
                    plan.layoutKind = "not flash";
                    static const uint32_t kilobytes[] = { 16, 64, 128, 192, 512 };
                    groups.push_back ({ 0x20000000, { Run { more.pick (kilobytes), 1024, 'g' } } });
                    setLayout (plan, "SRAM", groups);
                    return true;
                }

                case 1:
                {
                    // The flash from the image's base on, in groups listed out of address order.
                    plan.layoutKind = "groups out of order";
                    auto runs = runsHolding (more, bytes);

                    if (runs.size() < 2)
                        runs.push_back ({ (uint32_t) more.between (1, 4), sectorSize (more), 'g' });

                    uint32_t address = f4Flash;

                    for (auto& run : runs)
                    {
                        groups.push_back ({ address, { run } });
                        address += (uint32_t) bytesOf ({ run });
                    }

                    // Never left in address order.
                    if (more.percent (50) || groups.size() == 2)
                        std::reverse (groups.begin(), groups.end());
                    else
                        std::rotate (groups.begin(), groups.begin() + 1 + (long) more.below (groups.size() - 1), groups.end());

                    break;
                }

                case 2:
                {
                    // Flash that reaches the end of the address space, or would run past it.
                    plan.layoutKind = "reaches 4 GiB";
                    const uint32_t start = more.percent (70) ? f4Flash : 0x00000000;
                    auto runs = more.percent (50) ? runsHolding (more, std::max<uint64_t> (bytes, 1))
                                                  : std::vector<Run> { { 4, 16384, 'g' } };
                    const uint64_t end = start + bytesOf (runs);
                    const uint64_t rest = 0x100000000ull - end;
                    const uint64_t beyond = more.percent (60) ? 0 : (uint64_t) more.between (1, 16) * 1024;

                    if (end >= 0x100000000ull || rest + beyond > UINT32_MAX)
                        return false;

                    runs.push_back ({ 1, (uint32_t) (rest + beyond), 'g' });
                    groups.push_back ({ start, runs });
                    break;
                }

                default:
                {
                    // Sectors of a few bytes each, for an image of a few kilobytes.
                    if (bytes > 3072)
                        return false;

                    plan.layoutKind = "sectors of a few bytes";
                    std::vector<Run> runs;
                    uint64_t held = 0;

                    while (held < bytes || runs.empty())
                    {
                        const auto size = (uint32_t) more.between (1, 16);
                        const auto count = (uint32_t) more.between (1, (int64_t) ((bytes - std::min (held, bytes)) / size + 2));
                        runs.push_back ({ count, size, 'g', more.percent (15) });
                        held += (uint64_t) count * size;
                    }

                    groups.push_back ({ f4Flash, runs });

                    // Long strings are cut; the sectors are summed up into three runs at most.
                    while (groups.front().runs.size() > 3)
                    {
                        auto& last = groups.front().runs[groups.front().runs.size() - 2];
                        const auto extra = groups.front().runs.back();
                        last.count += (uint32_t) ((bytesOf ({ extra }) + last.sectorSize - 1) / last.sectorSize);
                        groups.front().runs.pop_back();
                    }

                    break;
                }
            }

            static const char* const names[] = { "Internal Flash", "Flash", "F" };
            setLayout (plan, more.pick (names), groups);
            return true;
        }

        /** wTransferSize, or no functional descriptor, and what a longer block meets. */
        inline void chooseTransferSize (SeededNumbers& more, FaultPlan& plan)
        {
            // 2048 most often, as ST's bootloader has it; 0 can carry no block at all.
            static const uint16_t sizes[] = { 2048, 0, 0, 64, 1024, 4096 };
            const auto chosen = more.weighted ({ 50, 10, 4, 8, 16, 12 });

            if (chosen == 1)
                plan.config.transferSize.reset();
            else
                plan.config.transferSize = sizes[chosen];

            plan.config.overlongBlock = more.percent (35) ? OverlongBlock::truncate : OverlongBlock::stall;
        }

        /** Status answers that tell a state and status of their own, at any request of the
            update: every DFU state, one beyond them, and pairs that disagree. */
        inline std::vector<Fault> reportedStatus (SeededNumbers& more, int expected)
        {
            std::vector<Fault> faults;
            const auto getStatus = Fault::on (RequestKind::dfuGetStatus);

            for (auto count = more.between (1, 3); count > 0; --count)
            {
                uint8_t state = 0, status = 0;

                switch (more.weighted ({ 60, 30, 10 }))
                {
                    case 0:
                        state = (uint8_t) more.between (dfu::appIDLE, dfu::dfuERROR);
                        status = more.percent (50) ? (uint8_t) dfu::OK : (uint8_t) more.between (dfu::errTARGET, dfu::errSTALLEDPKT);
                        break;

                    case 1:
                    {
                        // An error in a state that says all is well, or dfuERROR saying OK.
                        static const uint8_t calm[] = { dfu::dfuIDLE, dfu::dfuDNLOAD_IDLE, dfu::dfuMANIFEST, dfu::dfuDNLOAD_SYNC };
                        const bool errorState = more.percent (30);
                        state = errorState ? (uint8_t) dfu::dfuERROR : more.pick (calm);
                        status = errorState ? (uint8_t) dfu::OK : (uint8_t) more.between (dfu::errTARGET, dfu::errSTALLEDPKT);
                        break;
                    }

                    default:
                        state = (uint8_t) more.between (dfu::dfuERROR + 1, 255);
                        status = (uint8_t) more.between (0, 255);
                        break;
                }

                faults.push_back (selected (more, getStatus, expected).report (state, status));
            }

            return faults;
        }
    }

    /** The plan of a seed. `embeddedImageSize` is the size of the image the product carries.
        What the grammar gained later (the layouts of makeLaterLayout, the transfer size, the
        reported status answers) is drawn from numbers of its own, so that without it a seed
        makes the plan it first made, as the rows of seeds that once found a fault need. */
    inline FaultPlan makeFaultPlan (uint64_t seed, uint32_t embeddedImageSize, bool laterAdditions = true)
    {
        using namespace planning;
        SeededNumbers numbers (seed);
        FaultPlan plan;
        plan.seed = seed;
        plan.fullImage = writesEmbeddedImage (seed);

        uint32_t imageBytes = embeddedImageSize;

        if (! plan.fullImage)
        {
            switch (numbers.weighted ({ 50, 20, 15, 15 }))
            {
                case 0:  imageBytes = (uint32_t) numbers.between (1, 96 * 1024); break;
                case 1:  imageBytes = (uint32_t) numbers.between (1, 6) * 16384; break;   // ends on a sector boundary
                case 2:  imageBytes = (uint32_t) numbers.between (1, 24) * 2048 + (numbers.percent (50) ? 1 : -1); break;
                default: imageBytes = (uint32_t) numbers.between (1, 4096); break;
            }

            plan.image.resize (imageBytes);

            for (auto& byte : plan.image)
                byte = (uint8_t) numbers.below (256);
        }

        makeLayout (numbers, imageBytes, plan);

        SeededNumbers more (seed ^ 0x6a09e667f3bcc908ull);

        if (laterAdditions)
        {
            if (more.percent (30))
                makeLaterLayout (more, imageBytes, plan);

            chooseTransferSize (more, plan);
        }

        static const StartState starts[] = { StartState::dfuIdle, StartState::dfuIdle, StartState::dfuIdle, StartState::dfuIdle,
                                             StartState::dfuErrorFirmware, StartState::dfuDnloadIdle, StartState::dfuUploadIdle,
                                             StartState::appIdle };
        plan.config.startState = numbers.pick (starts);

        // About as many requests as a clean update makes: the corrective ones, a status and a
        // command per sector, four per block.
        const int expected = 12 + 4 * (int) ((imageBytes + 2047) / 2048) + 2 * (int) (imageBytes / 16384 + 1);
        const uint32_t block = laterAdditions && plan.config.transferSize && *plan.config.transferSize > 0
                                 ? std::min<uint32_t> (2048, *plan.config.transferSize) : 2048;

        static const int faultCounts[] = { 12, 40, 25, 13, 10 };

        for (auto count = numbers.weighted (faultCounts); count > 0; --count)
            for (auto& fault : someFault (numbers, expected))
                plan.config.faults.push_back (fault);

        if (laterAdditions && more.percent (35))
            for (auto& fault : reportedStatus (more, 12 + 4 * (int) ((imageBytes + block - 1) / block) + 2 * (int) (imageBytes / 16384 + 1)))
                plan.config.faults.push_back (fault);

        return plan;
    }
}
