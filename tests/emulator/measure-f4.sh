#!/usr/bin/env bash
# Measures the emulated bootloader; prints figures, asserts nothing about time.
#  1. dfu-util downloads the firmware image under the f4 timing profile: the elapsed time
#     should come close to what the profile implies (its poll timeouts plus the time the
#     device held requests while erasing and programming).
#  2. A status request that is never answered is held for dfu-util's whole 5 s timeout:
#     the CPU time dfu-util and the emulator use meanwhile shows whether anything spins.
#
# usage: measure-f4.sh EMULATOR IMAGE
set -euo pipefail

emulator=$1
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== download of $(stat -c %s "$image") bytes with --timing f4 (about a minute)"
"$emulator" --timing f4 --stats --flash-dump "$work/flash.bin" -- \
    dfu-util -a 0 -s 0x08000000 -D "$image" >"$work/download.out" 2>&1 || { cat "$work/download.out"; exit 1; }
grep '^dfuse-emulator:' "$work/download.out"
cmp -n "$(stat -c %s "$image")" "$work/flash.bin" "$image" && echo "flash holds the image"

echo "== one status request held for dfu-util's 5 s timeout"
"$emulator" --stats --fault 'getstatus#1:timeout' -- \
    dfu-util -a 0 -s 0x08000000:2048 -U "$work/upload.bin" >"$work/held.out" 2>&1 || true
grep '^dfuse-emulator:' "$work/held.out"
