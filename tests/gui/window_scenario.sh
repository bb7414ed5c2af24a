#!/usr/bin/env bash
# One row of the window table (window_scenarios.cmake): the real updater against emulated ZQ-4
# bootloaders in a real X server (run inside tests/support/with-x.sh), driven and read as a user
# would, by what the window shows. The first line of the output says what the row checks.
#   window_scenario.sh EMULATOR UPDATER X_WINDOW_TOOL FLASH_SHAPE IMAGE SCREENSHOT_DIR ROW_OPTIONS...
#
#   --wm | --no-wm            under a window manager (the default) or on a bare X server
#   --scale N                 the display scales windows by N (tests/support/with-x.sh --scale,
#                             which the row runs in): the window is N times 400 x 200 device
#                             pixels, the bar animates while it looks for a ZQ-4, the heading
#                             reads back, and with a ZQ-4 detected the layout keeps its proportions
#   --when TEXT               what happens in this row, in words
#   --emulator "OPTIONS"      further dfuse-emulator options (faults, timing, start state)
#   --at-start                the bootloader is on the bus before the program starts; otherwise
#                             it is plugged in once the window reads "Looking for ZQ-4"
#   --does WHAT               update           press Update, read the final box, press OK
#                             close            close the window at the moment --close-in names
#                             plugging         plug, unplug and plug again, following the status line
#                             two-bootloaders  a second bootloader comes and goes, then an update
#   --close-in WHEN           looking, detected, tidying, box, or a pattern the status line
#                             matches after Update was pressed
#   --close-within SECONDS    the program ends within this time of the close (3)
#   --when-held               and once the bootloader holds a request it never answers (the
#                             harness's --held: a timeout fault in --emulator)
#   --reopen                  once the program has ended, dfu-util opens and claims the bootloader:
#                             the program left nothing behind that holds it
#   --keys FOCUS PRESS OK     with update: the keyboard alone, no clicks: FOCUS (Tab, shift+Tab)
#                             takes the focus to Update, which must show its focus mark, PRESS
#                             (space, Return) presses it, OK (Return, space, Escape) closes the box
#   --box TITLE               the final box's title; it always reads "Press OK to exit" too
#   --text FRAGMENT           the box reads this (repeatable)
#   --box-within SECONDS      the box comes within this time of the press (30)
#   --box-not-before SECONDS  and not before it
#   --last-phase TEXT         the status line reads this when the box comes
#   --every-phase             and went through every phase up to it, in order
#   --flash SHAPE|sound       what flash-shape says of the flash afterwards; sound: any shape
#                             the updater may leave on purpose
#   --log TEXT                the update log of the run has a line that holds TEXT (repeatable)
#   --screenshots WHAT...     pictures for the README into SCREENSHOT_DIR: looking, detected,
#                             phases (one per phase, and programming-midway), box
#
# Every row also checks that the program reports no fault (sanitizer, leak, JUCE assertion,
# crash) and that the phases the status line shows come in their order.
set -euo pipefail

emulator=$1 updater=$2 tool=$3 flash_shape=$4 image=$5 screenshots=$6
shift 6

wm=--wm scale=1 when="" emulator_options="" at_start=0 does="" close_in="" close_within=3 reopen=0 when_held=0
keys=() box_title="" texts=() logged=() box_within=30 box_not_before=0 last_phase="" every_phase=0 flash="" pictures=()

