#!/usr/bin/env bash
# The real updater against an emulated ZQ-4 bootloader, read and driven as a screen reader does,
# on an accessibility bus of its own: run inside tests/support/with-x.sh (an X server with a
# window manager) under dbus-run-session (a session bus of its own), it starts at-spi2-core's
# bus launcher and switches accessibility on, as a screen reader does.
#   screen_reader_test.sh EMULATOR UPDATER FLASH_SHAPE IMAGE OPTIONS...
#
#   --when TEXT              what happens in this row, in words
#   --emulator "OPTIONS"     further dfuse-emulator options (faults, timing)
#   --switch-on-late         accessibility is switched on only once the program runs
#   --status-lines NAMES     the status lines of the update, in order, by their names in the
#                            product's texts (engine/UserTexts.h)
#   --bar-rises              the bar's value is heard going up
#   --box NAME               the final box's title, by its name in the product's texts
#   --text FRAGMENT          the box's message holds this (repeatable)
#   --flash SHAPE            what flash-shape says of the flash afterwards
#   --bus-goes-away NAME     the accessibility bus and then the session bus are ended once the
#                            status line reads the text NAME; the update runs on, and OK is
#                            pressed with the keyboard
#   --orca                   Orca itself, instead of the AT-SPI client, with the keyboard alone:
#                            Tab, Space, then Return in the box; its debug file must show that it
#                            spoke the Update button, each status line and the box's title and text
set -euo pipefail

emulator=$1 updater=$2 flash_shape=$3 image=$4
shift 4

when="" emulator_options="" late=0 status_names="" bar_rises=false box_name="" texts=() flash="" orca=0 gone_at=""
while [ $# -gt 0 ]; do
    case "$1" in
        --when)           when=$2; shift 2 ;;
        --emulator)       emulator_options=$2; shift 2 ;;
        --switch-on-late) late=1; shift ;;
        --status-lines)   status_names=$2; shift 2 ;;
        --bar-rises)      bar_rises=true; shift ;;
        --box)            box_name=$2; shift 2 ;;
        --text)           texts+=("$2"); shift 2 ;;
        --flash)          flash=$2; shift 2 ;;
        --orca)           orca=1; shift ;;
        --bus-goes-away)  gone_at=$2; shift 2 ;;
        *) echo "screen_reader_test.sh: unknown option $1" >&2; exit 2 ;;
    esac
done

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
mode="screen reader"
source "$here/../support/fail.sh"
source "$here/../support/pause.sh" "$work"   # nap
source "$ZQ4_USER_TEXTS"

text() { local name="text_$1"; [ -n "${!name+set}" ] || fail "no text named $1 in the product's texts"; printf '%s' "${!name}"; }

