#!/usr/bin/env bash
# Builds the libraries the Windows program links statically (zlib, libpng, libjpeg-turbo and
# libusb-1.0) from Debian's source packages with MinGW-w64, into a folder kept between builds:
#   windows-deps.sh [PREFIX]          (default: $ZQ4_WINDOWS_DEPS, else build-windows-deps/)
#   windows-deps.sh --check [PREFIX]  passes when PREFIX holds what this recipe built, unchanged
# Debian ships none of them built for MinGW, and Debian's JUCE expects the image libraries
# from the system rather than bundling them. The folder is rebuilt when the versions below, this
# recipe or the toolchain file change, or when its files are no longer those it was built with
# (files.sha256, checked at every use); a build that is ready returns at once without touching
# the network. A release builds its own, for itself alone (scripts/release.sh); `versions`
# names the Debian source package and version of each library.
set -euo pipefail

check_only=0
if [ "${1:-}" = --check ]; then
    check_only=1
    shift
fi

recipe=$(realpath "$0")
source_dir=$(dirname "$(dirname "$recipe")")
prefix=$(realpath -m "${1:-${ZQ4_WINDOWS_DEPS:-$source_dir/build-windows-deps}}")
toolchain=$source_dir/cmake/windows/mingw-w64-x86_64.cmake
host=x86_64-w64-mingw32

# Source package and the upstream version it must carry: a new upstream version in Debian
# fails here rather than slipping into the program unnoticed.
sources=(
    "zlib 1.2.13"
    "libpng1.6 1.6.39"
    "libjpeg-turbo 2.1.5"
    "libusb-1.0 1.0.26"
)

# One build at a time from this source tree: a second one waits, then finds the folder ready.
exec 9<"$recipe"
flock 9

key=$(printf '%s\n' "${sources[@]}" | cat - "$recipe" "$toolchain" | sha256sum | cut -d' ' -f1)
# file_list FOLDER: every file in FOLDER but the stamp and the list of hashes, one a line.
file_list() {
    (cd "$1" && find . ! -type d ! -name stamp ! -name files.sha256 | LC_ALL=C sort)
}
# ready: the folder was built by this recipe, and holds exactly the files it was built with.
ready() {
    [ -f "$prefix/stamp" ] && [ "$(cat "$prefix/stamp")" = "$key" ] || { why="it was not built by this recipe"; return 1; }
    [ -f "$prefix/files.sha256" ] || { why="it holds no list of its files' hashes"; return 1; }
    local changed
    changed=$(cd "$prefix" && sha256sum --quiet -c files.sha256 2>/dev/null | sed 's/: FAILED.*$//' | paste -sd' ') || true
    [ -z "$changed" ] || { why="changed since it was built: $changed"; return 1; }
    changed=$(comm -3 <(file_list "$prefix") <(sed 's/^[0-9a-f]*  //' "$prefix/files.sha256" | LC_ALL=C sort) | tr -d '\t' | paste -sd' ')
    [ -z "$changed" ] || { why="files added or removed since it was built: $changed"; return 1; }
}
why=
if ready; then
    exit 0
fi
if [ "$check_only" = 1 ]; then
    echo "windows-deps: $prefix is not ready: $why" >&2
    exit 1
fi
[ ! -f "$prefix/stamp" ] || echo "windows-deps: building $prefix again: $why" >&2

echo "Building zlib, libpng, libjpeg-turbo and libusb for Windows into $prefix (about two minutes)"
work=$(mktemp -d)
finish() {
    local status=$?
    if [ "$status" != 0 ] && [ -s "$work/build.log" ]; then
        echo "windows-deps: the build failed; the end of its log:" >&2
        tail -n 40 "$work/build.log" >&2
    fi
    rm -rf "$work"
}
trap finish EXIT
staging="$prefix.new"
rm -rf "$staging"
mkdir -p "$staging/lib" "$staging/include"

#==============================================================================================
# The sources, through apt with a source list of its own for this call alone: the machine's
# main Debian archive (the release and its updates), as deb-src, read from its configuration
# (its package lists need not have been downloaded). The machine's own sources and package
# lists stay as they are.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
archive=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' \
          | awk -v release="$codename" '$2 == release { print $1; exit }')
[ -n "$archive" ] || { echo "windows-deps: no Debian archive for $codename in apt's sources" >&2; exit 1; }
suites=$(apt-get indextargets --no-release-info --format '$(REPO_URI) $(RELEASE)' 'Created-By: Packages' \
         | awk -v uri="$archive" -v release="$codename" '$1 == uri && ($2 == release || $2 == release "-updates") { print $2 }' \
         | sort -u | paste -sd' ')

{
    echo "Types: deb-src"
    echo "URIs: $archive"
    echo "Suites: $suites"
    echo "Components: main"
    if [ -f /usr/share/keyrings/debian-archive-keyring.gpg ]; then
        echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    fi
} >"$work/deb-src.sources"

mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
apt_options=(-q -o Dir::Etc::sourcelist="$work/deb-src.sources" -o Dir::Etc::SourceParts=/dev/null
             -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache")
apt-get "${apt_options[@]}" update >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }

