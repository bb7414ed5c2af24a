#!/usr/bin/env bash
# Where the Windows installer puts the program, under Wine in a private X server (silent
# installations; run inside tests/support/with-x.sh):
#   install_folders_under_wine_test.sh PREFIX INSTALLER
# Told to install into a folder of the user's that holds the user's own LICENSE.txt, it makes a
# folder of its own inside it, and neither it nor the uninstaller touches the user's file. While
# that installation is there, an installation into another folder is refused with exit code 2
# and changes nothing, so the first keeps its uninstall entry and its Start menu entry; one
# into the same folder again (by the entry's folder, or told the user's folder again) goes there.
set -euo pipefail

prefix=$1 installer=$2
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvex.zq4-updater'
work=$(mktemp -d)
trap 'end_wine; rm -rf "$work"' EXIT
source "$(dirname "$0")/wine-session.sh"
mode="install folders"
source "$(dirname "$0")/../support/fail.sh"
source "$ZQ4_USER_TEXTS"
title=$window_title

users_folder='C:\zq4-users-folder'
other_folder='C:\zq4-other-folder'
users=$(unix_path "$users_folder")
other=$(unix_path "$other_folder")
own="$users/$title"
shortcut="$(unix_path "$(windows_variable APPDATA)")/Microsoft/Windows/Start Menu/Programs/$title.lnk"
rm -rf "$users" "$other"
mkdir -p "$users"
printf 'The licence of the user'"'"'s own work, not the installer'"'"'s.\r\n' >"$users/LICENSE.txt"
cp "$users/LICENSE.txt" "$work/users-licence"

# install EXPECTED_EXIT_CODE [/D=FOLDER]: a silent installation.
install() {
    local expected=$1 rc=0
    shift
    with_time_limit 120 wine "$installer" /S "$@" >"$work/out.txt" 2>&1 || rc=$?
    wine_wait 60 || fail "the installer left processes running"
    [ "$rc" = "$expected" ] || { cat "$work/out.txt" >&2; fail "installer /S $*: exit code $rc, expected $expected"; }
}

install_location() {
    with_time_limit 60 wine reg query "$uninstall_key" /v InstallLocation 2>/dev/null | tr -d '\r' \
        | sed -n 's/.*InstallLocation *REG_SZ *//p'
}

users_file_intact() {
    cmp -s "$users/LICENSE.txt" "$work/users-licence" || fail "$1: the user's LICENSE.txt is gone or changed"
}

#==============================================================================================
install 0 "/D=$users_folder"
users_file_intact "installed"
[ -f "$own/zq4-updater.exe" ] && grep -q "GNU GENERAL PUBLIC LICENSE" "$own/LICENSE.txt" \
    || fail "no installation in a folder of its own inside the user's: $(ls -R "$users")"
[ "$(ls "$users" | sort | tr '\n' ' ')" = "LICENSE.txt $title " ] || fail "the user's folder holds $(ls "$users")"
[ "$(install_location)" = "$users_folder\\$title" ] || fail "the uninstall entry names '$(install_location)'"

install 2 "/D=$other_folder"
[ ! -e "$other" ] || fail "a refused installation wrote $(find "$other")"
[ "$(install_location)" = "$users_folder\\$title" ] || fail "after a refused installation the uninstall entry names '$(install_location)'"
[ -f "$shortcut" ] || fail "after a refused installation the Start menu entry is gone"

install 0
install 0 "/D=$users_folder"
[ "$(install_location)" = "$users_folder\\$title" ] || fail "installed again, the entry names '$(install_location)'"
[ "$(ls "$users" | sort | tr '\n' ' ')" = "LICENSE.txt $title " ] || fail "installed again, the user's folder holds $(ls "$users")"
users_file_intact "installed again"

with_time_limit 60 wine "$own/Uninstall.exe" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the uninstaller failed"; }
wine_wait 60 || fail "the uninstaller did not finish"
users_file_intact "uninstalled"
[ ! -e "$own" ] || fail "the uninstaller left $(find "$own")"
[ "$(ls "$users")" = LICENSE.txt ] || fail "after the uninstall the user's folder holds $(ls "$users")"
[ -z "$(install_location)" ] || fail "the uninstall entry is still there"
[ ! -e "$shortcut" ] || fail "the Start menu entry is still there"
rm -rf "$users"

echo "PASS (install folders): a folder of its own beside the user's file, which stays; one installation at a time"
