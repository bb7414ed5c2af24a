#!/usr/bin/env bash
# Installs everything the updater, its emulator and its tests need on Debian bookworm;
# with --windows also what the Windows build and its tests need (scripts/build-windows.sh).
# Idempotent and quiet; needs root (or sudo).
set -euo pipefail

packages=(
    build-essential cmake pkg-config python3
    juce-modules-source libfreetype-dev libfontconfig1-dev fonts-dejavu-core
    libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev
    libusb-1.0-0-dev
    googletest libgtest-dev
    umockdev libumockdev-dev
    xvfb openbox xdotool x11-utils imagemagick tesseract-ocr
    dfu-util
    valgrind gnuplot-nox libxdamage-dev
    dpkg-dev desktop-file-utils lintian appstream man-db
    clang libclang-rt-14-dev
)

# MinGW-w64 for the program, makensis for its installer, Wine and pefile to test both.
windows_packages=(
    g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    nsis wine wine64 python3-pefile wmctrl
)

if [ "${1:-}" = --windows ]; then
    packages+=("${windows_packages[@]}")
fi

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
    as_root=(sudo)
fi

echo "Installing: ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
