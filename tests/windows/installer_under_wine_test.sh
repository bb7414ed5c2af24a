#!/usr/bin/env bash
# The Windows installer under Wine, in a private X server with a window manager (run inside
# tests/support/with-x.sh --wm):
#   installer_under_wine_test.sh PREFIX INSTALLER BUILT_PROGRAM X_WINDOW_TOOL
# A silent installation puts the program, its uninstaller, the Start menu entry and the entry
# under Settings > Apps in the user's own folders and registry, asking for no elevation;
# the installed program starts and closes; the silent uninstaller removes all of it.
set -euo pipefail

prefix=$1 installer=$2 built_program=$3 tool=$4
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvex.zq4-updater'
mode=installer
source "$(dirname "$0")/wine-test-start.sh"

[ -f "$installer" ] || fail "no installer at $installer (cpack -G NSIS in the build folder makes it)"
[ "$installer" -nt "$built_program" ] || fail "the installer is older than the program it should hold; run cpack -G NSIS again"

windows_install_dir="$(windows_variable LOCALAPPDATA)\\Programs\\$title"
install_dir=$(unix_path "$windows_install_dir")
appdata=$(unix_path "$(windows_variable APPDATA)")
program_files=$(unix_path "$(windows_variable ProgramW6432)")
shortcut="$appdata/Microsoft/Windows/Start Menu/Programs/$title.lnk"

[ ! -e "$install_dir" ] && [ ! -e "$shortcut" ] || fail "the prefix is not fresh: $install_dir or the shortcut exists"

#==============================================================================================
with_time_limit 120 wine "$installer" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the installer failed"; }
wine_wait 60 || fail "the installer left processes running"

[ -f "$install_dir/zq4-updater.exe" ] || fail "no program in $install_dir: $(ls -R "$(dirname "$install_dir")" 2>&1)"
[ -f "$install_dir/Uninstall.exe" ] || fail "no uninstaller in $install_dir"
# The licence and the notices of what the program carries lie beside it.
grep -q "GNU GENERAL PUBLIC LICENSE" "$install_dir/LICENSE.txt" 2>/dev/null || fail "no GPL in $install_dir/LICENSE.txt"
grep -q "libusb" "$install_dir/NOTICES.txt" 2>/dev/null || fail "no notices in $install_dir/NOTICES.txt"
[ ! -e "$program_files/$title" ] || fail "a per-user installation wrote to $program_files"

[ -f "$shortcut" ] || fail "no Start menu entry '$title'"
# The entry points at the installed program (its path is stored as text in the link).
target="$windows_install_dir\\zq4-updater.exe"
strings -a "$shortcut" | grep -qxF "$target" || fail "the Start menu entry does not point at $target: $(strings -a "$shortcut")"

with_time_limit 60 wine reg query "$uninstall_key" >"$work/key.txt" 2>&1 || fail "no uninstall entry $uninstall_key"
sed -i 's/\r$//' "$work/key.txt"
grep -q "DisplayName *REG_SZ *$title" "$work/key.txt" || fail "uninstall entry: $(cat "$work/key.txt")"
grep -q 'UninstallString *REG_SZ *"C:\\users\\.*\\Uninstall.exe"' "$work/key.txt" || fail "uninstall entry: $(cat "$work/key.txt")"
# What Settings > Apps shows: publisher, version, the program's icon and the size in KB, near
# that of the installed files.
for pattern in 'Publisher *REG_SZ *Tarvex$' 'DisplayVersion *REG_SZ *[0-9]+\.[0-9]+\.[0-9]+$' \
               'DisplayIcon *REG_SZ *C:\\users\\.*\\zq4-updater\.exe$'; do
    grep -Eq "$pattern" "$work/key.txt" || fail "uninstall entry lacks /$pattern/: $(cat "$work/key.txt")"
done
estimated=$(sed -n 's/.*EstimatedSize *REG_DWORD *0x\([0-9a-fA-F]*\).*/\1/p' "$work/key.txt")
installed=$(du -sk "$install_dir" | cut -f1)
[ -n "$estimated" ] && [ $((16#$estimated)) -gt $((installed / 2)) ] && [ $((16#$estimated)) -le $((installed * 2)) ] \
    || fail "EstimatedSize is ${estimated:-missing} (hex KB), the installed files take ${installed} KB"

#==============================================================================================
# The installed program runs; closed with the title bar's close button this time.
wine "$install_dir/zq4-updater.exe" >"$work/out.txt" 2>&1 &
pid=$!
id=$(find_window "^$title\$" 60)
expect_client_area "$id"
expect_panel_text "$id" "$(shown "$text_looking")"
click_close_button "$id"
expect_gone_within 5 "$id"
expect_clean_exit_within 10
wine_wait 60 || fail "processes still running after the program ended"

#==============================================================================================
# The uninstaller copies itself away and returns at once; the copy does the work.
with_time_limit 60 wine "$install_dir/Uninstall.exe" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the uninstaller failed"; }
wine_wait 60 || fail "the uninstaller did not finish"

[ ! -e "$install_dir" ] || fail "left behind: $(find "$install_dir")"
[ ! -e "$shortcut" ] || fail "the Start menu entry is still there"
if with_time_limit 60 wine reg query "$uninstall_key" >/dev/null 2>&1; then
    fail "the uninstall entry is still there"
fi

echo "PASS (installer): installed for the user, started, closed, uninstalled without a trace"
