#!/usr/bin/env bash
# Makes the release of the checked-out commit, from that commit alone, into dist/:
#   zq4-updater_<version>_amd64.deb          the Debian package
#   zq4-updater-<version>-win64.exe          the Windows installer
#   zq4-updater-<version>-win64-portable.zip the Windows program on its own, with its licence
#                                            and notices
#   zq4-updater-<version>.tar.gz             the source of the commit (git archive)
#   zq4-updater-<version>-notes.txt          the commit, and the firmware image the program
#                                            carries, by its SHA-256
#   SHA256SUMS                               (and SHA256SUMS.asc, when an OpenPGP key is given)
#
#   release.sh --firmware IMAGE   the release, carrying the firmware image IMAGE (or the one
#                                 ZQ4_FIRMWARE_IMAGE names)
#   release.sh --demo             a demo release, carrying the stand-in image of the tests; every
#                                 file name gets "-demo" after the version, and the package's
#                                 and the installer's descriptions and the update log say so
# Without either it makes nothing: the stand-in, flashed into a real ZQ-4, would replace the
# device's firmware with noise.
#
# The tree must be clean: the release is built from the source archive, unpacked into a fresh
# folder, so nothing outside the commit (and the image) can reach it. Every time stamp the tools
# write is the commit's (SOURCE_DATE_EPOCH), so the same commit and image give the same bytes
# (scripts/check-reproducible.sh). Installs what it needs first, like scripts/setup.sh.
#
# The Windows libraries are built from Debian's sources for the release alone
# (scripts/windows-deps.sh), and the notes name the Debian source version of each.
#
# Signed when told what with (scripts/sign-release.sh names the variables): the Windows program,
# the uninstaller inside the installer and the installer itself with Authenticode when a
# certificate is given, SHA256SUMS with OpenPGP when a key is. Without a certificate the files
# are those of an unsigned release, and it says so. A password or PIN given in the environment
# is moved into a private file before anything runs; installing and building run without any
# signing variable; gpg signs from a copy of its home with an agent of its own, ended with the
# release; every certificate and key makes a trial signature before the build, and every
# signature is verified before the release is done.
#   ZQ4_RELEASE_DIR   where to build and put dist/ (default: this tree; build-release/ and dist/)
set -euo pipefail
# No core dump holds a key while it is decrypted.
ulimit -c 0

fail() { echo "release: $*" >&2; exit 1; }

# A password or PIN in the environment goes into a private file, and the release starts again
# without it: a process's first environment stays readable (/proc/PID/environ) while it runs.
if [ -n "${ZQ4_SIGN_PASSWORD+set}" ]; then
    [ -z "${ZQ4_SIGN_PASSWORD_FILE:-}" ] || fail "give the password either in ZQ4_SIGN_PASSWORD_FILE or in ZQ4_SIGN_PASSWORD, not both"
    private=$(umask 077 && mktemp -d)
    (umask 077 && printf '%s' "$ZQ4_SIGN_PASSWORD" >"$private/password")
    exec env -u ZQ4_SIGN_PASSWORD ZQ4_SIGN_PASSWORD_FILE="$private/password" ZQ4_RELEASE_PRIVATE="$private" bash "$0" "$@"
fi

# private: the release's own folder, for its temporary files, the password and gpg's home;
# removed at its end, with the gpg agent started there.
if [ -n "${ZQ4_RELEASE_PRIVATE:-}" ]; then
    private=$ZQ4_RELEASE_PRIVATE
    unset ZQ4_RELEASE_PRIVATE
    [ -d "$private" ] && [ ! -L "$private" ] && [ "$(stat -c '%u %a' "$private")" = "$(id -u) 700" ] \
        && [ "$(ls -A "$private")" = password ] || fail "ZQ4_RELEASE_PRIVATE names no folder this script made"
else
    private=$(umask 077 && mktemp -d)
fi
end_agent() {
    [ ! -d "$private/gnupg" ] || gpgconf --homedir "$private/gnupg" --kill all >/dev/null 2>&1 || true
}
trap 'end_agent; rm -rf "$private"' EXIT
mkdir "$private/tmp"
export TMPDIR=$private/tmp