cd "$work/src"
for entry in "${sources[@]}"; do
    read -r package upstream <<<"$entry"
    apt-get "${apt_options[@]}" source --download-only "$package" >>"$work/apt.log" 2>&1 \
        || { cat "$work/apt.log" >&2; exit 1; }
    dsc=$(ls "${package}"_*.dsc)
    version=$(sed -n 's/^Version: //p' "$dsc")
    # Debian versions read [epoch:]upstream[.dfsg]-revision.
    found=${version#*:}
    found=${found%-*}
    found=${found%.dfsg}
    if [ "$found" != "$upstream" ]; then
        echo "windows-deps: Debian offers $package $version, this recipe expects $upstream" >&2
        exit 1
    fi
    dpkg-source -x "$dsc" "$package" >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
    echo "$package $version" >>"$staging/versions"
    # The program's notices quote each library's copyright file from the source it was built from.
    mkdir -p "$staging/share/doc/$package"
    cp "$package/debian/copyright" "$staging/share/doc/$package/copyright"
    declare "version_of_${package//[.-]/_}=$version"
done

# Which source package each library comes from, read by packaging/notices/make_notices.py.
origin() {
    local archive=$1 package=$2
    local version_variable="version_of_${package//[.-]/_}"
    echo "lib/$archive $package ${!version_variable}" >>"$staging/origins"
}

#==============================================================================================
jobs=${ZQ4_JOBS:-2}
# The temporary build folder stays out of the objects (debug information, __FILE__), so that the
# libraries, and the program that carries them, do not depend on where they were built.
export CFLAGS="-O2 -ffile-prefix-map=$work=/usr/src"
cmake_for_windows() {
    local source=$1 build=$2
    shift 2
    cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DZQ4_WINDOWS_DEPS="$staging" \
         -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$staging" "$@" >>"$work/build.log" 2>&1
}
build_target() {
    cmake --build "$1" --target "$2" -j"$jobs" >>"$work/build.log" 2>&1
}

# zlib: the static library only (Debian's source leaves out the resource files its DLL needs).
cmake_for_windows zlib zlib-build
build_target zlib-build zlibstatic
cp zlib-build/libzlibstatic.a "$staging/lib/libz.a"
origin libz.a zlib
cp zlib/zlib.h zlib-build/zconf.h "$staging/include/"

# AWK=OFF: libpng's own pnglibconf.h for its default options, instead of generating it again
# (and the symbol lists only a DLL needs) through a dozen preprocessor and awk runs one after
# the other; the library comes out byte for byte the same.
cmake_for_windows libpng1.6 libpng-build -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF -DAWK=OFF
build_target libpng-build png_static
cp libpng-build/libpng16.a "$staging/lib/libpng16.a"
origin libpng16.a libpng1.6
cp libpng1.6/png.h libpng1.6/pngconf.h libpng-build/pnglibconf.h "$staging/include/"

# No SIMD (it would need nasm): the program decodes two small pictures once.
cmake_for_windows libjpeg-turbo libjpeg-build -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF
build_target libjpeg-build jpeg-static
cp libjpeg-build/libjpeg.a "$staging/lib/libjpeg.a"
origin libjpeg.a libjpeg-turbo
cp libjpeg-turbo/jpeglib.h libjpeg-turbo/jmorecfg.h libjpeg-turbo/jerror.h libjpeg-build/jconfig.h "$staging/include/"
# JUCE's JPEG loader defines JPEG_INTERNALS, which pulls in this internal header.
cp libjpeg-turbo/jpegint.h "$staging/include/"
# JUCE wraps libjpeg in a namespace of its own and takes `boolean` from there. The Windows
# jconfig.h leaves the typedef out once the Windows headers have defined their own (global)
# one, as they have by the time JUCE includes it; the same type, declared unconditionally,
# serves both.
sed -i '/^#ifndef __RPCNDR_H__/{N;N;s/.*\n\(typedef unsigned char boolean;\)\n#endif/\1/}' "$staging/include/jconfig.h"
if grep -q '__RPCNDR_H__' "$staging/include/jconfig.h" || ! grep -q '^typedef unsigned char boolean;' "$staging/include/jconfig.h"; then
    echo "windows-deps: libjpeg-turbo's jconfig.h no longer has the expected boolean typedef" >&2
    exit 1
fi

(
    cd libusb-1.0
    ./configure --host="$host" CC="$host-gcc-posix" --prefix="$staging" \
         --disable-shared --enable-static --disable-examples-build --disable-tests-build >>"$work/build.log" 2>&1
    make -j"$jobs" >>"$work/build.log" 2>&1
    make install >>"$work/build.log" 2>&1
)
origin libusb-1.0.a libusb-1.0

# libusb's pkg-config file names the folder it was installed into.
sed -i "s|$staging|$prefix|g" "$staging/lib/pkgconfig/libusb-1.0.pc"
sed -i "s|$staging|$prefix|g" "$staging/lib/libusb-1.0.la"
file_list "$staging" | (cd "$staging" && xargs -d '\n' sha256sum --) >"$staging/files.sha256"
echo "$key" >"$staging/stamp"
rm -rf "$prefix"
mv "$staging" "$prefix"
