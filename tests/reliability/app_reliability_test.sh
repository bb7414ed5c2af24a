#!/usr/bin/env bash
# Failures as the user meets them: the real updater against an emulated ZQ-4 in a real X server
# with a window manager (run inside tests/support/with-x.sh --wm).
#   app_reliability_test.sh close|failures|bounds EMULATOR UPDATER X_WINDOW_TOOL FIRMWARE_IMAGE RESULTS_FILE
#
#   close     the window closed in every phase: it goes at once, the program ends promptly
#             with exit code 0 and reports nothing, the flash holds only finished work
#   failures  failed updates end to end: the box's text read with OCR, OK ends the program
#             with exit code 0, the flash holds exactly what was done before the failure
#   bounds    the time limits in the product: a bootloader busy for ever (30 s), a request
#             never answered (10 s) while the window is closed
#
# Every case is a row of the reliability table, appended to RESULTS_FILE as
# area, case, expected, observed and pass or FAIL, separated by tabs. The script goes on after
# a failed case and fails at the end.
set -uo pipefail

scenario=$1 emulator=$2 updater=$3 tool=$4 image=$5 results=$6
mode=reliability-$scenario
title="ZQ-4 Firmware Updater"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=""
failed_cases=0

mkdir -p "$(dirname "$results")"
: >"$results"
trap 'rm -rf "$work"' EXIT

source "$here/../support/x-session.sh"

# The flash before every update: used everywhere, so that every erase shows.
head -c 1048576 /dev/zero | tr '\0' '\132' >"$work/before.bin"

