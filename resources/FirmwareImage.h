#pragma once

#include <cstdint>

/** What the build knows of the firmware image it embeds as BinaryData::firmware_bin
    (cmake/FirmwareImage.cmake), so that a record of an update can tell which image it wrote.
*/
namespace FirmwareImage
{
    /** The address the image is linked to run from, where its vector table must lie:
        the updater writes its first byte there. */
    extern const uint32_t base;

    /** The image's SHA-256: 64 lowercase hexadecimal digits. */
    extern const char* const sha256;

    /** True in a demo build, which carries the stand-in image rather than ZQ-4 firmware. */
    extern const bool demo;
}
