#!/usr/bin/env bash
# The Windows installer's own pages under Wine, in a private X server with a window manager
# (run inside tests/support/with-x.sh --wm):
#   installer_pages_under_wine_test.sh PREFIX INSTALLER SIDE_PICTURE X_WINDOW_TOOL
# Run interactively: the welcome page shows the product's picture (SIDE_PICTURE, the BMP the
# build made) where NSIS would put its stock one, and the next page is the licence, whose text
# is read back with OCR: the GPL, version 3, with the note that it grants rights rather than
# asks for consent. Cancelling there leaves nothing installed. Told a folder that holds a
# file of the user's, the folder page says the program goes into a folder of its own inside it,
# and it does, leaving the user's file alone.
set -euo pipefail

prefix=$1 installer=$2 side_picture=$3 tool=$4
mode=installer
source "$(dirname "$0")/wine-test-start.sh"

[ -f "$installer" ] || fail "no installer at $installer (cpack -G NSIS in the build folder makes it)"
install_dir=$(unix_path "$(windows_variable LOCALAPPDATA)\\Programs\\$title")

# page_text ID: the whole page, read by the OCR reader (dark text on Wine's light dialog).
page_text() {
    local answer
    timeout -k 2 8 import -window "$1" "$work/page.png" || fail "no screenshot of the installer"
    ocr page "$work/page.png"
    echo "$answer"
}

# wait_for_page ID TEXT: until the page shows TEXT (case-insensitive), up to 30 s.
wait_for_page() {
    local text=""
    for _ in $(seq 1 30); do
        text=$(page_text "$1")
        grep -qiF "$2" <<<"$text" && return 0
        sleep 1
    done
    fail "the installer never showed '$2' (picture kept in $(keep_picture "$work/page.png")); it read: $text"
}

# find_box ID: the installer's other window (a message box over page ID), waited for up to 30 s;
# empty when none came.
find_box() {
    local box="" other
    for _ in $(seq 1 60); do
        for other in $(xdotool search --name "^$title Setup\$" 2>/dev/null); do
            [ "$other" != "$1" ] && is_viewable "$other" && box=$other
        done
        [ -n "$box" ] && break
        sleep 0.5
    done
    echo "$box"
}

wine "$installer" >"$work/out.txt" 2>&1 &
pid=$!
id=$(find_window "^$title Setup\$" 90)

#==============================================================================================
# Welcome page: the picture on its left is the product's. The dialog scales with its font, and
# the picture with it, so the picture's area (the dark block at the top left, up to the first
# light pixel along its top row and down its left column) is brought back to the picture's size;
# then nearly every pixel must match (NSIS's stock picture matches about one in ten).
wait_for_page "$id" "Welcome to"
first_light() {   # first_light CROP FIELD: the position of the first light pixel in that strip
    convert "$work/page.png" -crop "$1" +repage -colorspace gray -depth 8 txt:- \
        | awk -F'[(,:)]' -v field="$2" 'NR > 1 && $5 + 0 > 128 && found == "" { found = $field } END { print found }'
}
width=$(first_light x1+0+2 1)
height=$(first_light 1x+2+0 2)
[ -n "$width" ] && [ -n "$height" ] || fail "no picture area on the welcome page (picture kept in $(keep_picture "$work/page.png"))"
convert "$work/page.png" -crop "${width}x${height}+0+0" +repage \
        -resize "$(identify -format '%wx%h' "$side_picture")!" "$work/side.png"
differing=$(compare -metric AE -fuzz 15% "$work/side.png" "$side_picture" null: 2>&1 || true)
[[ "$differing" =~ ^[0-9]+$ ]] && [ "$differing" -lt $((164 * 314 / 10)) ] \
    || fail "the welcome page's picture is not the product's: $differing pixels differ (picture kept in $(keep_picture "$work/page.png"))"

#==============================================================================================
# The licence page.
xdotool windowactivate --sync "$id" key --clearmodifiers Return
wait_for_page "$id" "GNU GENERAL PUBLIC LICENSE"
text=$(page_text "$id")
for expected in "29 June 2007" "Preamble" "is free software" "You need not accept this licence"; do
    grep -qiF "$expected" <<<"$text" || fail "the licence page lacks '$expected' (picture kept in $(keep_picture "$work/page.png")); it read: $text"
done

#==============================================================================================
# Cancel, and confirm in the box that asks: nothing is installed.
xdotool windowactivate --sync "$id" key --clearmodifiers Escape
box=$(find_box "$id")
[ -n "$box" ] || fail "Cancel asked for no confirmation"
xdotool windowactivate --sync "$box" key --clearmodifiers Return
for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
done
! kill -0 "$pid" 2>/dev/null || fail "the installer did not end after Cancel"
pid=""
wine_wait 60 || fail "the installer left processes running"
[ ! -e "$install_dir" ] || fail "a cancelled installation left $install_dir"

#==============================================================================================
# Told a folder of the user's that holds the user's own LICENSE.txt, the folder page says that
# the program goes into a folder of its own inside it, and it goes there.
users_folder='C:\zq4-users-folder'
users=$(unix_path "$users_folder")
rm -rf "$users"
mkdir -p "$users"
echo "the user's own licence" >"$users/LICENSE.txt"
cp "$users/LICENSE.txt" "$work/users-licence"

wine "$installer" "/D=$users_folder" >"$work/out.txt" 2>&1 &
pid=$!
id=$(find_window "^$title Setup\$" 90)
wait_for_page "$id" "Welcome to"
xdotool windowactivate --sync "$id" key --clearmodifiers Return
wait_for_page "$id" "GNU GENERAL PUBLIC LICENSE"
xdotool windowactivate --sync "$id" key --clearmodifiers Return
wait_for_page "$id" "Destination Folder"
xdotool windowactivate --sync "$id" key --clearmodifiers Return
box=$(find_box "$id")
[ -n "$box" ] || fail "the folder page went on into a folder that holds the user's file without a word"
wait_for_page "$box" "already holds other files"
xdotool windowactivate --sync "$box" key --clearmodifiers Return
wait_for_page "$id" "Completing"
cmp -s "$users/LICENSE.txt" "$work/users-licence" || fail "the installer changed the user's LICENSE.txt"
[ -f "$users/$title/zq4-updater.exe" ] || fail "not installed in a folder of its own: $(find "$users")"
kill -9 "$pid" 2>/dev/null || true
pid=""
end_wine
with_time_limit 60 wine "$users/$title/Uninstall.exe" /S >"$work/out.txt" 2>&1 || fail "the uninstaller failed"
wine_wait 60 || fail "the uninstaller did not finish"
[ "$(ls "$users")" = LICENSE.txt ] || fail "after the uninstall the user's folder holds $(ls "$users")"
rm -rf "$users"

echo "PASS (installer pages): the product's picture on the welcome page, the GPL on the licence page, a folder of its own beside the user's file"