#==============================================================================================
now() { date +%s.%N; }
seconds_since() { awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.1f", end - start }'; }

# stop_program: ends a program a failed case leaves behind. The harness passes TERM on.
stop_program() {
    [ -n "$pid" ] || return 0
    kill -TERM "$pid" 2>/dev/null
    for _ in $(seq 1 40); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null
}

start_updater() {
    "$emulator" --flash-in "$work/before.bin" --flash-dump "$work/flash.bin" "$@" \
                -- "$updater" >"$work/out.txt" 2>&1 &
    pid=$!
}

# no_reports: nothing in the program's output says it crashed, leaked or broke a rule.
no_reports() {
    if grep -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|Leaked objects|JUCE Assertion|Segmentation fault|Aborted" \
            "$work/out.txt" >&2; then
        fail "the program reported a fault"
    fi
}

flash_shape() {
    python3 "$here/flash_shape.py" "$work/flash.bin" "$work/before.bin" "$image"
}

# ocr_status PICTURE: the text of the status line (y 95 to 115 of the 400 x 200 panel).
ocr_status() {
    convert "$1" -crop 400x22+0+94 +repage -resize 400% -negate "$work/line.png"
    tesseract "$work/line.png" - --psm 7 2>/dev/null | tr -s ' ' | sed 's/^ *//; s/ *$//'
}

# ocr_window ID: the white text of a window on one line.
ocr_window() {
    import -window "$1" "$work/window.png"
    convert "$work/window.png" -colorspace Gray -threshold 50% -resize 300% -negate "$work/window-big.png"
    tesseract "$work/window-big.png" - 2>/dev/null | tr -s ' \n' '  '
}

# wait_for_status ID PATTERN SECONDS
wait_for_status() {
    local id=$1 pattern=$2 seconds=$3 seen="" end
    [ -n "$id" ] || fail "no window to read the status line of"
    end=$(( $(date +%s) + seconds ))
    while [ "$(date +%s)" -le "$end" ]; do
        import -window "$id" "$work/now.png" 2>/dev/null || true
        seen=$(ocr_status "$work/now.png")
        [[ "$seen" =~ $pattern ]] && return 0
        kill -0 "$pid" 2>/dev/null || fail "the program ended while the status line read '$seen'"
        sleep 0.1
    done
    local kept
    kept=$(mktemp --tmpdir "zq4-status-XXXXXX.png")
    cp "$work/now.png" "$kept" 2>/dev/null || true
    fail "the status line reads '$seen', not /$pattern/, after $seconds s (window at $(geometry "$id"); picture kept in $kept)"
}

# wait_for_status_change ID SECONDS: returns as soon as the status line differs from what it
# shows now; compares pixels, so it notices a change within a few tens of milliseconds.
wait_for_status_change() {
    local id=$1 seconds=$2 first now end
    import -window "$id" "$work/before-change.png"
    first=$(convert "$work/before-change.png" -crop 400x22+0+94 +repage rgba:- | md5sum)
    end=$(( $(date +%s) + seconds ))
    while [ "$(date +%s)" -le "$end" ]; do
        import -window "$id" "$work/changed.png" 2>/dev/null || continue
        now=$(convert "$work/changed.png" -crop 400x22+0+94 +repage rgba:- | md5sum)
        [ "$now" != "$first" ] && return 0
    done
    fail "the status line did not change within $seconds s"
}

# wait_for_box SECONDS: the id of the final box once it is up.
wait_for_box() {
    find_window '^Update (Complete|Failed)$' "$1"
}

box_title() {
    xprop -id "$1" WM_NAME | sed 's/.*= "\(.*\)"/\1/'
}

ready_and_press() {
    local window=$1
    wait_for_status "$window" '^ZQ-4 detected' 10
    press_update "$window"
}

# run_case AREA CASE EXPECTED FUNCTION [ARGS...]: the function prints what it observed on its
# last line and fails (exit status) when that is not what the row expects.
run_case() {
    local area=$1 name=$2 expected=$3 observed rc=0 result=pass
    shift 3
    echo "--- $area: $name" >&2
    observed=$("$@" 2>"$work/case.err") || rc=$?
    observed=$(tail -n1 <<<"$observed")

    if [ "$rc" != 0 ]; then
        result=FAIL
        failed_cases=$((failed_cases + 1))
        cat "$work/case.err" >&2
        sed 's/^/  program: /' "$work/out.txt" 2>/dev/null | tail -n 20 >&2
        [ -n "$observed" ] || observed=$(grep '^FAIL' "$work/case.err" | tail -n1)
    fi

    echo "$result: $observed" >&2
    printf '%s\t%s\t%s\t%s\t%s\n' "$area" "$name" "$expected" "$observed" "$result" >>"$results"
}

#==============================================================================================
# close_during WHEN BOUND WANT [EMULATOR OPTIONS...]
#   WHEN   looking, detected, a status line pattern after Update, tidying or box
#   BOUND  seconds within which the program must end after the close
#   WANT   any (the flash need only be sound) or image (it must hold the whole image)
close_during() {
    set -e   # a case runs in a subshell of its own; its first failure ends it
    local when=$1 bound=$2 want=$3 window start took flash
    shift 3
    trap stop_program EXIT
    start_updater "$@"
    window=$(find_window "^$title\$")

    case "$when" in
        looking)  wait_for_status "$window" '^Looking for ZQ-4' 10; sleep 0.5 ;;
        detected) wait_for_status "$window" '^ZQ-4 detected' 10 ;;
        tidying)
            ready_and_press "$window"
            wait_for_status "$window" '^Programming' 20
            wait_for_status_change "$window" 30
            ;;
        box)
            ready_and_press "$window"
            wait_for_box 30 >/dev/null
            sleep 0.3
            ;;
        *)  ready_and_press "$window"; wait_for_status "$window" "$when" 20 ;;
    esac

    start=$(now)
    "$tool" close-through-wm "$window"
    expect_gone_within 1 "$window"
    expect_clean_exit_within "$bound"
    took=$(seconds_since "$start")
    no_reports

    if [ "$when" = tidying ]; then
        [[ "$(ocr_status "$work/changed.png")" =~ ^Tidying ]] || fail "the close came after tidying up: $(ocr_status "$work/changed.png")"
    fi

    if [ "$when" = looking ]; then
        flash="flash untouched"   # no device was ever plugged in, so there is no dump
    else
        flash=$(flash_shape) || fail "$flash"
    fi

    if [ "$want" = image ] && [[ "$flash" != *"424304 bytes of the image written" ]]; then
        fail "the flash does not hold the image: $flash"
    fi

    echo "window gone at once; exit code 0, ${took} s after the close; no fault reported; $flash"
}

# failed_update TITLE FRAGMENT WANT_FLASH BOX_WITHIN [EMULATOR OPTIONS...]: the box comes up
# with this title within BOX_WITHIN seconds of the press, its text holds FRAGMENT, OK ends the
# program with exit code 0, and the flash is as WANT_FLASH says.
failed_update() {
    set -e
    local want_title=$1 fragment=$2 want_flash=$3 within=$4 window box start took text flash
    shift 4
    trap stop_program EXIT
    start_updater --plug-after 300 "$@"
    window=$(find_window "^$title\$")
    ready_and_press "$window"
    start=$(now)
    box=$(wait_for_box "$within")
    took=$(seconds_since "$start")

    [ "$(box_title "$box")" = "$want_title" ] || fail "the final box is titled '$(box_title "$box")'"
    awk -v took="$took" -v least="${box_not_before:-0}" 'BEGIN { exit !(took >= least) }' \
        || fail "the box came after $took s, before the ${box_not_before} s bound"
    sleep 0.3
    text=$(ocr_window "$box")
    [[ "$text" == *"$fragment"* ]] || fail "the box reads: $text"
    [[ "$text" == *"Press OK to exit"* ]] || fail "the box reads: $text"

    press_ok "$box"
    expect_clean_exit_within 5
    no_reports
    flash=$(flash_shape) || fail "$flash"
    [ "$flash" = "$want_flash" ] || fail "$flash, not $want_flash"

    echo "\"$want_title\" after ${took} s, reads \"$fragment\"; OK: exit code 0; no fault reported; $flash"
}

