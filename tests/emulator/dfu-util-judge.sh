#!/usr/bin/env bash
# dfu-util, an independent DfuSe host, judges the emulated bootloader: what it lists,
# downloads, uploads and reports must be what a real STM32 system-memory bootloader gives.
#
# usage: dfu-util-judge.sh EMULATOR IMAGE CASE
set -euo pipefail

emulator=$1
image=$2
case=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size=$(stat -c %s "$image")
flashSize=$((1024 * 1024))

source "$(dirname "$0")/../support/fail.sh"

# Runs dfu-util on the emulated bus; its output goes to $work/out.
judge()
{
    local status=0
    "$emulator" "$@" >"$work/out" 2>&1 || status=$?
    cat "$work/out"
    return $status
}

expectFlashHoldsImage()
{
    [ "$(stat -c %s "$1")" -eq "$flashSize" ] || fail "flash dump is $(stat -c %s "$1") bytes"
    cmp -n "$size" "$1" "$image" || fail "flash differs from the image"
    tail -c +$((size + 1)) "$1" | cmp -s - <(head -c $((flashSize - size)) /dev/zero | tr '\0' '\377') \
        || fail "flash behind the image is not erased"
}

case $case in
    list)
        judge -- dfu-util -l
        [ "$(grep -c 'Found DFU: \[0483:df11\]' "$work/out")" -eq 4 ] || fail "expected four alternate settings"
        grep -q 'alt=0, name="@Internal Flash  /0x08000000/04\*016Kg,01\*064Kg,07\*128Kg"' "$work/out" \
            || fail "alternate setting 0 does not show the F4 flash layout"
        grep -q 'alt=1, name="@Option Bytes  /0x1FFFC000/01\*016 g"' "$work/out" || fail "no option bytes"
        ;;

    download)
        judge --flash-dump "$work/flash.bin" -- dfu-util -a 0 -s 0x08000000 -D "$image" || fail "dfu-util failed"
        grep -q 'File downloaded successfully' "$work/out" || fail "dfu-util did not report success"
        expectFlashHoldsImage "$work/flash.bin"
        ;;

    upload)
        judge --flash-in "$image" -- dfu-util -a 0 -s "0x08000000:$size" -U "$work/upload.bin" || fail "dfu-util failed"
        cmp "$work/upload.bin" "$image" || fail "uploaded bytes differ from the flash"
        ;;

    leave)
        judge --log "$work/log" --flash-dump "$work/flash.bin" -- dfu-util -a 0 -s 0x08000000:leave -D "$image" \
            || fail "dfu-util failed"
        tail -n 2 "$work/log" | head -n 1 | grep -q ' 21 01 .* 0 answered DNLOAD state=dfuMANIFEST-SYNC' \
            || fail "the download did not end with a zero-length DNLOAD"
        tail -n 1 "$work/log" | grep -q ' a1 03 .* answered GETSTATUS state=dfuMANIFEST ' \
            || fail "the bootloader did not report dfuMANIFEST"
        expectFlashHoldsImage "$work/flash.bin"
        ;;

    transfer-size)
        # dfu-util reads wTransferSize from the functional descriptor and sends blocks of that size;
        # a device that would cut longer blocks short still receives the whole image.
        judge --transfer-size 1024 --overlong-block truncate --log "$work/log" --flash-dump "$work/flash.bin" \
            -- dfu-util -a 0 -s 0x08000000 -D "$image" || fail "dfu-util failed"
        expectFlashHoldsImage "$work/flash.bin"
        [ "$(grep -c ' 21 01 0002 0000 1024 answered DNLOAD' "$work/log")" -gt 0 ] || fail "no data block of 1024 bytes"
        ! grep -E ' 21 01 [0-9a-f]{4} 0000 (10[3-9][0-9]|1[1-9][0-9]{2}|[2-9][0-9]{3}) ' "$work/log" \
            || fail "a block longer than wTransferSize was sent"
        ;;

    write-error)
        if judge --fault 'dnload=2#10:fail=errPROG' -- dfu-util -a 0 -s 0x08000000 -D "$image"; then
            fail "dfu-util reported success despite the write error"
        fi
        grep -q 'dfuERROR, status(6)' "$work/out" || fail "dfu-util did not report the bootloader's errPROG"
        ;;

    unplugged)
        if judge --unplug-after-request 40 -- dfu-util -a 0 -s 0x08000000 -D "$image"; then
            fail "dfu-util reported success from a device that went away"
        fi
        ;;

    plug-after)
        # Listed once before the plug, then listed again until the device shows (for at most 10 s).
        judge --plug-after 1000 -- sh -c 'dfu-util -l | grep -c "Found DFU"; end=$(($(date +%s) + 10))
            while n=$(dfu-util -l | grep -c "Found DFU"); [ "$n" = 0 ] && [ "$(date +%s)" -lt "$end" ]; do :; done
            echo "$n"' || true
        [ "$(grep -x '[0-9]*' "$work/out" | tr '\n' ' ')" = "0 4 " ] || fail "expected nothing, then the device"
        ;;

    two-devices)
        judge --devices 2 -- dfu-util -l
        [ "$(grep -c 'Found DFU: \[0483:df11\]' "$work/out")" -eq 8 ] || fail "expected two devices of four alternate settings"
        [ "$(grep -o 'serial="[^"]*"' "$work/out" | sort -u | wc -l)" -eq 2 ] || fail "the two devices share a serial number"
        ;;

    exit-code)
        status=0
        "$emulator" -- sh -c 'exit 7' || status=$?
        [ "$status" -eq 7 ] || fail "exit code $status instead of 7"
        ;;

    *)
        fail "unknown case $case"
        ;;
esac

echo "PASS: $case"
