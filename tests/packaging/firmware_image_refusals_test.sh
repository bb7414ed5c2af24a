#!/usr/bin/env bash
# No release and no build carries the wrong firmware image by mistake:
#   firmware_image_refusals_test.sh SOURCE_DIR
# scripts/release.sh refuses, before it builds or installs anything, to make a release without
# an image, from the stand-in unless asked for a demo, or from an image that is not there, and
# says how to go on; configuring with an image one byte short or long stops with an error that
# names both sizes, and one of the right size whose vector table would not start at the image's
# base stops with an error that names what is wrong.
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mode="firmware image"
source "$(dirname "$0")/../support/fail.sh"
unset ZQ4_FIRMWARE_IMAGE

stand_in=$source_dir/resources/firmware.bin
size=$(stat -c %s "$stand_in")

# refused EXPECTED_TEXT OPTIONS...: release.sh ends with an error that says EXPECTED_TEXT and
# makes nothing.
refused() {
    local expected=$1 rc=0
    shift
    ZQ4_RELEASE_DIR=$work/release bash "$source_dir/scripts/release.sh" "$@" >"$work/out.txt" 2>&1 || rc=$?
    [ "$rc" != 0 ] || fail "release.sh $* made a release: $(tail -n 3 "$work/out.txt")"
    grep -qF -- "$expected" "$work/out.txt" || fail "release.sh $*: no '$expected' in: $(cat "$work/out.txt")"
    [ ! -e "$work/release" ] || fail "release.sh $* was refused, yet made $work/release"
    echo "refused: release.sh $*"
}

refused "Give the real image: release.sh --firmware IMAGE (or ZQ4_FIRMWARE_IMAGE=IMAGE); or make a demo release from the stand-in: release.sh --demo"
cp "$stand_in" "$work/copy-of-the-stand-in.bin"
refused "is the stand-in image of the tests, not ZQ-4 firmware" --firmware "$work/copy-of-the-stand-in.bin"
refused "does not exist" --firmware "$work/no-such-image.bin"
refused "takes no other image" --demo --firmware "$work/copy-of-the-stand-in.bin"
refused "unknown option" --sign

# A configure given an image of the wrong size stops before anything is built.
head -c $(( size - 1 )) "$stand_in" >"$work/short.bin"
{ cat "$stand_in"; printf '\0'; } >"$work/long.bin"
for image in short long; do
    rc=0
    cmake -S "$source_dir" -B "$work/configure-$image" -DZQ4_FIRMWARE_IMAGE="$work/$image.bin" >"$work/out.txt" 2>&1 || rc=$?
    [ "$rc" != 0 ] || fail "a configure with the $image image passed"
    given=$(stat -c %s "$work/$image.bin")
    tr -s ' \n' ' ' <"$work/out.txt" | grep -q "$image.bin (ZQ4_FIRMWARE_IMAGE) is $given bytes; ZQ-4 firmware [0-9.]* is $size bytes" \
        || fail "the configure with the $image image does not name both sizes: $(cat "$work/out.txt")"
    [ ! -e "$work/configure-$image/Makefile" ] && [ ! -e "$work/configure-$image/build.ninja" ] \
        || fail "the configure with the $image image went on to generate a build"
    echo "refused: a configure with an image of $given bytes"
done

# An image of the right size that is not a program linked for 0x08000000: its first two words, the
# initial stack pointer and the reset handler, say where it runs.
# vectors NAME STACK_POINTER RESET_HANDLER: the stand-in with these two words, as $work/NAME.bin.
vectors() {
    python3 - "$stand_in" "$work/$1.bin" "$2" "$3" <<'PYTHON'
import struct, sys
image = bytearray(open(sys.argv[1], "rb").read())
image[0:8] = struct.pack("<II", int(sys.argv[3], 0), int(sys.argv[4], 0))
open(sys.argv[2], "wb").write(image)
PYTHON
}
last=$(printf '0x%08X' $(( 0x08000000 + size - 1 )))
while IFS='|' read -r name stack reset expected; do
    vectors "$name" "$stack" "$reset"
    rc=0
    cmake -S "$source_dir" -B "$work/configure-$name" -DZQ4_FIRMWARE_IMAGE="$work/$name.bin" >"$work/out.txt" 2>&1 || rc=$?
    [ "$rc" != 0 ] || fail "a configure with the image $name passed"
    tr -s ' \n' ' ' <"$work/out.txt" | grep -qF "$name.bin (ZQ4_FIRMWARE_IMAGE) is not a program linked to run from 0x08000000: $expected" \
        || fail "the configure with the image $name does not say: $expected; it said: $(cat "$work/out.txt")"
    [ ! -e "$work/configure-$name/build.ninja" ] && [ ! -e "$work/configure-$name/Makefile" ] \
        || fail "the configure with the image $name went on to generate a build"
    echo "refused: $name: $expected"
done <<ROWS
stack-in-ccm|0x10010000|0x080009F1|its first word, the initial stack pointer 0x10010000, does not lie in SRAM (0x20000000 to 0x2FFFFFFF)
stack-above-sram|0x30000000|0x080009F1|its first word, the initial stack pointer 0x30000000, does not lie in SRAM (0x20000000 to 0x2FFFFFFF)
erased-vectors|0xFFFFFFFF|0xFFFFFFFF|its first word, the initial stack pointer 0xFFFFFFFF, does not lie in SRAM
no-thumb-bit|0x20020000|0x080009F0|its reset handler 0x080009F0 does not have the Thumb bit (bit 0) set
just-past-the-end|0x20020000|$(printf '0x%08X' $(( 0x08000000 + size + 1 )))|its reset handler $(printf '0x%08X' $(( 0x08000000 + size + 1 ))) does not lie inside the image placed at 0x08000000 (0x08000000 to $last)
below-the-base|0x20020000|0x07FFFFF1|its reset handler 0x07FFFFF1 does not lie inside the image placed at 0x08000000
ROWS
echo "PASS"