#==============================================================================================
closed="window closed"
prompt="window gone at once; exit code 0 within"

case "$scenario" in
    close)
        run_case "$closed" "while looking for a ZQ-4" "$prompt 3 s; flash untouched" \
            close_during looking 3 any --plug-after 3600000
        run_case "$closed" "with a ZQ-4 detected" "$prompt 3 s; flash untouched" \
            close_during detected 3 any --plug-after 300
        run_case "$closed" "initialising, the bootloader asking for a poll timeout of 16,777,215 ms" "$prompt 3 s; flash untouched" \
            close_during '^Initialising' 3 any --plug-after 300 --fault 'getstatus#1:poll=16777215'
        run_case "$closed" "erasing, F4 timing (status held up to 1 s per sector)" "$prompt 3 s; the sectors erased so far" \
            close_during '^Erasing' 3 any --plug-after 300 --timing f4
        run_case "$closed" "programming" "$prompt 3 s; the blocks written so far" \
            close_during '^Programming' 3 any --plug-after 300
        run_case "$closed" "tidying up" "$prompt 3 s; the whole image written" \
            close_during tidying 3 image --plug-after 300
        run_case "$closed" "with the final box up (instead of OK)" "$prompt 3 s; the whole image written" \
            close_during box 3 image --plug-after 300
        ;;

    failures)
        failed="failed update"
        run_case "$failed" "device cannot be opened (no driver)" \
            "\"Update Failed\" reads \"Cannot communicate with the ZQ-4\"; OK: exit code 0; flash untouched" \
            failed_update "Update Failed" "Cannot communicate with the ZQ-4" "flash untouched" 10 --fault 'open:refuse=EIO'
        run_case "$failed" "bootloader runs its application (appIDLE)" \
            "\"Update Failed\" reads \"Guru meditation 0x221.\"; OK: exit code 0; flash untouched" \
            failed_update "Update Failed" "Guru meditation 0x221." "flash untouched" 10 --start-state appIDLE
        run_case "$failed" "last sector not erased (errERASE)" \
            "\"Update Failed\" reads \"Guru meditation 0x300.\"; OK: exit code 0; 7 sectors erased" \
            failed_update "Update Failed" "Guru meditation 0x300." "flash: 7 sectors erased, nothing written" 10 \
                          --fault 'dnload=0#8:fail=errERASE'
        run_case "$failed" "block 100 not written (errPROG)" \
            "\"Update Failed\" reads \"Guru meditation 0x400.\"; OK: exit code 0; 99 blocks written" \
            failed_update "Update Failed" "Guru meditation 0x400." "flash: 8 sectors erased, 202752 bytes of the image written" 20 \
                          --fault 'dnload=2#100:fail=errPROG'
        # The emulated device leaves a moment after its answer; the status request after it
        # (the 216th: one in the return to dfuIDLE, two per sector and per command before it)
        # meets it gone, as it would on a real bus, however busy the machine is.
        run_case "$failed" "cable pulled after block 50 was sent" \
            "\"Update Failed\" reads \"Guru meditation 0x400.\"; OK: exit code 0; 49 blocks written" \
            failed_update "Update Failed" "Guru meditation 0x400." "flash: 8 sectors erased, 100352 bytes of the image written" 20 \
                          --fault 'dnload=2#50:unplug' --fault 'getstatus#216:error=ENODEV'
        run_case "$failed" "bootloader starts in dfuERROR: cleared, then updated" \
            "\"Update Complete\" reads \"successfully updated to version 1.3.5\"; OK: exit code 0; the whole image" \
            failed_update "Update Complete" "successfully updated to version 1.3.5" "flash: 8 sectors erased, 424304 bytes of the image written" 30 \
                          --start-state dfuERROR
        ;;

    bounds)
        box_not_before=30 run_case "time limits" "bootloader busy for ever after the first erase command (F4 timing)" \
            "\"Update Failed\" after 30 s, reads \"Guru meditation 0x301.\"; OK: exit code 0; 1 sector erased" \
            failed_update "Update Failed" "Guru meditation 0x301." "flash: 1 sector erased, nothing written" 45 \
                          --timing f4 --fault 'dnload=0#1:stuck'
        run_case "time limits" "status request never answered, window closed while it is held" \
            "$prompt the 10 s transfer timeout; flash untouched" \
            close_during '^Erasing' 11 any --plug-after 300 --fault 'getstatus#2:timeout'
        ;;

    *)
        echo "usage: $0 close|failures|bounds EMULATOR UPDATER X_WINDOW_TOOL FIRMWARE_IMAGE RESULTS_FILE" >&2
        exit 2
        ;;
esac

if [ "$failed_cases" != 0 ]; then
    echo "FAIL ($mode): $failed_cases case(s) did not end soundly" >&2
    exit 1
fi

echo "PASS ($mode): every case ended soundly"
