#!/usr/bin/env bash
# Runs the real updater against one emulated ZQ-4 in its bootloader, plugged in a second
# after the updater has started: the way to see the tool work when no device is connected.
#
# usage: scripts/run-emulated.sh [dfuse-emulator options...]
#   e.g. scripts/run-emulated.sh --timing instant
#        scripts/run-emulated.sh --fault 'dnload=2#50:fail=errPROG'
# BUILD_DIR selects the build (default: build). The emulated bootloader runs with the F4
# timing unless told otherwise, so that the update takes as long as on a real device.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD_DIR:-build}
emulator="$build/bin/dfuse-emulator"
updater=${ZQ4_UPDATER:-$build/bin/zq4-updater}

for program in "$emulator" "$updater"; do
    if [ ! -x "$program" ]; then
        echo "run-emulated: $program is missing; build it first (scripts/build.sh)" >&2
        exit 1
    fi
done

exec "$emulator" --plug-after 1000 --timing f4 "$@" -- "$updater"