# The signing variables (scripts/sign-release.sh names them) reach the signing steps alone
# (sign_with): installing and building run without any. Files they name are taken as absolute
# paths.
signing_environment=(env)
certificate=${ZQ4_SIGN_PKCS12:-}${ZQ4_SIGN_PKCS11_MODULE:-} gpg_key=${ZQ4_SIGN_GPG_KEY:-}
for variable in $(compgen -v ZQ4_SIGN_); do
    value=${!variable:-}
    unset "$variable"
    [ -n "$value" ] || continue
    case "$variable:$value" in
        *_KEY:* | *_URL:* | *:pkcs11:*) ;;
        *) value=$(realpath -m -- "$value") ;;
    esac
    signing_environment+=("$variable=$value")
done
# gpg signs from a copy of its home, with an agent of its own (one keeps a passphrase it was
# given for a while), ended with the release.
if [ -n "$gpg_key" ]; then
    home=${GNUPGHOME:-$HOME/.gnupg}
    [ -d "$home" ] || fail "ZQ4_SIGN_GPG_KEY is given, but there is no gpg home at $home"
    mkdir -m 700 "$private/gnupg"
    find "$home" -mindepth 1 -maxdepth 1 ! -name 'S.*' ! -name '.#*' ! -name '*.lock' ! -name random_seed \
         -exec cp -r -- {} "$private/gnupg/" \;
    signing_environment+=("GNUPGHOME=$private/gnupg")
fi

image=${ZQ4_FIRMWARE_IMAGE:-} demo=0
while [ $# -gt 0 ]; do
    case "$1" in
        --firmware) [ $# -ge 2 ] || fail "--firmware needs the image's path"; image=$2; shift 2 ;;
        --demo)     demo=1; shift ;;
        *)          fail "unknown option $1 (release.sh --firmware IMAGE, or release.sh --demo)" ;;
    esac
done
[ -z "$image" ] || image=$(realpath -m -- "$image")

cd "$(dirname "$0")/.."
tree=$PWD
stand_in=$tree/resources/firmware.bin

if [ "$demo" = 1 ]; then
    [ -z "$image" ] || fail "--demo makes a release from the stand-in image; it takes no other image ($image)"
    image=$stand_in
else
    [ -n "$image" ] || fail "no firmware image given: the stand-in of the tests (resources/firmware.bin) is no ZQ-4 firmware. Give the real image: release.sh --firmware IMAGE (or ZQ4_FIRMWARE_IMAGE=IMAGE); or make a demo release from the stand-in: release.sh --demo"
    [ -f "$image" ] || fail "the firmware image $image does not exist"
    ! cmp -s "$image" "$stand_in" \
        || fail "$image is the stand-in image of the tests, not ZQ-4 firmware; give the real image, or make a demo release: release.sh --demo"
fi

