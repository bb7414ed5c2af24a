#pragma once

#include "MemorySegment.h"

#include <cstddef>
#include <vector>

/** Parses a DfuSe memory layout string such as
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"
    and appends its writable ('g') segments to `writable`, in the order of the string.

    The text comes from the device: at most `maxLength` bytes are looked at, and the scan
    also stops at the first zero byte. Returns 0 when at least one segment was parsed and
    every number fitted its field, -1 otherwise. Segments appended before a fault stay.

    Refused with -1: a multiplier other than 'B', 'K' or 'M'; a count above 65535; a size,
    sector size or address beyond 32 bits; a run of sectors that would pass the top of the
    32-bit address space; a number written with a sign, or an address with a second "0x".
    A layout whose segments are none of them 'g' gives 0 and appends nothing.
*/
int parseDfuSeLayout (const char* text, size_t maxLength, std::vector<MemorySegment>& writable);

/** The index of the segment holding `address`: the last segment whose start is at or below
    it, 0 for any address below the second segment's start, -1 when there are no segments. */
int findDfuSeSegment (const MemorySegment* segments, int count, uint32_t address);
