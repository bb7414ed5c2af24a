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

fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

window_field() {
    xwininfo -id "$1" | sed -n "s/^ *$2: *\(-\?[0-9]*\).*/\1/p"
}

# Prints the id of the viewable window whose title matches the pattern $1.
find_window() {
    for _ in $(seq 1 300); do
        for id in $(xdotool search --name "$1" 2>/dev/null); do
            if xwininfo -id "$id" 2>/dev/null | grep -q "Map State: IsViewable"; then
                echo "$id"
                return 0
            fi
        done
        kill -0 "$pid" 2>/dev/null || fail "the program ended while waiting for a window '$1'"
        sleep 0.1
    done
    fail "no window '$1'"
}

click_in() {
    xdotool mousemove $(( $(window_field "$1" "Absolute upper-left X") + $2 )) \
                      $(( $(window_field "$1" "Absolute upper-left Y") + $3 )) click 1
}

run_update() {
    local expected_box=$1
    shift

    "$emulator" --plug-after 300 --timing instant "$@" -- "$updater" >"$work/out.txt" 2>&1 &
    pid=$!

    local window box
    window=$(find_window "^$title\$")
    sleep 1.2   # the device is plugged in after 300 ms and found by the next scan
    click_in "$window" 200 177

    box=$(find_window "^Update (Complete|Failed)\$")
    local shown
    shown=$(xprop -id "$box" WM_NAME | sed 's/.*= "\(.*\)"/\1/')
    [ "$shown" = "$expected_box" ] || fail "the final box reads '$shown', not '$expected_box'"

    # OK: the box's one button, centred, its bottom edge at 95 % of the box's height.
    click_in "$box" $(( $(window_field "$box" Width) / 2 )) $(( $(window_field "$box" Height) * 95 / 100 - 10 ))

    local rc=0
    for _ in $(seq 1 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null && fail "the updater did not end within 5 s of OK"
    wait "$pid" || rc=$?
    pid=""
    [ "$rc" = 0 ] || { cat "$work/out.txt" >&2; fail "the updater ended with exit code $rc"; }
}

run_update "Update Complete"
run_update "Update Failed" --fault 'dnload=2#10:fail=errPROG'

echo "PASS ($mode): a clean and a failed update against the emulated ZQ-4, each ended with OK"
