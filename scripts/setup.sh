#!/usr/bin/env bash
# Installs everything the updater, its emulator and its tests need on Debian bookworm;
# with --windows also what the Windows build and its tests need (scripts/build-windows.sh).
#   setup.sh [--windows] [--for-libraries | --to-build]
# The two options install a part only, so that work can start while a later call installs the
# rest: --for-libraries what scripts/windows-deps.sh needs to build the Windows libraries (the
# compilers and build tools, with --windows MinGW-w64); --to-build also what the builds need
# (the Linux program with its test programs, and with --windows the Windows program and its
# installer); with neither, also the programs the tests run (X server, window manager, Wine,
# Debian's package checkers).
# Idempotent and quiet; needs root (or sudo).
set -euo pipefail

windows=0 part=everything
for option in "$@"; do
    case "$option" in
        --windows)       windows=1 ;;
        --for-libraries) part=libraries ;;
        --to-build)      part=build ;;
        *) echo "setup.sh: unknown option $option" >&2; exit 2 ;;
    esac
done

# Compilers and build tools (dpkg-source unpacks the Windows libraries' sources).
tool_packages=(build-essential cmake ninja-build pkg-config python3 dpkg-dev)

# Configuring and building the Linux program, its emulator, tests, fuzzers and benchmarks
# (configuring looks for dfu-util and umockdev-wrapper; convert makes the icons; the GUI tests'
# OCR reader, built for both programs' tests, links tesseract and ImageMagick).
build_packages=(
    juce-modules-source libfreetype-dev libfontconfig1-dev fonts-dejavu-core
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libusb-1.0-0-dev
    googletest libgtest-dev
    umockdev libumockdev-dev
    imagemagick tesseract-ocr libtesseract-dev libleptonica-dev libmagick++-dev
    dfu-util libxdamage-dev
    clang libclang-rt-14-dev
    libatk1.0-dev libatk-bridge2.0-dev
)

# What the Linux tests run (xsettingsd scales the display by 2 for the scaled window rows; the
# screen reader rows run a session bus, the accessibility bus, an Atspi client in the system
# Python, and Orca).
test_packages=(
    xvfb openbox xdotool x11-utils xsettingsd
    dbus libglib2.0-bin at-spi2-core python3-gi gir1.2-atspi-2.0 orca
    valgrind gnuplot-nox
    desktop-file-utils lintian appstream man-db devscripts
)

# MinGW-w64 for the program (and its libraries) and makensis for its installer; Wine and pefile
# to test both; osslsigncode and gpg sign a release (scripts/sign-release.sh), from a token
# through OpenSSL's PKCS#11 engine, and its tests make a throwaway certificate and key with
# openssl and gpg, and a throwaway token with SoftHSM2 and opensc's pkcs11-tool.
windows_build_packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64)
windows_installer_packages=(nsis)
windows_packages=(wine wine64 python3-pefile wmctrl osslsigncode openssl gpg gpg-agent
                  libengine-pkcs11-openssl softhsm2 opensc)

packages=("${tool_packages[@]}")
[ "$windows" = 0 ] || packages+=("${windows_build_packages[@]}")
if [ "$part" != libraries ]; then
    packages+=("${build_packages[@]}")
    [ "$windows" = 0 ] || packages+=("${windows_installer_packages[@]}")
fi
if [ "$part" = everything ]; then
    packages+=("${test_packages[@]}")
    [ "$windows" = 0 ] || packages+=("${windows_packages[@]}")
fi

# One query for all: dpkg-query names every package it knows, and only those.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | awk '/ ok installed$/ { print $1 }' || true)
missing=()
for package in "${packages[@]}"; do
    grep -qxF "$package" <<<"$installed" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

# Another apt may hold the lock for a while (a second setup, the machine's own updates): wait for
# it rather than fail at once. dpkg unpacks without syncing each file to the disk on its own (as
# Debian's container images set it up): a machine that loses power while it is set up is set up
# again.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-unsafe-io)
echo "Installing: ${missing[*]}"
"${as_root[@]}" "${apt[@]}" update -qq
"${as_root[@]}" "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
