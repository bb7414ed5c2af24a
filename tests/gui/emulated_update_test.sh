#!/usr/bin/env bash
# The real updater against an emulated ZQ-4 in a real X server (run inside
# tests/support/with-x.sh): the device appears, the user presses Update, the final box comes
# up with the expected title, OK is pressed and the program ends with exit code 0. Once for a
# clean update, once with the bootloader refusing a block.
#   emulated_update_test.sh --wm|--no-wm DFUSE_EMULATOR UPDATER
set -euo pipefail

mode=$1 emulator=$2 updater=$3
title="ZQ-4 Firmware Updater"
work=$(mktemp -d)
pid=""

cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/../support/x-session.sh"

run_update() {
    local expected_box=$1
    shift

    "$emulator" --plug-after 300 --timing instant "$@" -- "$updater" >"$work/out.txt" 2>&1 &
    pid=$!

    local window box
    window=$(find_window "^$title\$")
    sleep 1.2   # the device is plugged in after 300 ms and found by the next scan
    press_update "$window"

    box=$(find_window "^Update (Complete|Failed)\$")
    local shown
    shown=$(xprop -id "$box" WM_NAME | sed 's/.*= "\(.*\)"/\1/')
    [ "$shown" = "$expected_box" ] || fail "the final box reads '$shown', not '$expected_box'"

    press_ok "$box"

    expect_clean_exit_within 5
}

run_update "Update Complete"
run_update "Update Failed" --fault 'dnload=2#10:fail=errPROG'

echo "PASS ($mode): a clean and a failed update against the emulated ZQ-4, each ended with OK"