out=$(realpath -m "${ZQ4_RELEASE_DIR:-$tree}")
# The build's paths reach the script makensis reads, where $ and " are its own, and the shell
# line the Windows resource compiler (windres) runs its preprocessor with, unquoted: a path that
# holds such a character is refused rather than read as something else.
case "$out" in
    *[\$\"\`\\\']* | *$'\n'*) fail "the release folder $out holds a character that the Windows build cannot carry (\$, \", \`, \\, ' or a line break): choose a folder without one (ZQ4_RELEASE_DIR)" ;;
esac
[ -z "$(git status --porcelain --untracked-files=normal)" ] \
    || fail "the tree has changes that are not committed: $(git status --short | head -5)"

build=$out/build-release
dist=$out/dist
jobs=${ZQ4_JOBS:-$(nproc)}
echo "release: making the release of $(git rev-parse --short HEAD) in $out"

bash scripts/setup.sh --windows
# Every certificate and key named makes a trial signature, checked, before anything is built.
signing=$("${signing_environment[@]}" bash scripts/sign-release.sh status)
end_agent

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
# Everything is compiled afresh: a compiler cache told to overlook time macros hands back objects
# carrying another commit's compile time (JUCE's __DATE__ and __TIME__, which follow
# SOURCE_DATE_EPOCH), and the release would differ from a build of its source.
export CCACHE_DISABLE=1
export TZ=UTC LC_ALL=C.UTF-8
umask 022

version=$(sed -n 's/^project *(ZQ4FirmwareUpdater VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
mark=""
[ "$demo" = 0 ] || mark=-demo
name=zq4-updater-$version$mark
image_options=(-DZQ4_FIRMWARE_IMAGE="$image" -DZQ4_DEMO="$([ "$demo" = 1 ] && echo ON || echo OFF)")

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
nice cmake -S "$source" -B "$build/linux" -DCMAKE_BUILD_TYPE=Release -DZQ4_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
     "${image_options[@]}" >/dev/null
nice cmake --build "$build/linux" -j"$jobs" --target zq4_updater zq4_notices zq4_docs zq4_icon
(cd "$build/linux" && cpack -G DEB -B "$build/linux/package" >/dev/null)
cp "$build/linux/package"/*.deb "$dist/"
lintian --fail-on error,warning "$dist"/*.deb || fail "lintian finds fault with the Debian package"

#==============================================================================================
# The Windows program and its installer, with libraries built from Debian's sources for this
# release alone, in its private folder (whose name, unlike the release folder's, holds nothing
# that libtool or pkg-config trip on; the program does not depend on where they lie).
sign_with() { "${signing_environment[@]}" bash "$source/scripts/sign-release.sh" "$@"; }
unset ZQ4_WINDOWS_DEPS
deps=$private/windows-deps
bash "$source/scripts/windows-deps.sh" "$deps"
nice cmake -S "$source" -B "$build/windows" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/windows/mingw-w64-x86_64.cmake" \
     -DZQ4_WINDOWS_DEPS="$deps" -DCMAKE_BUILD_TYPE=Release -DZQ4_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
     "${image_options[@]}" >/dev/null
nice cmake --build "$build/windows" -j"$jobs" --target zq4_updater zq4_notices zq4_installer_pictures

# What the installer installs, stripped; the program in it signed once, when a certificate is
# given, for the portable zip file and the installer alike. makensis signs the uninstaller it
# makes (packaging/windows/PackageSteps.cmake), and the installer is signed once written.
portable=$build/windows/portable
rm -rf "$portable"
cmake --install "$build/windows" --prefix "$portable" --strip >/dev/null
sign=()
if [ -n "$certificate" ]; then
    sign_with windows "$portable/zq4-updater.exe"
    # A command of quoted words, read by bash alone (not by makensis).
    step="$(printf '%q ' "${signing_environment[@]}" bash "$source/scripts/sign-release.sh" windows)\"\$1\""
    sign=(env ZQ4_PACKAGE_PROGRAM="$portable/zq4-updater.exe" ZQ4_PACKAGE_UNINSTALLER_STEP="$step")
fi
(cd "$build/windows" && "${sign[@]}" cpack -G NSIS -B "$build/windows/package" >/dev/null)
end_agent
[ -z "$certificate" ] || sign_with windows "$build/windows/package/$name-win64.exe"
cp "$build/windows/package/$name-win64.exe" "$dist/"

# The portable program, as a zip file with the commit's times, in a folder of its own.
python3 "$source/packaging/windows/portable_zip.py" "$portable" "$dist/$name-win64-portable.zip"

#==============================================================================================
# The notes: what the release was made from, the same whether it is signed or not. The image's
# SHA-256 is the builds' own, the one the update log records.
firmware=$(cut -d' ' -f1 "$build/linux/firmware-image.sha256")
[ "$firmware" = "$(cut -d' ' -f1 "$build/windows/firmware-image.sha256")" ] || fail "the two builds carry different images"
{
    echo "ZQ-4 Firmware Updater $version, made from commit $(git rev-parse HEAD)"
    echo "Firmware image carried: $(stat -c %s "$image") bytes, SHA-256 $firmware"
    [ "$demo" = 0 ] || echo "DEMO RELEASE: the firmware image is the stand-in of the tests, not ZQ-4 firmware. Never update a real ZQ-4 with it."
    echo "The Windows program carries libraries built from these Debian source packages:"
    sed 's/^/  /' "$deps/versions"
    dpkg-query -W -f='  ${source:Package} ${source:Version} (${Package} ${Version})\n' juce-modules-source g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev
} >"$dist/$name-notes.txt"

(cd "$dist" && sha256sum -- * >SHA256SUMS)
[ -z "$gpg_key" ] || sign_with sums "$dist/SHA256SUMS"
end_agent

#==============================================================================================
# The signatures themselves, as a user checks them: each signed file and the sums.
if [ -n "$certificate" ]; then
    mkdir "$private/check"
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$dist/$name-win64-portable.zip" "$private/check"
    mapfile -t programs < <(find "$private/check" -name '*.exe' | sort)
    [ ${#programs[@]} -gt 0 ] || fail "the portable zip file holds no program"
    sign_with verify "$dist/$name-win64.exe" "${programs[@]}"
fi
[ -z "$gpg_key" ] || sign_with verify-sums "$dist/SHA256SUMS"
end_agent
echo "release $version of $(git rev-parse --short HEAD) in $dist${mark:+ (DEMO: the stand-in firmware image)}:"
cat "$dist/SHA256SUMS"
echo "$signing"
