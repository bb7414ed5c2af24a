#pragma once

// One whole update through the product's UpdateDriver against a bootloader that follows a fault
// plan, and what every such update must show, whatever the bootloader did. It is judged against
// what the emulated bootloader itself holds and saw, never against the engine's reading of the
// layout: the image belongs exactly at the address it is linked for (FirmwareImage::base).
// - it ended by itself, within the time that the engine's limits allow for the requests it sent;
// - "Update Complete" only with the image at its base in alternate setting 0's memory, every
//   status answer that ended a wait saying OK in dfuDNLOAD-IDLE, and every other byte of every
//   memory as it was (or erased, in a sector that holds part of the image); every other end
//   "Update Failed" with a text of the failure table;
// - whatever the end, nothing erased or written outside the sectors that hold the image's place,
//   no block longer than the bootloader's wTransferSize, the sectors the log says were erased the
//   sectors the bootloader erased, and the log within its size;
// - the device given back, and the update log naming the failing request and the box's text,
//   and the bound it gives at the start holding for the requests sent and the time taken.
#include "DrivenUpdate.h"
#include "RandomFaultPlan.h"

#include <STM32USBUpdater.h>
#include <DfuConstants.h>
#include <FirmwareImage.h>
#include <Failures.h>
#include <UpdateLog.h>
#include <UserTexts.h>

