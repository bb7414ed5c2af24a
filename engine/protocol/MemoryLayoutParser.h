#pragma once

#include "MemorySegment.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/** Parses a DfuSe memory layout string such as
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
    and appends its writable ('g') segments to `writable`, in the order of the string, and
    when `notWritable` is given, every other segment to it.

    The text comes from the device: at most `maxLength` bytes are looked at, and the scan
    also stops at the first zero byte. Returns 0 when at least one segment was parsed and
    every number fitted its field, -1 otherwise. Segments appended before a fault stay.

    Refused with -1: a multiplier other than 'B', 'K' or 'M'; a count above 65535; a size,
    sector size or address beyond 32 bits; a run of sectors that would pass the top of the
    32-bit address space; a number written with a sign, or an address with a second "0x".
    A layout whose segments are none of them 'g' gives 0 and appends nothing.
*/
int parseDfuSeLayout (const char* text, size_t maxLength, std::vector<MemorySegment>& writable,
                      std::vector<MemorySegment>* notWritable = nullptr);

/** The index of the segment holding `address`, the later of two that both hold it; -1 when
    none does: below, between or past the segments, where nothing may be erased or written. */
int findDfuSeSegment (const MemorySegment* segments, int count, uint32_t address);

/** Where an image of `size` bytes, laid from `start` upwards, first meets memory it cannot be
    written to: an address no writable segment holds (a gap, a run that is not writable, the
    end of the memory), or one where segments overlap, so that the sector to erase is in
    doubt. Nothing when the whole image fits. */
std::optional<uint64_t> firstAddressNotWritable (const std::vector<MemorySegment>& writable,
                                                 const std::vector<MemorySegment>& notWritable,
                                                 uint64_t start, uint64_t size);

/** The sectors an image of `size` bytes at `start` covers, in a layout it fits
    (firstAddressNotWritable gave nothing): how many, where the first and the last begin, and
    the size of the smallest. The first begins before `start` when `start` lies inside a sector. */
struct SectorsUnder
{
    uint64_t count = 0;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t smallest = 0;
};

SectorsUnder sectorsUnder (const std::vector<MemorySegment>& writable, uint64_t start, uint64_t size);
