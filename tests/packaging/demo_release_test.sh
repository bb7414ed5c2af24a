#!/usr/bin/env bash
# A demo release carries its marks wherever a person meets it. Makes the whole release of the
# checked-out commit with --demo (scripts/release.sh, in a clone of its own: two full builds,
# so it is run by hand rather than by the suite) and looks at it as a user would:
#   demo_release_test.sh LINUX_BUILD [WORK]    (run inside tests/support/with-x.sh --wm)
# LINUX_BUILD is a test build of the same tree (for the emulated bootloader and the window
# tools). Every file's name says "-demo"; so do the Debian package's description and version
# (1.0.2~demo), the installer's name under Settings > Apps (an entry and a folder of its own),
# its first page and the notes; the packaged program's update log
# starts with the demo mark and names the stand-in's SHA-256, and the emulated flash holds the
# stand-in after an update.
set -euo pipefail

build=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/../..")
work=$(realpath -m "${2:-$(mktemp -d /tmp/zq4-demo-release.XXXXXX)}")
mode="demo release"
source "$(dirname "$0")/../support/fail.sh"

rm -rf "$work/tree"
mkdir -p "$work"
git clone -q --no-checkout "$source_dir" "$work/tree"
git -C "$work/tree" checkout -q --detach "$(git -C "$source_dir" rev-parse HEAD)"
ZQ4_RELEASE_DIR=$work/out bash "$work/tree/scripts/release.sh" --demo >"$work/release.log" 2>&1 \
    || { tail -n 30 "$work/release.log" >&2; fail "release.sh --demo failed ($work/release.log)"; }
dist=$work/out/dist
grep -q "DEMO" "$work/release.log" || fail "release.sh does not say the release is a demo"

for file in "$dist"/*; do
    name=$(basename "$file")
    case "$name" in SHA256SUMS|SHA256SUMS.asc) continue ;; esac
    [[ "$name" == *-demo[-_.]* ]] || fail "$name does not say it is a demo"
done
echo "every file's name says -demo: $(ls "$dist" | tr '\n' ' ')"

stand_in_sha256=$(sha256sum <"$source_dir/resources/firmware.bin" | cut -d' ' -f1)
notes=$(ls "$dist"/*-notes.txt)
grep -q "^DEMO RELEASE" "$notes" || fail "the notes do not say it is a demo: $(cat "$notes")"
grep -q "SHA-256 $stand_in_sha256" "$notes" || fail "the notes do not name the stand-in's SHA-256: $(cat "$notes")"

deb=$(ls "$dist"/*.deb)
dpkg-deb -f "$deb" Description | grep -q "DEMO" || fail "the package's description does not say it is a demo"
# Its version is its own, and sorts before the release's, which replaces it.
deb_version=$(dpkg-deb -f "$deb" Version)
release_version=$(sed -n 's/^project *(ZQ4FirmwareUpdater VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
[ "$deb_version" = "$release_version~demo" ] && dpkg --compare-versions "$deb_version" lt "$release_version" \
    || fail "the demo package's version is $deb_version"

# The packaged program against the emulated bootloader, read with the test build's tools.
export ZQ4_USER_TEXTS=$build/user-texts.sh ZQ4_OCR_READER=$build/bin/ocr-reader
source "$ZQ4_USER_TEXTS"
dpkg-deb -x "$deb" "$work/deb"
bash "$source_dir/tests/gui/window_scenario.sh" "$build/bin/dfuse-emulator" "$work/deb/usr/bin/zq4-updater" \
     "$build/bin/x-window-tool" "$build/bin/flash-shape" "$source_dir/resources/firmware.bin" "$work/screenshots" \
     --does update --last-phase "$text_finished" --box "$text_updateComplete" \
     --flash "flash: 8 sectors erased, $(stat -c %s "$source_dir/resources/firmware.bin") bytes of the image written" \
     --log "DEMO BUILD" --log "SHA-256 $stand_in_sha256" \
    || fail "the packaged demo program's update is not as it should be"

# The installer, installed silently in a Wine prefix of its own.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
timeout 300 wineboot -i >/dev/null 2>&1
timeout 120 wine "$(ls "$dist"/*-win64.exe)" /S
timeout 60 wineserver -w
# Apart from a release: an uninstall entry and a folder of its own.
uninstall_keys='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall'
timeout 60 wine reg query "$uninstall_keys\Tarvex.zq4-updater-demo" >"$work/demo-key.txt" 2>&1 \
    || fail "no uninstall entry of the demo's own"
tr -d '\r' <"$work/demo-key.txt" | grep -q "DisplayName *REG_SZ *.*DEMO" \
    || fail "the installer's name under Settings > Apps does not say it is a demo"
tr -d '\r' <"$work/demo-key.txt" | grep -q 'InstallLocation *REG_SZ *.*\\Programs\\.* (DEMO)$' \
    || fail "the demo is not installed in a folder of its own: $(cat "$work/demo-key.txt")"
if timeout 60 wine reg query "$uninstall_keys\Tarvex.zq4-updater" >/dev/null 2>&1; then
    fail "the demo took the release's uninstall entry"
fi

# Started as a user starts it, its first page warns.
wine "$(ls "$dist"/*-win64.exe)" >/dev/null 2>&1 &
page=""
for _ in $(seq 1 60); do
    for id in $(xdotool search --name 'DEMO.*Setup$' 2>/dev/null); do
        # The page's small text reads well enlarged, in grey, as one block.
        import -window "$id" "$work/welcome.png" 2>/dev/null \
            && convert "$work/welcome.png" -colorspace gray -resize 300% "$work/welcome-large.png" \
            && tesseract "$work/welcome-large.png" - --psm 6 2>/dev/null | tr '\n' ' ' >"$work/welcome.txt" || true
        page=$(cat "$work/welcome.txt" 2>/dev/null || true)
    done
    grep -q "DEMO BUILD" <<<"$page" && break
    sleep 1
done
grep -q "DEMO BUILD" <<<"$page" || fail "the installer's first page does not warn of the demo; it read: $page"
timeout 10 wineserver -k || true

echo "PASS: the demo release says it is one in its file names, descriptions, notes and update log"
rm -rf "$work"