#include <dfuse_emulator/EmulatedBus.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace zq4test
{
    using dfuse_emulator::EmulatedBus;
    using dfuse_emulator::LoggedRequest;
    using dfuse_emulator::MemoryContents;

    /** The engine's limits, shortened so that a bootloader that holds on ends a run quickly. */
    struct ShortLimits
    {
        unsigned int transferTimeout = 300;   // milliseconds
        int busyWaitLimit = 300;
        int idleLimit = 300;

        void applyTo (STM32USBUpdater& engine) const
        {
            engine.transferTimeout = transferTimeout;
            engine.busyWaitLimit = busyWaitLimit;
            engine.returnToIdleLimit = idleLimit;
        }
    };

    /** What one run showed. */
    struct RandomRun
    {
        std::string outcome;                  // "complete", or "failed: <text>", or how it ended otherwise
        std::vector<std::string> faults;      // what the run showed that it must not
        std::vector<LoggedRequest> requests;
        double seconds = 0;
        double boundSeconds = 0;

        bool passed() const    { return faults.empty(); }

        /** The sequence of requests as the bootloader met them, as one number. */
        uint64_t sequenceHash() const
        {
            uint64_t hash = 1469598103934665603ull;

            const auto add = [&hash] (uint64_t value)
            {
                hash ^= value;
                hash *= 1099511628211ull;
            };

            for (auto& request : requests)
            {
                add (request.bmRequestType);
                add (request.bRequest);
                add (request.wValue);
                add ((uint64_t) request.outcome);
                add (request.outData.empty() ? 0x100 : request.outData[0]);
            }

            return hash;
        }
    };

    namespace judging
    {
        constexpr size_t noSector = SIZE_MAX;

        /** The sector of the memory that holds an address for the bootloader: the first one
            listed. */
        inline size_t sectorHolding (const MemoryContents& memory, uint64_t address)
        {
            for (size_t i = 0; i < memory.sectors.size(); ++i)
                if (address >= memory.sectors[i].start && address < memory.sectors[i].end())
                    return i;

            return noSector;
        }

        /** Which sector holds each address of the image's place [base, base + size) in the
            memory, the first one listed where sectors overlap; painted in one pass over the
            sectors, so that layouts of many small sectors cost no more than the image. */
        struct ImagePlace
        {
            uint64_t base = 0, size = 0;
            std::vector<size_t> holder;    // by offset into the image

            ImagePlace (const MemoryContents& memory, uint64_t imageBase, uint64_t imageSize)
                : base (imageBase), size (imageSize), holder ((size_t) imageSize, noSector)
            {
                for (size_t i = 0; i < memory.sectors.size(); ++i)
                {
                    const auto from = std::max<uint64_t> (memory.sectors[i].start, base);
                    const auto to = std::min<uint64_t> (memory.sectors[i].end(), base + size);

                    for (auto address = from; address < to; ++address)
                        if (holder[(size_t) (address - base)] == noSector)
                            holder[(size_t) (address - base)] = i;
                }
            }

            bool contains (uint64_t address) const    { return address >= base && address < base + size; }

            size_t holderOf (uint64_t address) const
            {
                return contains (address) ? holder[(size_t) (address - base)] : noSector;
            }

            /** The first address of the place that is not writable memory, or its end. */
            uint64_t firstUnwritable (const MemoryContents& memory) const
            {
                for (size_t offset = 0; offset < holder.size(); ++offset)
                    if (holder[offset] == noSector || memory.sectors[holder[offset]].type != 'g')
                        return base + offset;

                return base + size;
            }

            /** The sectors that hold some address of the place, each once. */
            std::vector<bool> sectorsUnder (const MemoryContents& memory) const
            {
                std::vector<bool> under (memory.sectors.size(), false);

                for (auto sector : holder)
                    if (sector != noSector)
                        under[sector] = true;

                return under;
            }
        };

        /** The first byte of the sector outside the image's place that is neither what it held
            nor (where erasing is allowed) erased; `owned` tells whether an offset of the
            sector is the image's place held by this sector, which the image judges instead. */
        template <typename Owned>
        inline std::optional<uint32_t> changedByte (const MemoryContents::Sector& was, const MemoryContents& before,
                                                    const MemoryContents& after, size_t sector, bool erasable, Owned owned)
        {
            const auto& now = after.sectors[sector];
            const auto allowed = [erasable] (uint8_t old, uint8_t value) { return value == old || (erasable && value == 0xFF); };

            auto pages = before.pageOffsets (sector);
            const auto more = after.pageOffsets (sector);
            pages.insert (pages.end(), more.begin(), more.end());
            std::sort (pages.begin(), pages.end());
            pages.erase (std::unique (pages.begin(), pages.end()), pages.end());

            const auto bytewise = [&] (uint64_t from, uint64_t to) -> std::optional<uint32_t>
            {
                for (auto offset = from; offset < to; ++offset)
                    if (! owned ((uint32_t) offset) && ! allowed (before.at (sector, (uint32_t) offset), after.at (sector, (uint32_t) offset)))
                        return (uint32_t) offset;

                return std::nullopt;
            };

            // Between the pages both memories hold one value; only the image's place, where
            // the sector holds it, is looked at byte by byte there.
            const auto between = [&] (uint64_t from, uint64_t to) -> std::optional<uint32_t>
            {
                if (from >= to || allowed (was.fill, now.fill))
                    return std::nullopt;

                // The image's place is at most the image's size long, so this ends soon.
                for (auto offset = from; offset < to; ++offset)
                    if (! owned ((uint32_t) offset))
                        return (uint32_t) offset;

                return std::nullopt;
            };

            uint64_t cursor = 0;

            for (auto page : pages)
            {
                if (auto found = between (cursor, page))
                    return found;

                const auto end = std::min<uint64_t> ((uint64_t) page + MemoryContents::pageSize, now.size);

                if (auto found = bytewise (page, end))
                    return found;

                cursor = end;
            }

            return between (cursor, now.size);
        }

        /** A DFU class request to the interface: the numbers of the standard requests overlap
            those of the DFU requests (GET_DESCRIPTOR is 6, as DFU_ABORT is). */
        inline bool isDfuRequest (const LoggedRequest& request, uint8_t bRequest)
        {
            return (request.bmRequestType & 0x7f) == 0x21 && request.bRequest == bRequest;
        }

        inline std::string hex (uint64_t value)
        {
            char text[24];
            std::snprintf (text, sizeof (text), "0x%08llx", (unsigned long long) value);
            return text;
        }

        inline std::string hexByte (uint8_t value)
        {
            char text[8];
            std::snprintf (text, sizeof (text), "0x%02x", value);
            return text;
        }

        inline uint32_t addressIn (const std::vector<uint8_t>& command)
        {
            return (uint32_t) command[1] | (uint32_t) command[2] << 8 | (uint32_t) command[3] << 16 | (uint32_t) command[4] << 24;
        }

        inline juce::StringArray eventsIn (const juce::File& file)
        {
            juce::StringArray lines, events;
            lines.addLines (file.loadFileAsString());
            lines.removeEmptyStrings();

            for (auto& line : lines)
                events.add (line.fromFirstOccurrenceOf (" ", false, false));

            return events;
        }

        inline juce::String escaped (juce::String text)
        {
            return text.replace ("\n", "\\n").replace ("\t", "\\t");
        }

        /** The failure whose box text this is, if any. */
        inline bool isTableText (const juce::String& message)
        {
            for (size_t i = 0; i < failureTableSize; ++i)
                if (message == juce::String (failureText (failureTable[i].failure)) + UserTexts::closingLine)
                    return true;

            return false;
        }
    }

    /** Runs the plan once. The bus is made here, before the engine's libusb context. */
    inline RandomRun runFaultPlan (const FaultPlan& plan, const ShortLimits& limits, const juce::File& logFolder)
    {
        using namespace judging;
        RandomRun run;

        auto bus = std::make_unique<EmulatedBus>();
        const auto device = bus->plug (plan.config);
        const auto before = bus->memories (device);
        auto engine = std::make_unique<STM32USBUpdater>();
        limits.applyTo (*engine);

        // The bounds are made from the engine's own limits, as it holds them.
        const double transferTimeout = engine->transferTimeout, busyWaitLimit = engine->busyWaitLimit,
                     idleLimit = engine->returnToIdleLimit;
        const int correctiveRequestLimit = engine->correctiveRequestLimit;

        if (! plan.fullImage)
        {
            engine->firmwareData = plan.image.data();
            engine->firmwareSize = (uint32_t) plan.image.size();
        }

        const auto* image = engine->firmwareData;
        const auto imageSize = engine->firmwareSize;
        const auto logFile = logFolder.getChildFile ("seed-" + juce::String ((juce::int64) plan.seed) + ".log");
        logFile.deleteFile();

        // Where the image belongs: at its base, in the memory that alternate setting 0 addresses.
        static const MemoryContents noMemory;
        const auto& flashBefore = before.empty() ? noMemory : before.front();
        const ImagePlace place (flashBefore, FirmwareImage::base, imageSize);
        const auto underImage = place.sectorsUnder (flashBefore);
        const bool placeWritable = imageSize > 0 && place.firstUnwritable (flashBefore) == place.base + place.size;
        const auto transferSize = plan.config.transferSize;

        // How many downloads the plan allows: an erase per sector under the image, and a set
        // address and a block per block of the image, in the smallest blocks the bootloader can take.
        const auto erasesAllowed = (size_t) std::count (underImage.begin(), underImage.end(), true);
        uint32_t smallestBlock = 2048;

        if (transferSize && *transferSize > 0)
            smallestBlock = std::min<uint32_t> (smallestBlock, *transferSize);

        for (size_t i = 0; i < underImage.size(); ++i)
            if (underImage[i] && flashBefore.sectors[i].type == 'g')
                smallestBlock = std::min (smallestBlock, std::max<uint32_t> (flashBefore.sectors[i].size, 1));

        const auto blocksAllowed = (size_t) (imageSize / smallestBlock + 1);

        const double slack = std::getenv ("ZQ4_RANDOM_SLACK") != nullptr ? std::atof (std::getenv ("ZQ4_RANDOM_SLACK")) : 1.0;

        // The time a run may take for the requests it sent: the transfer timeout for every
        // request that went unanswered, a busy wait for every command and block, the return to
        // idle's limit and two looks at the bus after a failed request; then a few seconds and
        // a quarter of a millisecond per request for a loaded machine. A quarter of a
        // millisecond is less than the emulated bus takes for a request, so a host that sends
        // requests without end outgrows its bound.
        const auto boundFor = [&] (const std::vector<LoggedRequest>& requests)
        {
            int unanswered = 0, downloads = 0;

            for (auto& request : requests)
            {
                unanswered += request.outcome == dfuse_emulator::Outcome::neverAnswered ? 1 : 0;
                downloads += isDfuRequest (request, dfu::DFU_DNLOAD) ? 1 : 0;
            }

            return (unanswered * transferTimeout + downloads * busyWaitLimit + idleLimit + 2 * STM32USBUpdater::busSettleTime) / 1000.0
                 + slack * (3.0 + 0.00025 * (double) requests.size());
        };

        // What the plan allows in requests: the engine's own limit of corrective requests, and
        // the downloads above. Empty while the requests keep within it.
        const auto beyondTheCounts = [&] (const std::vector<LoggedRequest>& requests) -> std::string
        {
            size_t corrective = 0, erases = 0, addresses = 0, blocks = 0;

            for (auto& request : requests)
            {
                if (isDfuRequest (request, dfu::DFU_CLRSTATUS) || isDfuRequest (request, dfu::DFU_ABORT))
                    ++corrective;
                else if (isDfuRequest (request, dfu::DFU_DNLOAD) && request.wValue == 0 && ! request.outData.empty())
                    ++(request.outData[0] == dfu::dfuseErase ? erases : addresses);
                else if (isDfuRequest (request, dfu::DFU_DNLOAD))
                    ++blocks;
            }

            if (corrective > (size_t) correctiveRequestLimit)
                return std::to_string (corrective) + " clear status and abort requests, beyond the engine's limit of "
                     + std::to_string (correctiveRequestLimit);

            if (erases > erasesAllowed)
                return std::to_string (erases) + " erase commands where " + std::to_string (erasesAllowed) + " sectors hold the image's place";

            if (blocks > blocksAllowed || addresses > blocksAllowed)
                return std::to_string (blocks) + " blocks and " + std::to_string (addresses) + " set address commands for an image of "
                     + std::to_string (blocksAllowed) + " blocks at most";

            return {};
        };

        std::string stoppedBecause;
        int finalPhase = StepResult::idle;
        juce::String title, message, resultMessage;
        size_t stepCalls = 0;

        {
            UpdateLog log (logFile, "random-bootloader");
            DrivenUpdate driven (*engine);
            driven.log = &log;

            const auto start = std::chrono::steady_clock::now();
            const auto elapsed = [&start] { return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count(); };
            driven.startThread();

            // The test stops a run only once it is past what its requests so far allow.
            while (! driven.waitForThreadToExit (250))
            {
                const auto sofar = bus->requestLog (device);
                const auto counts = beyondTheCounts (sofar);
                const auto bound = boundFor (sofar);

                if (counts.empty() && elapsed() < bound + 5.0)
                    continue;

                stoppedBecause = ! counts.empty() ? "sent " + counts
                                                  : "went on past its bound of " + std::to_string (bound) + " s for "
                                                        + std::to_string (sofar.size()) + " requests";
                driven.signalThreadShouldExit();
                driven.notify();
                driven.waitForThreadToExit (-1);
                break;
            }

            run.seconds = elapsed();
            finalPhase = driven.lastPhase;
            title = driven.user.outcomeTitle;
            message = driven.user.outcomeMessage;
            resultMessage = engine->resultMessage;
            stepCalls = driven.recorder.calls.size();
            log.flush (5000);
        }

        run.requests = bus->requestLog (device);
        bus->settle();
        engine.reset();

        const auto fault = [&run] (const std::string& what) { run.faults.push_back (what); };
        const bool pluggedAtTheEnd = bus->isPlugged (device);

        if (pluggedAtTheEnd)
        {
            const auto snapshot = bus->snapshot (device);

            if (snapshot.openHandles != 0 || ! snapshot.claimedInterfaces.empty())
                fault ("the device was not given back");
        }

        // A bootloader that left before the first step leaves the updater looking for one, as
        // it should: nothing was started, so nothing had to end.
        if (! stoppedBecause.empty() && stepCalls == 0 && ! pluggedAtTheEnd)
        {
            run.outcome = "the device left before the update began";
            return run;
        }

        run.boundSeconds = boundFor (run.requests);

        if (! stoppedBecause.empty())
            fault ("stopped by the test: it " + stoppedBecause);
        else if (run.seconds > run.boundSeconds)
            fault ("took " + std::to_string (run.seconds) + " s, beyond the bound of " + std::to_string (run.boundSeconds) + " s");
        else if (auto counts = beyondTheCounts (run.requests); ! counts.empty())
            fault ("sent " + counts);

        const bool complete = finalPhase == StepResult::complete;

        if (complete)
        {
            run.outcome = "complete";

            if (title != UserTexts::updateComplete || message != Updater::successText() + UserTexts::closingLine)
                fault ("completed, but the box said \"" + title.toStdString() + "\": \"" + message.toStdString() + "\"");
        }
        else if (finalPhase == StepResult::failed)
        {
            run.outcome = "failed: " + resultMessage.toStdString();

            if (stoppedBecause.empty() && (title != UserTexts::updateFailed || ! isTableText (message)))
                fault ("failed, but the box said \"" + title.toStdString() + "\": \"" + message.toStdString() + "\"");
        }
        else
        {
            run.outcome = "ended in phase " + std::to_string (finalPhase);

            if (stoppedBecause.empty())
                fault ("ended neither complete nor failed");
        }

        // What was asked for, as the requests show it: every erase in a sector that holds the
        // image's place, and only where the whole place can be written; every block the
        // image's own bytes for where it goes, and no longer than the bootloader takes.
        std::optional<uint32_t> pointer;
        uint32_t erasesMisreported = 0, blocksMisreported = 0;
        bool requestFault = false;
        const auto requestFaultOnce = [&] (const std::string& what)
        {
            if (! requestFault)
                fault (what);

            requestFault = true;
        };

        for (size_t k = 0; k < run.requests.size(); ++k)
        {
            const auto& request = run.requests[k];

            if (! isDfuRequest (request, dfu::DFU_DNLOAD))
                continue;

            if (request.wValue == 0 && request.outData.size() == 5)
            {
                const auto address = addressIn (request.outData);

                if (request.outData[0] == dfu::dfuseSetAddressPointer)
                    pointer = address;
                else if (request.outData[0] == dfu::dfuseErase)
                {
                    const auto sector = place.contains (address) ? place.holderOf (address) : sectorHolding (flashBefore, address);

                    if (! placeWritable)
                        requestFaultOnce ("erased at " + hex (address) + " though the image's place is not all writable (first address that is not: "
                                          + hex (place.firstUnwritable (flashBefore)) + ")");
                    else if (sector == noSector || ! underImage[sector])
                        requestFaultOnce ("erased at " + hex (address) + ", in no sector that holds the image's place");
                }
            }
            else if (request.wValue == 0)
            {
                requestFaultOnce ("sent a DfuSe command other than set address and erase (" + std::to_string (request.outData.size()) + " bytes)");
            }
            else if (! pointer)
            {
                requestFaultOnce ("sent a block before any address");
            }
            else if (request.outData.empty())
            {
                requestFaultOnce ("sent a download without data, which makes the bootloader leave");
            }
            else
            {
                const auto length = request.outData.size();
                const uint64_t address = *pointer + (uint64_t) (request.wValue - dfu::dfuseFirstDataBlock) * transferSize.value_or (2048);

                if (transferSize && length > *transferSize)
                    requestFaultOnce ("sent a block of " + std::to_string (length) + " bytes to a bootloader whose wTransferSize is "
                                      + std::to_string (*transferSize));
                else if (! place.contains (address) || ! place.contains (address + length - 1))
                    requestFaultOnce ("wrote " + std::to_string (length) + " bytes at " + hex (address) + ", outside the image's place "
                                      + hex (place.base) + " to " + hex (place.base + place.size));
                else if (! std::equal (request.outData.begin(), request.outData.end(), image + (address - place.base)))
                    requestFaultOnce ("wrote " + std::to_string (length) + " bytes at " + hex (address) + " that are not the image's bytes for it");
            }

            // DFU calls a download done once a status answer says dfuDNLOAD-IDLE with status OK:
            // the answer that ends the wait is the first after the download that says neither
            // dfuDNBUSY nor dfuDNLOAD-SYNC. A bootloader that says so of a download that failed
            // (it is in dfuERROR behind the answer) leaves the host no way to know.
            const LoggedRequest* ending = nullptr;

            for (size_t j = k + 1; j < run.requests.size() && ! isDfuRequest (run.requests[j], dfu::DFU_DNLOAD); ++j)
            {
                const auto& answer = run.requests[j];

                if (! isDfuRequest (answer, dfu::DFU_GETSTATUS) || answer.outcome != dfuse_emulator::Outcome::answered || answer.inData.size() < 6)
                    continue;

                if (answer.inData[4] != dfu::dfuDNBUSY && answer.inData[4] != dfu::dfuDNLOAD_SYNC)
                {
                    ending = &answer;
                    break;
                }
            }

            const bool saidDone = ending != nullptr && ending->inData[4] == dfu::dfuDNLOAD_IDLE && ending->inData[0] == dfu::OK;

            if (saidDone && (ending->stateAfter == dfu::dfuERROR || ending->statusAfter != dfu::OK))
                ++((request.wValue == 0 && ! request.outData.empty() && request.outData[0] == dfu::dfuseErase) ? erasesMisreported : blocksMisreported);

            if (complete && ending == nullptr)
                requestFaultOnce ("completed, but no status answer said download #" + std::to_string (request.number) + " was done");
            else if (complete && ! saidDone)
                requestFaultOnce ("completed, but the status answer to download #" + std::to_string (request.number) + " said state "
                                  + std::to_string (ending->inData[4]) + ", status " + std::to_string (ending->inData[0]));
        }

        if (erasesMisreported + blocksMisreported > 0)
            run.outcome += " (the bootloader said " + std::to_string (erasesMisreported + blocksMisreported) + " failed downloads were done)";

        // What every memory holds now, against what it held: the image at its place (complete),
        // or there each byte old, erased or the image's; elsewhere each byte old, or erased in
        // a sector under the image.
        const auto after = bus->memories (device);
        uint32_t sectorsErased = 0;

        for (size_t i = 0; ! after.empty() && i < after.front().sectors.size(); ++i)
            sectorsErased += after.front().sectors[i].erases - flashBefore.sectors[i].erases;

        if (complete && ! placeWritable)
            fault ("completed, but the image's place is not all writable memory (first address that is not: "
                   + hex (place.firstUnwritable (flashBefore)) + ")");

        if (! after.empty() && imageSize > 0)
        {
            const auto& flash = after.front();

            for (size_t offset = 0; offset < place.size; ++offset)
            {
                const auto sector = place.holder[offset];

                if (sector == noSector)
                    continue;

                const auto inSector = (uint32_t) (place.base + offset - flash.sectors[sector].start);
                const auto value = flash.at (sector, inSector), old = flashBefore.at (sector, inSector);

                if ((complete && blocksMisreported == 0) ? value != image[offset] : (value != image[offset] && value != old && value != 0xFF))
                {
                    fault ((complete ? "completed, but the flash at " : "the flash at ") + hex (place.base + offset)
                           + " holds " + hexByte (value) + ", where the image's byte " + std::to_string (offset) + " is " + hexByte (image[offset]));
                    break;
                }
            }
        }

        for (size_t m = 0; m < after.size() && m < before.size(); ++m)
        {
            for (size_t i = 0; i < after[m].sectors.size(); ++i)
            {
                const auto& was = before[m].sectors[i];
                const auto& now = after[m].sectors[i];
                const bool mayErase = m == 0 && underImage[i];
                if (now.erases > was.erases && ! mayErase)
                {
                    fault ("the sector at " + hex (now.start) + " (alternate setting " + std::to_string (m) + ") was erased, though it holds nothing of the image's place");
                    break;
                }

                const auto owned = [&] (uint32_t offset) { return m == 0 && place.holderOf ((uint64_t) now.start + offset) == i; };

                if (auto changed = changedByte (was, before[m], after[m], i, mayErase, owned))
                {
                    fault ("the memory at " + hex ((uint64_t) now.start + *changed) + " (alternate setting " + std::to_string (m) + ") changed outside the image: "
                           + hexByte (before[m].at (i, *changed)) + " became " + hexByte (after[m].at (i, *changed)));
                    break;
                }
            }
        }

        // The record: the failing request, the box's text, the erases as they happened, and
        // its size within the log's own limit.
        if (! stoppedBecause.empty())
        {
            logFile.deleteFile();
            return run;
        }

        const auto logBytes = logFile.getSize();

        if (logBytes > UpdateLog::sizeLimit)
            fault ("the update log has " + std::to_string (logBytes) + " bytes, beyond its limit of " + std::to_string (UpdateLog::sizeLimit));

        const auto events = eventsIn (logFile);
        const auto outcomeLine = "outcome: " + title + ": " + escaped (message);

        if (! events.contains (outcomeLine))
            fault ("the update log does not hold \"" + outcomeLine.toStdString() + "\"");

        for (auto& event : events)
        {
            if (event.startsWith ("erased ") && event.contains (" sectors, "))
            {
                const auto said = (uint32_t) event.fromFirstOccurrenceOf ("erased ", false, false).getLargeIntValue();

                if (said < sectorsErased || said > sectorsErased + erasesMisreported)
                    fault ("the update log says \"" + event.toStdString() + "\", but the bootloader erased " + std::to_string (sectorsErased) + " sectors");
            }
        }

        // The bound the record gives at the start must hold for the update as it went.
        for (auto& event : events)
        {
            if (! event.startsWith ("bound of the update: at most "))
                continue;

            const auto said = event.fromFirstOccurrenceOf ("at most ", false, false);
            const auto requests = (size_t) said.getLargeIntValue();
            const auto time = said.fromFirstOccurrenceOf (" requests and ", false, false).upToFirstOccurrenceOf (":", false, false);
            const auto hours = time.contains (" h ") ? time.getLargeIntValue() : 0;
            const auto minutes = (time.contains (" h ") ? time.fromFirstOccurrenceOf (" h ", false, false) : time).getLargeIntValue();

            if (run.requests.size() > requests)
                fault ("the update log gives a bound of " + std::to_string (requests) + " requests, but the update sent "
                       + std::to_string (run.requests.size()));

            if (run.seconds > (double) (hours * 60 + minutes) * 60.0)
                fault ("the update log gives a bound of \"" + time.toStdString() + "\", but the update took " + std::to_string (run.seconds) + " s");
        }

        if (finalPhase == StepResult::failed)
        {
            if (! events.contains ("failed: " + resultMessage))
                fault ("the update log does not name the failure \"" + resultMessage.toStdString() + "\"");

            bool namesCall = false;

            for (auto& event : events)
                namesCall = namesCall || (event.startsWith ("last USB call: ") && event.length() > 15);

            if (! namesCall)
                fault ("the update log does not name the last USB call");
        }

        logFile.deleteFile();
        return run;
    }
}
