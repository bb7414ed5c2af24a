#!/usr/bin/env python3
"""Regenerates firmware.bin, the raw flash image of ZQ-4 firmware 1.3.5, byte for byte.

The image is a stand-in with the shape of a Cortex-M flash image linked at 0x08000000:
a vector table whose first words are the initial stack pointer (0x20020000) and the reset
handler (0x080009F1, Thumb bit set), followed by a deterministic pseudo-random body in
which no two neighbouring 2048-byte blocks are alike, so a wrong offset, a dropped or a
repeated block shows up in any comparison of flash contents with the image.
"""
import pathlib
import struct
import sys

IMAGE_SIZE = 424_304
STACK_POINTER = 0x20020000
RESET_HANDLER = 0x080009F1
VERSION_TAG = b"ZQ-4 firmware 1.3.5\0"


def xorshift32(state):
    while True:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        yield state


def build_image():
    words = xorshift32(0x1355A2C4)
    body = bytearray()
    while len(body) < IMAGE_SIZE:
        body += struct.pack("<I", next(words))
    image = bytearray(body[:IMAGE_SIZE])
    image[0:8] = struct.pack("<II", STACK_POINTER, RESET_HANDLER)
    # The remaining vector table entries point into the first flash sector, as linked code does.
    for index in range(2, 98):
        struct.pack_into("<I", image, index * 4, 0x08000400 + (index * 0x10) | 1)
    image[0x188:0x188 + len(VERSION_TAG)] = VERSION_TAG
    return bytes(image)


def main():
    target = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("firmware.bin")
    target.write_bytes(build_image())


if __name__ == "__main__":
    main()
