#!/usr/bin/env python3
"""Says what an update left in the emulated flash, in the words of the reliability table.

    flash_shape.py FLASH_DUMP FLASH_BEFORE IMAGE

The only sound shapes: the image written from the start of the flash (in whole blocks of
2048 bytes, or all of it), erased flash up to the end of a sector, and the rest as it was
before. Prints "flash untouched", "flash: N sectors erased, nothing written" or "flash: N
sectors erased, W bytes of the image written"; anything else is reported and exits with 1.
"""
import sys

# Where the sectors of the STM32F4 internal flash end, from its start.
SECTOR_ENDS = [0x4000, 0x8000, 0xC000, 0x10000, 0x20000, 0x40000, 0x60000, 0x80000,
               0xA0000, 0xC0000, 0xE0000, 0x100000]
BLOCK = 2048


def shape(flash, before, image):
    if len(flash) != len(before):
        return None

    # No block of the image is all 0xFF, so an erased block is never taken for a written one.
    written = 0
    while written < len(image):
        length = min(BLOCK, len(image) - written)
        if flash[written:written + length] != image[written:written + length]:
            break
        written += length

    if written == 0 and flash == before:
        return "flash untouched"

    for count, end in enumerate(SECTOR_ENDS, start=1):
        if end < written or end > len(flash):
            continue
        if flash[written:end] == b"\xff" * (end - written) and flash[end:] == before[end:]:
            erased = f"flash: {count} sector{'s' if count > 1 else ''} erased, "
            return erased + (f"{written} bytes of the image written" if written else "nothing written")

    return None


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)

    flash, before, image = (open(path, "rb").read() for path in sys.argv[1:])
    found = shape(flash, before, image)

    if found is None:
        print("flash NOT as the updater left it on purpose")
        sys.exit(1)

    print(found)


if __name__ == "__main__":
    main()
