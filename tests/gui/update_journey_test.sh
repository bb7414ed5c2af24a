#!/usr/bin/env bash
# What a user sees, read off the real window with OCR: the updater against an emulated ZQ-4
# in a real X server with a window manager (run inside tests/support/with-x.sh --wm).
#   update_journey_test.sh DFUSE_EMULATOR UPDATER X_WINDOW_TOOL FIRMWARE_IMAGE SCREENSHOT_DIR
# 0. The status line follows the device as it is plugged in and pulled out.
# 1. A whole update: the status line follows every phase, the box reports
#    success, OK ends the program with exit code 0 and the flash holds the image.
# 2. The device pulled while erasing: "Update Failed" with the erase step's text.
# 3. The window closed while programming: it goes at once and the program ends promptly.
set -euo pipefail

emulator=$1 updater=$2 tool=$3 image=$4 screenshots=$5
mode=journey
title="ZQ-4 Firmware Updater"
work=$(mktemp -d)
pid=""
mkdir -p "$screenshots"

cleanup() {
    [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

source "$(dirname "$0")/../support/x-session.sh"

# ocr_status PICTURE: the text of the status line (y 95 to 115 of the 400 x 200 panel).
ocr_status() {
    convert "$1" -crop 400x22+0+94 +repage -resize 400% -negate "$work/line.png"
    tesseract "$work/line.png" - --psm 7 2>/dev/null | tr -s ' ' | sed 's/^ *//; s/ *$//'
}

# ocr_window ID: all the white text of a window (the box's icon is left out by the threshold).
ocr_window() {
    import -window "$1" "$work/window.png"
    convert "$work/window.png" -colorspace Gray -threshold 50% -resize 300% -negate "$work/window-big.png"
    tesseract "$work/window-big.png" - 2>/dev/null
}

# wait_for_status ID PATTERN SECONDS: until the status line matches.
wait_for_status() {
    local id=$1 pattern=$2 seconds=$3 seen=""
    for _ in $(seq 1 $((seconds * 5))); do
        import -window "$id" "$work/now.png" 2>/dev/null || true
        seen=$(ocr_status "$work/now.png")
        if [[ "$seen" =~ $pattern ]]; then
            return 0
        fi
        sleep 0.2
    done
    fail "the status line reads '$seen', not /$pattern/, after $seconds s"
}

# record_frames ID: screenshots of the window every ~0.1 s into $work/frames until a final
# box is up; prints the box's id.
record_frames() {
    frames_of=$1 frame_count=0
    mkdir -p "$work/frames"
    find_window '^Update (Complete|Failed)$' 60 capture_frame
}

capture_frame() {
    frame_count=$((frame_count + 1))
    import -window "$frames_of" "$work/frames/$(printf %04d $frame_count).png" 2>/dev/null || true
}

# status_sequence: the distinct status lines of the recorded frames, in order, one per line;
# the first frame of each is kept as $work/phase-N.png.
status_sequence() {
    local last="" text frame n=0
    declare -A seen_crop=()
    for frame in "$work"/frames/*.png; do
        local crop
        crop=$(convert "$frame" -crop 400x22+0+94 +repage rgba:- 2>/dev/null | md5sum | cut -d' ' -f1)
        [ -n "${seen_crop[$crop]:-}" ] && text=${seen_crop[$crop]} || { text=$(ocr_status "$frame"); seen_crop[$crop]=$text; }
        if [ "$text" != "$last" ]; then
            n=$((n + 1))
            cp "$frame" "$work/phase-$n.png"
            echo "$text"
            last=$text
        fi
    done
}

box_title() {
    xprop -id "$1" WM_NAME | sed 's/.*= "\(.*\)"/\1/'
}

#==============================================================================================
# 0. The status line follows the device: plugged in after 1 s, pulled out after 3.5 s.
"$emulator" --plug-after 1000 --unplug-after 3500 --timing instant -- "$updater" >"$work/out.txt" 2>&1 &
pid=$!
window=$(find_window "^$title\$")
wait_for_status "$window" '^Looking for ZQ-4' 5
wait_for_status "$window" '^ZQ-4 detected - click Update to start' 5
wait_for_status "$window" '^Looking for ZQ-4' 5
"$tool" close-through-wm "$window"
expect_clean_exit_within 5

#==============================================================================================
# 1. A whole update. The first status request reports a poll timeout of 0.7 s, and so does
# the first one after the first erase command, so that "Initialising ..." and "Erasing ..."
# stay on the screen long enough to be seen.
"$emulator" --plug-after 1500 --timing instant --flash-dump "$work/flash.bin" \
            --fault 'getstatus#1:poll=700' --fault 'getstatus#2:poll=700' \
            -- "$updater" >"$work/out.txt" 2>&1 &
pid=$!
window=$(find_window "^$title\$")

wait_for_status "$window" '^Looking for ZQ-4' 5
cp "$work/now.png" "$screenshots/looking.png"
wait_for_status "$window" '^ZQ-4 detected - click Update to start' 5
cp "$work/now.png" "$screenshots/detected.png"

press_update "$window"
box=$(record_frames "$window")

sequence=$(status_sequence)
expected=$'Initialising ...\nErasing ...\nProgramming ...\nTidying up ...\nFinished'
phases=$(grep -E '^(Initialising|Erasing|Programming|Tidying up|Finished)' <<<"$sequence" || true)
[ "$phases" = "$expected" ] || fail "the status line went through:
$sequence
and not, in this order:
$expected"

for phase in Initialising Erasing Programming Tidying Finished; do
    n=$(grep -n "^$phase" <<<"$sequence" | head -n1 | cut -d: -f1)
    cp "$work/phase-$n.png" "$screenshots/$(tr '[:upper:]' '[:lower:]' <<<"$phase").png"
done

# Halfway through the frames the image is being written.
frames=("$work"/frames/*.png)
cp "${frames[$(( ${#frames[@]} / 2 ))]}" "$screenshots/programming-midway.png"

[ "$(box_title "$box")" = "Update Complete" ] || fail "the final box is titled '$(box_title "$box")'"
sleep 0.3
text=$(ocr_window "$box")
cp "$work/window.png" "$screenshots/update-complete.png"
grep -q "firmware successfully updated to version 1.3.5" <<<"$text" || fail "the box reads: $text"
grep -q "off and on again to complete the Update." <<<"$text" || fail "the box reads: $text"
grep -q "Press OK to exit" <<<"$text" || fail "the box reads: $text"

press_ok "$box"
expect_clean_exit_within 5

# The harness writes the dump once the updater has ended.
size=$(stat -c %s "$image")
cmp -n "$size" "$work/flash.bin" "$image" || fail "the flash does not hold the image"
[ -z "$(tail -c +$((size + 1)) "$work/flash.bin" | tr -d '\377' | head -c 1)" ] || fail "the flash behind the image is not blank"

#==============================================================================================
# 2. Pulled out while erasing: the device leaves the bus once it has taken the third erase.
rm -rf "$work/frames"
"$emulator" --plug-after 500 --timing instant --fault 'dnload=0#3:unplug' \
            -- "$updater" >"$work/out.txt" 2>&1 &
pid=$!
window=$(find_window "^$title\$")
wait_for_status "$window" '^ZQ-4 detected' 5
press_update "$window"
box=$(record_frames "$window")

[ "$(box_title "$box")" = "Update Failed" ] || fail "the final box is titled '$(box_title "$box")'"
last_phase=$(status_sequence | grep -E '^(Initialising|Erasing|Programming|Tidying up|Finished)' | tail -n1)
[ "$last_phase" = "Erasing ..." ] || fail "the status line read '$last_phase' at the failure, not 'Erasing ...'"
sleep 0.3
text=$(ocr_window "$box")
cp "$work/window.png" "$screenshots/update-failed.png"
grep -q "Guru meditation 0x300" <<<"$text" || fail "the box reads: $text"
press_ok "$box"
expect_clean_exit_within 5

#==============================================================================================
# 3. Closed while programming, through the window manager's close button.
"$emulator" --plug-after 500 --timing instant -- "$updater" >"$work/out.txt" 2>&1 &
pid=$!
window=$(find_window "^$title\$")
wait_for_status "$window" '^ZQ-4 detected' 5
press_update "$window"
wait_for_status "$window" '^Programming' 10
"$tool" close-through-wm "$window"
expect_gone_within 1 "$window"
expect_clean_exit_within 3

echo "PASS: a whole update, a device pulled while erasing and a close while programming, as the user sees them"
