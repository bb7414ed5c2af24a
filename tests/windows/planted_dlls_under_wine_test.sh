#!/usr/bin/env bash
# DLLs planted beside the Windows program, under Wine in a private X server with a window
# manager (run inside tests/support/with-x.sh --wm):
#   planted_dlls_under_wine_test.sh PREFIX PROGRAM PLANTED_DLL INSTALLER X_WINDOW_TOOL CMAKE BUILD_DIR
# A copy of PLANTED_DLL (PlantedDll.c: it leaves a mark and ends the process) lies under the
# name of every DLL the program loads that Windows does not protect as a known DLL, in a
# Downloads folder and beside the program unpacked there from the portable zip file (made from
# the build's install with packaging/windows/portable_zip.py), and beside the installed
# program; Wine is told to prefer a DLL it finds there to its own for each of those names. The
# zip file unpacks into a folder of its own, and the program loads none of them: its window
# comes up, it closes with exit code 0, and no copy has left its mark. The uninstaller then
# removes its own files and leaves the planted ones.
set -euo pipefail

prefix=$1 program=$2 planted=$3 installer=$4 tool=$5 cmake=$6 build=$7
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarvex.zq4-updater'
mode=planted
source "$(dirname "$0")/wine-test-start.sh"

# The program's imports that are not known DLLs, and the DLLs JUCE loads by name.
planted_names=(version winmm wininet dxgi wsock32 d2d1 dwrite)
plain_overrides=$WINEDLLOVERRIDES
planted_overrides="$(IFS=,; echo "${planted_names[*]}")=n,b;$plain_overrides"

plant() {
    for name in "${planted_names[@]}"; do
        cp "$planted" "$1/$name.dll"
    done
}

# run_beside_planted WHERE FOLDER: plants the copies in FOLDER and runs its program.
run_beside_planted() {
    local where=$1 folder=$2 rc=0 id marks
    plant "$folder"

    WINEDLLOVERRIDES=$planted_overrides wine "$folder/zq4-updater.exe" >"$work/out.txt" 2>&1 &
    pid=$!
    "$tool" wait-for "$pid" "^$title\$" 60 >"$work/window" 2>/dev/null || rc=$?
    if [ "$rc" != 0 ]; then
        wait "$pid" || rc=$?
        pid=""
        marks=$(find "$folder" -maxdepth 1 -name '*.loaded' -printf '%f ')
        fail "$where: no window; the program ended with exit code $rc, planted DLLs loaded: ${marks:-none}"
    fi
    read -r id <"$work/window"
    expect_panel_text "$id" "$(shown "$text_looking")"
    wmctrl -i -c "$id"
    expect_gone_within 5 "$id"
    expect_clean_exit_within 10
    wine_wait 60 || fail "$where: processes still running after the program ended"

    marks=$(find "$folder" -maxdepth 1 -name '*.loaded' -printf '%f ')
    [ -z "$marks" ] || fail "$where: planted DLLs loaded: $marks"
    echo "$where: none of ${planted_names[*]} loaded from beside the program"
}

#==============================================================================================
[ -f "$program" ] || fail "no program at $program"
"$cmake" --install "$build" --prefix "$work/files" >/dev/null
downloads=$work/Downloads
mkdir "$downloads"
plant "$downloads"
zip=$work/zq4-updater-win64-portable.zip
SOURCE_DATE_EPOCH=946684800 python3 "$(dirname "$0")/../../packaging/windows/portable_zip.py" "$work/files" "$zip"
python3 -m zipfile -e "$zip" "$downloads"
unpacked=$downloads/zq4-updater-win64-portable
[ -f "$unpacked/zq4-updater.exe" ] && [ "$(find "$downloads" -maxdepth 1 -type f | wc -l)" = ${#planted_names[@]} ] \
    || fail "the portable zip file does not unpack into a folder of its own: $(cd "$downloads" && find . | sort | tr '\n' ' ')"
run_beside_planted portable "$unpacked"

#==============================================================================================
install_dir=$(unix_path "$(windows_variable LOCALAPPDATA)\\Programs\\$title")
[ ! -e "$install_dir" ] || fail "the prefix is not fresh: $install_dir exists"
# A failure after the installation leaves the prefix as fresh as it was found.
cleanup_install() {
    if [ -f "$install_dir/Uninstall.exe" ]; then
        timeout -k 2 60 wine "$install_dir/Uninstall.exe" /S >/dev/null 2>&1 || true
        timeout -k 2 60 wineserver -w || true
    fi
    rm -rf "$install_dir"
}
trap 'cleanup_install; cleanup' EXIT

with_time_limit 120 wine "$installer" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the installer failed"; }
wine_wait 60 || fail "the installer left processes running"
[ -f "$install_dir/zq4-updater.exe" ] || fail "no program in $install_dir"
installed_files=$(cd "$install_dir" && ls)

run_beside_planted installed "$install_dir"

with_time_limit 60 wine "$install_dir/Uninstall.exe" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the uninstaller failed"; }
wine_wait 60 || fail "the uninstaller did not finish"
left=$(cd "$install_dir" 2>/dev/null && ls | tr '\n' ' ')
expected=$(printf '%s.dll\n' "${planted_names[@]}" | sort | tr '\n' ' ')
[ "$left" = "$expected" ] || fail "after the uninstall the folder holds '$left', expected the planted '$expected' (installed: $(echo $installed_files))"
if with_time_limit 60 wine reg query "$uninstall_key" >/dev/null 2>&1; then
    fail "the uninstall entry is still there"
fi

echo "PASS (planted): no planted DLL loaded beside the portable or the installed program; the uninstaller left them"