while [ $# -gt 0 ]; do
    case "$1" in
        --wm|--no-wm)     wm=$1; shift ;;
        --scale)          scale=$2; shift 2 ;;
        --when)           when=$2; shift 2 ;;
        --emulator)       emulator_options=$2; shift 2 ;;
        --at-start)       at_start=1; shift ;;
        --does)           does=$2; shift 2 ;;
        --close-in)       close_in=$2; shift 2 ;;
        --close-within)   close_within=$2; shift 2 ;;
        --reopen)         reopen=1; shift ;;
        --when-held)      when_held=1; shift ;;
        --keys)           keys=("$2" "$3" "$4"); shift 4 ;;
        --box)            box_title=$2; shift 2 ;;
        --text)           texts+=("$2"); shift 2 ;;
        --log)            logged+=("$2"); shift 2 ;;
        --box-within)     box_within=$2; shift 2 ;;
        --box-not-before) box_not_before=$2; shift 2 ;;
        --last-phase)     last_phase=$2; shift 2 ;;
        --every-phase)    every_phase=1; shift ;;
        --flash)          flash=$2; shift 2 ;;
        --screenshots)    shift; while [ $# -gt 0 ] && [[ "$1" != --* ]]; do pictures+=("$1"); shift; done ;;
        *) echo "window_scenario.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

mode="window ${wm#--}"   # in failure messages
case "$does" in
    update|two-bootloaders) [ -n "$box_title" ] && [ -n "$last_phase" ] || { echo "window_scenario.sh: --does $does needs --box and --last-phase" >&2; exit 2; } ;;
    close) [ -n "$close_in" ] || { echo "window_scenario.sh: --does close needs --close-in" >&2; exit 2; } ;;
esac

work=$(mktemp -d)
pid=""
atoms_pid=""

here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/x-session.sh"
source "$here/../support/window-ocr.sh"
title=$window_title

# A failed row leaves no program behind; the harness passes TERM on to the updater.
cleanup() {
    local rc=$?
    [ "$rc" = 0 ] || sed 's/^/  program: /' "$work/out.txt" 2>/dev/null | tail -n 20 >&2
    stop_watching
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for ((look = 0; look < 40; look++)); do kill -0 "$pid" 2>/dev/null || break; nap 0.05; done
        kill -9 "$pid" 2>/dev/null || true
    fi
    [ -z "$atoms_pid" ] || kill "$atoms_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

wants_picture() {
    local want
    for want in "${pictures[@]}"; do [ "$want" = "$1" ] && return 0; done
    return 1
}

save_picture() {
    mkdir -p "$screenshots"
    convert "$1" "$screenshots/$2.png"
}

#==============================================================================================
# What the row checks, in words, as the first line of its output.
describe() {
    local checks="" text moment
    case "$does" in
        update|two-bootloaders)
            [ "$does" = update ] || checks="a second bootloader plugged in: the status line reads 'Multiple ZQ-4s detected.', Update is disabled and pressing it starts nothing; the second unplugged: 'ZQ-4 detected', Update enabled; then "
            if [ "${#keys[@]}" = 0 ]; then checks+="Update pressed"
            else checks+="with the keyboard alone: ${keys[0]} shows the focus mark on Update, ${keys[1]} presses it"
            fi
            checks+=": the status line reaches '$last_phase'"
            [ "$every_phase" = 0 ] || checks+=" through every phase in order"
            checks+="; '$box_title' comes"
            [ "$box_not_before" = 0 ] || checks+=" after $box_not_before s at the earliest and"
            checks+=" within $box_within s, reading"
            for text in "${texts[@]}"; do checks+=" '$text'"; done
            checks+=" '$(shown "$text_closingLine")'; ${keys[2]:-OK} ends the program with exit code 0"
            ;;
        close)
            case "$close_in" in
                looking)  moment="while it looks for a ZQ-4" ;;
                detected) moment="with a ZQ-4 detected" ;;
                tidying)  moment="while it tidies up" ;;
                box)      moment="with the final box up, instead of OK" ;;
                *)        moment="once the status line reads '${close_in#^}'" ;;
            esac
            [ "$when_held" = 0 ] || moment+=", while the bootloader holds a request it never answers"
            checks="the window closed $moment: it goes at once, the program ends with exit code 0 within $close_within s"
            [ "$reopen" = 0 ] || checks+=", and dfu-util then opens and claims the bootloader" ;;
        plugging)
            checks="the status line and Update follow a bootloader plugged in, pulled out and plugged in again; the window closed: exit code 0 within $close_within s" ;;
    esac
    case "$flash" in
        "")    ;;
        sound) checks+="; the flash only as an update leaves it on purpose" ;;
        *)     checks+="; $flash" ;;
    esac
    [ "$does" != two-bootloaders ] || checks+=", the second bootloader's flash untouched"
    for text in "${logged[@]}"; do checks+="; the update log holds '$text'"; done
    [ "$wm" = --wm ] || checks+="; no window manager"
    [ "$scale" = 1 ] || checks+="; the display scaled by $scale: the window $(px 400) x $(px 200) device pixels, the bar animated while looking, the heading read back, the button, bar and status line in proportion"
    echo "checks: ${when:+$when: }$checks; no fault reported"
}

