#!/usr/bin/env bash
# Sets up the machine, builds the updater and starts it: against the real ZQ-4 when its
# bootloader is connected, otherwise against an emulated one that is plugged in after a second.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh

bootloader_connected() {
    local device
    for device in /sys/bus/usb/devices/*; do
        [ -r "$device/idVendor" ] && [ -r "$device/idProduct" ] || continue
        if [ "$(cat "$device/idVendor")" = "0483" ] && [ "$(cat "$device/idProduct")" = "df11" ]; then
            return 0
        fi
    done
    return 1
}

if bootloader_connected; then
    exec build/bin/zq4-updater
fi

echo "No ZQ-4 bootloader connected: starting the updater against an emulated one."
exec bash scripts/run-emulated.sh
