#!/usr/bin/env bash
# Makes the release of the checked-out commit, from that commit alone, into dist/:
#   zq4-updater_<version>_amd64.deb          the Debian package
#   zq4-updater-<version>-win64.exe          the Windows installer
#   zq4-updater-<version>-win64-portable.zip the Windows program on its own, with its licence
#                                            and notices
#   zq4-updater-<version>.tar.gz             the source of the commit (git archive)
#   SHA256SUMS
# The tree must be clean: the release is built from the source archive, unpacked into a fresh
# folder, so nothing outside the commit can reach it. Every time stamp the tools write is the
# commit's (SOURCE_DATE_EPOCH), so the same commit gives the same bytes
# (scripts/check-reproducible.sh). Installs what it needs first, like scripts/setup.sh.
#   ZQ4_RELEASE_DIR   where to build and put dist/ (default: this tree; build-release/ and dist/)
#   ZQ4_WINDOWS_DEPS  the prefix of the Windows libraries (default: build-windows-deps/)
set -euo pipefail
cd "$(dirname "$0")/.."
tree=$PWD

fail() { echo "release: $*" >&2; exit 1; }

[ -z "$(git status --porcelain --untracked-files=normal)" ] \
    || fail "the tree has changes that are not committed: $(git status --short | head -5)"

out=$(realpath -m "${ZQ4_RELEASE_DIR:-$tree}")
build=$out/build-release
dist=$out/dist
jobs=${ZQ4_JOBS:-$(nproc)}

bash scripts/setup.sh --windows

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export TZ=UTC LC_ALL=C.UTF-8
umask 022

version=$(sed -n 's/^project *(ZQ4FirmwareUpdater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
name=zq4-updater-$version

rm -rf "$build" "$dist"
mkdir -p "$build" "$dist"

#==============================================================================================
# The source: git archive writes the commit's files in a fixed order with the commit's time.
git archive --format=tar --prefix="$name/" HEAD | gzip -9n >"$dist/$name.tar.gz"
tar -xzf "$dist/$name.tar.gz" -C "$build"
source=$build/$name

#==============================================================================================
# The Debian package. Only the targets that ship are built; installing (cpack) builds nothing
# more.
nice cmake -S "$source" -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DZQ4_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
nice cmake --build "$build/linux" -j"$jobs" --target zq4_updater zq4_notices zq4_docs zq4_icon
(cd "$build/linux" && cpack -G DEB -B "$build/linux/package" >/dev/null)
cp "$build/linux/package"/*.deb "$dist/"
lintian --fail-on error,warning "$dist"/*.deb || fail "lintian finds fault with the Debian package"

#==============================================================================================
# The Windows program and its installer.
export ZQ4_WINDOWS_DEPS=${ZQ4_WINDOWS_DEPS:-$tree/build-windows-deps}
bash "$source/scripts/windows-deps.sh" "$ZQ4_WINDOWS_DEPS"
nice cmake -S "$source" -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/windows/mingw-w64-x86_64.cmake" \
     -DZQ4_WINDOWS_DEPS="$ZQ4_WINDOWS_DEPS" -DCMAKE_BUILD_TYPE=Release -DZQ4_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
nice cmake --build "$build/windows" -j"$jobs" --target zq4_updater zq4_notices zq4_installer_pictures
(cd "$build/windows" && cpack -G NSIS -B "$build/windows/package" >/dev/null)
cp "$build/windows/package/$name-win64.exe" "$dist/"

# The portable program: what the installer installs, as a zip file with the commit's times.
portable=$build/windows/portable
rm -rf "$portable"
cmake --install "$build/windows" --prefix "$portable" --strip >/dev/null
python3 - "$portable" "$dist/$name-win64-portable.zip" <<'PYTHON'
import os, sys, time, zipfile
folder, archive = sys.argv[1], sys.argv[2]
stamp = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as zip_file:
    for name in sorted(os.listdir(folder)):
        entry = zipfile.ZipInfo(name, date_time=stamp)
        entry.compress_type = zipfile.ZIP_DEFLATED
        entry.external_attr = 0o644 << 16
        with open(os.path.join(folder, name), "rb") as file:
            zip_file.writestr(entry, file.read())
PYTHON

#==============================================================================================
(cd "$dist" && sha256sum -- * >SHA256SUMS)
echo "release $version of $(git rev-parse --short HEAD) in $dist:"
cat "$dist/SHA256SUMS"