describe

#==============================================================================================
# The program and its bootloaders. The flash holds 0x5A before every update, so that every
# erase shows.
head -c 1048576 /dev/zero | tr '\0' '\132' >"$work/before.bin"
mkfifo "$work/control"
export XDG_STATE_HOME="$work/state"   # the update log of the row, not of whoever runs it

start_program() {
    local options=()
    read -ra options <<<"$emulator_options"
    [ "$at_start" = 1 ] || options+=(--devices 0)
    [ "$when_held" = 0 ] || options+=(--held "$work/held")
    local command=("$updater")
    # With --reopen the harness runs a second program on the same bus once the updater has ended,
    # which marks the moment it ended.
    [ "$reopen" = 0 ] || command=(sh -c '"$1"; rc=$?; : >"$2/updater-ended"
        dfu-util -a 0 -s 0x08000000:16 -U "$2/reopened.bin" >"$2/reopen.txt" 2>&1; exit $rc' sh "$updater" "$work")
    "$emulator" --control "$work/control" --flash-in "$work/before.bin" --flash-dump "$work/flash.bin" \
                "${options[@]}" -- "${command[@]}" >"$work/out.txt" 2>&1 &
    pid=$!
}

# bootloaders plug|unplug [N]: tells the harness, which reads the pipe while the program runs.
bootloaders() {
    timeout 5 sh -c 'echo "$1" >"$2"' sh "$*" "$work/control" || fail "the emulator took no '$*'"
}

# On a bare X server nobody has made the window-manager protocol atoms, without which the
# program cannot recognise a close request (see tests/support/x_window_tool.c).
if [ "$wm" = --no-wm ]; then
    hold_atoms "$tool"
fi

# until_detected: the window reads "Looking for ZQ-4", the bootloader is plugged in (unless it
# was there from the start), and the window reads "ZQ-4 detected" with Update enabled.
until_detected() {
    if [ "$at_start" = 0 ]; then
        wait_for_status "$(exactly "$text_looking")" 15
        expect_update_enabled no "with no bootloader on the bus"
        # The bar shows "0%" until its first timer tick: the picture shows it animated.
        if wants_picture looking || [ "$scale" != 1 ]; then
            wait_for_bar_change 5
            ! wants_picture looking || save_picture "$frame" looking
        fi
        bootloaders plug
    fi
    wait_for_status "$(exactly "$text_detected")" 15
    expect_update_enabled yes "with a ZQ-4 detected"
    ! wants_picture detected || save_picture "$frame" detected
    [ "$scale" = 1 ] || expect_scaled_panel "$frame"
}

# expect_scaled_panel PICTURE: at the display's scale the heading reads back and the layout
# keeps its proportions.
expect_scaled_panel() {
    read_text "$1" "$(crop 400 30 0 60)"
    [ "$line" = "$(shown "$text_heading")" ] || fail "the heading reads '$line' (picture kept in $(keep_picture "$1"))"
    expect_layout "$1"
}

no_fault_reported() {
    if grep -E "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|Leaked objects|JUCE Assertion|Segmentation fault|Aborted" \
            "$work/out.txt" >&2; then
        fail "the program reported a fault"
    fi
}

# check_flash DUMP EXPECTED: the harness writes the dumps once the program has ended.
check_flash() {
    local dump=$1 expected=$2 shape
    shape=$("$flash_shape" "$dump" "$work/before.bin" "$image") || fail "${shape:-no flash dump $dump}"
    [ "$expected" = sound ] || [ "$shape" = "$expected" ] || fail "$shape, not $expected"
    echo "$(basename "$dump"): $shape"
}

# The first picture of every phase, and one halfway through the bar's moves while programming.
save_phase_pictures() {
    local picture saved=" "
    for picture in "${status_frames[@]}"; do
        frame_text "$picture" "$status_crop"
        local phase_line name
        for phase_line in "${update_phase_lines[@]}"; do
            [ "$line" = "$phase_line" ] || continue
            name=${line%% *}
            name=${name,,}
            [[ "$saved" == *" $name "* ]] || { save_picture "$picture" "$name"; saved+="$name "; }
        done
    done
    [ "${#bar_frames[@]}" = 0 ] || save_picture "${bar_frames[$(( ${#bar_frames[@]} / 2 ))]}" programming-midway
}

# update: presses Update, follows the status line to the final box, reads the box, presses OK
# and checks the end.
update() {
    local start took text now shown
    now_us; start=$now
    if [ "${#keys[@]}" = 0 ]; then press_update "$window"; else key_update "$window" "${keys[0]}" "${keys[1]}"; fi
    wait_for_box "$box_within"
    now_us; took=$(( (now - start) / 100000 ))
    took="$(( took / 10 )).$(( took % 10 ))"
    [ "${took%.*}" -ge "$box_not_before" ] || fail "the box came after $took s, before the $box_not_before s bound"

    shown=$(xprop -id "$box" WM_NAME | sed 's/.*= "\(.*\)"/\1/')
    [ "$shown" = "$box_title" ] || fail "the final box is titled '$shown', not '$box_title' (it reads: $(box_text "$box"))"
    text=$(wait_for_box_text "$box" 10 "${texts[@]}" "$(shown "$text_closingLine")")
    if [ "$does" = two-bootloaders ] && [[ "$text" == *Multiple* || "$text" == *"Only one"* ]]; then
        fail "the box speaks of several bootloaders: $text"
    fi
    ! wants_picture box || save_picture "$work/box.png" "$(tr '[:upper:] ' '[:lower:]-' <<<"$box_title")"

    # The box stands over the status line; moved aside, it shows what the line read at the end.
    move_aside "$box"
    wait_for_status "$(exactly "$last_phase")" 10
    check_phases "$(status_lines)" "$last_phase" "$every_phase"
    ! wants_picture phases || save_phase_pictures

    if [ "${#keys[@]}" = 0 ]; then press_ok "$box"; else key_ok "$box" "${keys[2]}"; fi
    expect_clean_exit_within 5
    echo "'$box_title' after $took s; it reads: $text"
}

#==============================================================================================
start_program
window=$(find_window "^$title\$")
[ "$scale" = 1 ] || expect_client_area "$window"
watched=()
! wants_picture phases && ! wants_picture looking && [ "$scale" = 1 ] || watched+=(bar)
[ "${#keys[@]}" = 0 ] || watched+=(ring)
watch_window "$window" "${watched[@]}"

case "$does" in
    update)
        until_detected
        update
        ;;

    two-bootloaders)
        until_detected
        bootloaders plug
        wait_for_status "$(exactly "$text_multipleDevices")" 15
        expect_update_enabled no "with two bootloaders on the bus"

        # Pressed anyway, it must start nothing: no "Please wait", no box, the line stays.
        click_in "$window" 200 177
        xdotool mousemove 0 0
        now_us; end=$(( now + 2000000 ))
        multiple_line=$(shown "$text_multipleDevices")
        while seconds_left "$end"; do
            rc=0; next_change "$left" || rc=$?
            [ "$rc" != 2 ] || fail "the window went after Update was pressed with two bootloaders on the bus"
            button_now
            [ "$line" != "$text_pleaseWait" ] || fail "Update pressed with two bootloaders on the bus started an update"
            status_now
            [ "$line" = "$multiple_line" ] || fail "Update pressed with two bootloaders on the bus: the status line reads '$line'"
        done
        ! visible_window "$final_box_titles" >/dev/null || fail "Update pressed with two bootloaders on the bus brought up a box"

        bootloaders unplug 2
        wait_for_status "$(exactly "$text_detected")" 15
        expect_update_enabled yes "once the second bootloader has gone"
        button_now
        [ "$line" = Update ] || fail "the button reads '$line' once the second bootloader has gone"
        update
        check_flash "$work/flash.bin.2" "flash untouched"
        ;;

    plugging)
        until_detected
        bootloaders unplug
        wait_for_status "$(exactly "$text_looking")" 15
        expect_update_enabled no "once the bootloader has gone"
        bootloaders plug
        wait_for_status "$(exactly "$text_detected")" 15
        expect_update_enabled yes "with a ZQ-4 detected again"
        close_window "$window"
        expect_gone_within 1 "$window"
        expect_clean_exit_within "$close_within"
        ;;

    close)
        case "$close_in" in
            looking)  wait_for_status "$(beginning "$text_looking")" 15 ;;
            detected) until_detected ;;
            tidying)
                until_detected
                press_update "$window"
                wait_for_status "$(beginning "$text_programming")" 30
                wait_for_status_change 30
                ;;
            box)
                until_detected
                press_update "$window"
                wait_for_box "$box_within"
                wait_for_box_text "$box" 10 "$(shown "$text_closingLine")" >/dev/null
                ;;
            *)
                until_detected
                press_update "$window"
                wait_for_status "$close_in" 30
                ;;
        esac

        if [ "$when_held" = 1 ]; then
            now_us; end=$(( now + 30 * 1000000 ))
            while [ ! -e "$work/held" ] && [ "$now" -lt "$end" ]; do nap 0.02; now_us; done
            [ -e "$work/held" ] || fail "the bootloader held no request unanswered within 30 s"
        fi

        now_us; start=$now
        close_window "$window"
        expect_gone_within 1 "$window"

        if [ "$reopen" = 1 ]; then
            end=$(( start + close_within * 1000000 ))
            while [ ! -e "$work/updater-ended" ] && [ "$now" -lt "$end" ]; do nap 0.02; now_us; done
            [ -e "$work/updater-ended" ] || fail "the program did not end within $close_within s"
            now_us; took=$(( (now - start) / 100000 ))
            expect_clean_exit_within 30
            # dfu-util asks for the status once it holds the interface; what the bootloader
            # answers then is another matter.
            grep -q '^Determining device status' "$work/reopen.txt" && ! grep -qi 'cannot claim' "$work/reopen.txt" \
                || fail "dfu-util could not claim the bootloader after the program ended: $(cat "$work/reopen.txt")"
            echo "window gone at once; the program ended $(( took / 10 )).$(( took % 10 )) s after the close, exit code 0; dfu-util then claimed the bootloader"
        else
            expect_clean_exit_within "$close_within"
            now_us; took=$(( (now - start) / 100000 ))
            echo "window gone at once; exit code 0, $(( took / 10 )).$(( took % 10 )) s after the close"
        fi

        if [ "$close_in" = tidying ]; then
            status_now
            [[ "$line" =~ $(beginning "$text_tidyingUp") ]] || fail "the close came after tidying up: the status line read '$line'"
        fi
        ;;

    *) fail "no such journey: '$does'" ;;
esac

no_fault_reported
[ -z "$flash" ] || check_flash "$work/flash.bin" "$flash"
for text in "${logged[@]}"; do
    grep -qF -- "$text" "$XDG_STATE_HOME/zq4-updater/updates.log" 2>/dev/null \
        || fail "the update log holds no '$text': $(cat "$XDG_STATE_HOME/zq4-updater/updates.log" 2>&1 | head -n 5)"
done
echo "PASS"
