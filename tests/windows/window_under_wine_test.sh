#!/usr/bin/env bash
# The Windows program under Wine, in a private X server with a window manager (run inside
# tests/support/with-x.sh --wm), with no USB device present:
#   window_under_wine_test.sh PREFIX PROGRAM SCREENSHOT_DIR X_WINDOW_TOOL
# The window comes up with its title and a 400 x 200 client area, reads the heading and
# "Looking for ZQ-4 ..." (libusb started under Windows' USB stack and found no bootloader),
# the progress bar shows its busy animation (two pictures half a second apart differ), the
# Update button is disabled and ignores a click, and closing the window through the window
# manager ends the program with exit code 0.
set -euo pipefail

prefix=$1 program=$2 screenshot_dir=$3 tool=$4
mode=wine
source "$(dirname "$0")/wine-test-start.sh"

wine "$program" >"$work/out.txt" 2>&1 &
pid=$!

id=$(find_window "^$title\$" 60)
expect_client_area "$id"
expect_panel_text "$id" "$(shown "$text_looking")"
expect_bar_animated "$id"
expect_update_disabled "$id"

# A click on the disabled button starts nothing.
click_in "$id" 200 177
for _ in $(seq 1 10); do
    sleep 0.1
    take_picture "$id"
    [ "$(status_line "$work/window.png")" = "$(shown "$text_looking")" ] || fail "after a click on Update the status line reads '$(status_line "$work/window.png")'"
done
expect_update_disabled "$id"

mkdir -p "$screenshot_dir"
cp "$work/window.png" "$screenshot_dir/zq4-updater-wine.png"

# The window manager's close request, as its menu or a keyboard shortcut would send it.
wmctrl -i -c "$id"
expect_gone_within 5 "$id"
expect_clean_exit_within 10

echo "PASS (wine): window, text, busy animation, disabled Update, close with exit code 0"