launcher_pid="" pid="" orca_pid="" terminal_pid=""
cleanup() {
    local rc=$?
    [ "$rc" = 0 ] || { sed 's/^/  program: /' "$work/out.txt" 2>/dev/null | tail -n 20 >&2; }
    [ "$rc" = 0 ] || [ ! -f "$work/orca.debug" ] || { grep "SPEECH OUTPUT" "$work/orca.debug" | sed 's/^/  orca: /' | tail -n 40 >&2; }
    # Orca may take its time over a TERM (or not end at all): a moment, then KILL.
    for process in "$orca_pid" "$terminal_pid" "$pid" "$launcher_pid"; do
        [ -n "$process" ] || continue
        kill "$process" 2>/dev/null || continue
        for ((look = 0; look < 30; look++)); do kill -0 "$process" 2>/dev/null || break; nap 0.1; done
        kill -9 "$process" 2>/dev/null || true
    done
    timeout -k 1 5 xdotool keyup Return space Tab 2>/dev/null || true
    wait 2>/dev/null || true
    [ -z "${ZQ4_KEEP_WORK:-}" ] || cp -r "$work/orca.debug" "$work/orca.txt" "$work/out.txt" "$ZQ4_KEEP_WORK" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

status_lines=()
for name in $status_names; do status_lines+=("$(text "$name")"); done
box_title=$(text "$box_name")

# What the row checks, in words, as the first line of its output.
reader="an AT-SPI client (Atspi, the system Python's gi)"
[ "$orca" = 0 ] || reader="Orca, driven with the keyboard alone (Tab, Space, then Return in the box)"
gone=""
[ -z "$gone_at" ] || gone=", which ends with the session bus once the status line reads '$(text "$gone_at")'"
checks="the status lines $(printf "'%s' " "${status_lines[@]}")in order; '$box_title' reading $(printf "'%s' " "${texts[@]}")closed through the bus"
[ -z "$gone_at" ] || checks="the update runs on to '$box_title', closed with Return"
echo "When ${when:-a clean update}: $reader reads the updater on a private accessibility bus$([ "$late" = 0 ] || echo ", switched on once the program runs")$gone: $checks; exit code 0; $flash"

#==============================================================================================
# The accessibility bus, as a desktop session starts it, and switched on as a screen reader does.
/usr/libexec/at-spi-bus-launcher --launch-immediately >"$work/launcher.txt" 2>&1 &
launcher_pid=$!
for ((look = 0; look < 100; look++)); do
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
    nap 0.1
done
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress >/dev/null \
    || fail "the accessibility bus did not start"

switch_on() {
    local property
    for property in IsEnabled ScreenReaderEnabled; do
        gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
              --method org.freedesktop.DBus.Properties.Set org.a11y.Status "$property" '<true>' >/dev/null
    done
}
[ "$late" = 1 ] || switch_on

# The flash holds 0x5A before the update, so that every erase shows.
head -c 1048576 /dev/zero | tr '\0' '\132' >"$work/before.bin"
export XDG_STATE_HOME="$work/state"
read -ra options <<<"$emulator_options"
"$emulator" --flash-in "$work/before.bin" --flash-dump "$work/flash.bin" "${options[@]}" -- "$updater" >"$work/out.txt" 2>&1 &
pid=$!

if [ "$late" = 1 ]; then
    # Once the window is up: the program then learns of the switch from the bus.
    for ((look = 0; look < 100; look++)); do
        xdotool search --name "^$window_title\$" >/dev/null 2>&1 && break
        nap 0.1
    done
    switch_on
fi

#==============================================================================================
if [ "$orca" = 0 ]; then
    expect=$work/expect.json
    # The expected texts, from the product's texts only.
    EXPECT_APPLICATION="$window_title" EXPECT_HEADING="$text_heading" EXPECT_TITLE_PICTURE="$text_titlePicture" \
    EXPECT_LOGO="$text_logoPicture" EXPECT_BAR="$text_progressBar" EXPECT_BUTTON="$text_updateButton" \
    EXPECT_DETECTED="$text_detected" EXPECT_PLEASE_WAIT="$text_pleaseWait" EXPECT_OK="$text_okButton" \
    EXPECT_BOX="$box_title" EXPECT_BAR_RISES=$bar_rises \
    /usr/bin/python3 - "$expect" "${status_lines[@]}" --texts "${texts[@]}" "$text_closingLine" <<'PYTHON'
import json, os, sys
out, rest = sys.argv[1], sys.argv[2:]
cut = rest.index("--texts")
e = os.environ
json.dump({"application": e["EXPECT_APPLICATION"], "window": e["EXPECT_APPLICATION"], "heading": e["EXPECT_HEADING"],
           "titlePicture": e["EXPECT_TITLE_PICTURE"], "logoPicture": e["EXPECT_LOGO"], "progressBar": e["EXPECT_BAR"],
           "updateButton": e["EXPECT_BUTTON"], "detected": e["EXPECT_DETECTED"], "pleaseWait": e["EXPECT_PLEASE_WAIT"],
           "okButton": e["EXPECT_OK"], "boxTitle": e["EXPECT_BOX"], "barRises": e["EXPECT_BAR_RISES"] == "true",
           "statusLines": rest[:cut], "boxTexts": rest[cut + 1:]}, open(out, "w"))
PYTHON
    leave=()
    [ -z "$gone_at" ] || leave=(--leave-at "$(text "$gone_at")")
    timeout -k 5 120 /usr/bin/python3 "$here/screen_reader_client.py" --expect "$expect" "${leave[@]}" || fail "the AT-SPI client failed"
    if [ -n "$gone_at" ]; then
        # The bus launcher and the bus it runs, and then the session bus itself (dbus-run-session's,
        # this script's parent's child), gone as when the session's buses end.
        kill $(pgrep -P "$launcher_pid") "$launcher_pid" 2>/dev/null || true
        launcher_pid=""
        kill $(pgrep -x -P "$PPID" dbus-daemon) 2>/dev/null || fail "no session bus to end"
        echo "the accessibility bus and the session bus ended"
        for ((look = 0; look < 600; look++)); do
            box=$(xdotool search --name "^$box_title\$" 2>/dev/null | head -n 1) && [ -n "$box" ] && break
            kill -0 "$pid" 2>/dev/null || fail "the program ended before its box"
            nap 0.1
        done
        [ -n "$box" ] || fail "no '$box_title' box within 60 s of the bus going away"
        nap 0.5
        xdotool key Return
        xdotool keyup Return
        echo "'$box_title' came; Return pressed"
    fi
else
    source "$here/screen_reader_orca.sh"
fi

#==============================================================================================
# The program ends with exit code 0 once the box is closed, and the flash is as the row says.
for ((look = 0; look < 100; look++)); do
    kill -0 "$pid" 2>/dev/null || break
    nap 0.1
done
kill -0 "$pid" 2>/dev/null && fail "the program did not end within 10 s of OK"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" = 0 ] || fail "the program ended with exit code $rc"
if grep -E "ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|Leaked objects|JUCE Assertion|CRITICAL|WARNING \*\*" "$work/out.txt" >&2; then
    fail "the program reported a fault"
fi
echo "exit code 0"

shape=$("$flash_shape" "$work/flash.bin" "$work/before.bin" "$image") || fail "${shape:-no flash dump}"
[ "$shape" = "$flash" ] || fail "$shape, not $flash"
echo "$shape"
