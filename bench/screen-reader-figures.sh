#!/usr/bin/env bash
# What the bridge to Linux screen readers (ui/atspi/) costs a desktop that runs none: the
# updater against zq4-updater-without-atspi (the same program without the bridge), on an X
# server without a window manager (run inside tests/support/with-x.sh). Prints "name value"
# lines, for each of three desktops: no session bus at all; a session bus and no accessibility
# bus; a session bus whose accessibility bus runs but is not switched on (as GNOME runs it
# until a screen reader starts).
#   screen-reader-figures.sh BIN_DIR IDLE_SECONDS STARTUP_RUNS
#
#  - start-up: from starting the program to its window being mapped and drawn (zq4-window-timer),
#    the median of STARTUP_RUNS runs each, the two programs taking turns;
#  - idle CPU of both over the same IDLE_SECONDS, on an empty emulated bus;
#  - the lines the program with the bridge writes on its terminal (there should be none).
set -euo pipefail

bin=$1 idle_seconds=$2 startup_runs=$3
source "$bin/../user-texts.sh"
title=$window_title
emulator=$bin/dfuse-emulator
with=$bin/zq4-updater without=$bin/zq4-updater-without-atspi
work=$(mktemp -d)
started=() session_pid="" launcher_pid=""
mode="screen reader bench"

xprop -root -spy >/dev/null 2>&1 &
x_holder=$!

cleanup() {
    local process
    for process in "${started[@]}" "$launcher_pid" "$session_pid" "$x_holder"; do
        [ -z "$process" ] || kill "$process" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../tests/support/fail.sh"
source "$(dirname "$0")/../tests/support/pause.sh" "$work"

# The program under the harness (its only child), by its parent's pid.
program_of() {
    local child="" look
    for ((look = 0; look < 100; look++)); do
        child=$(awk -v parent="$1" '{ sub(/.*\) /, ""); split($0, f, " "); if (f[2] == parent) { print FILENAME; exit } }' \
                /proc/[0-9]*/stat 2>/dev/null | head -n1 | cut -d/ -f3)
        [ -n "$child" ] && { echo "$child"; return 0; }
        nap 0.05
    done
    fail "the harness started no program"
}

run_ns() {
    local task total=0
    for task in /proc/"$1"/task/*; do
        total=$((total + $(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)))
    done
    echo "$total"
}

figures() {
    local desktop=$1 name program pids=() apps=() before=() i
    # The two programs take turns, one run each, so that whatever else the machine does
    # meanwhile falls on both alike.
    : >"$work/startup-with.txt"
    : >"$work/startup-without.txt"
    for ((run = 0; run < startup_runs; run++)); do
        for name in with without; do
            program=${!name}
            "$bin/zq4-window-timer" 1 "$title" -- "$emulator" --plug-after 3600000 -- "$program" 2>/dev/null \
                | awk '$1 == "startup_median" { print $2 }' >>"$work/startup-$name.txt"
        done
    done
    for name in with without; do
        [ "$(grep -c "" "$work/startup-$name.txt")" = "$startup_runs" ] || fail "$name: a run showed no window"
        echo "${desktop}_startup_${name}_median $(sort -n "$work/startup-$name.txt" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
    done

    for name in with without; do
        program=${!name}
        "$emulator" --plug-after 3600000 -- "$program" >"$work/out-$name.txt" 2>&1 &
        pids+=($!)
        started+=($!)
    done
    for i in 0 1; do apps+=("$(program_of "${pids[$i]}")"); done
    sleep 3   # past start-up
    for i in 0 1; do before+=("$(run_ns "${apps[$i]}")"); done
    sleep "$idle_seconds"
    i=0
    for name in with without; do
        echo "${desktop}_idle_${name}_core_share $(awk -v a="$(run_ns "${apps[$i]}")" -v b="${before[$i]}" -v s="$idle_seconds" 'BEGIN { printf "%.6f", (a - b) / (s * 1e9) }')"
        i=$((i + 1))
    done
    for i in 0 1; do kill "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
    started=()
    echo "${desktop}_terminal_lines_with $(grep -c "" "$work/out-with.txt" || true)"
}

# Startup is timed in turns: the first of a pair may find the caches colder.
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
figures no_session_bus

read -r DBUS_SESSION_BUS_ADDRESS session_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | tr '\n' ' '; echo)
export DBUS_SESSION_BUS_ADDRESS
figures session_bus_only

/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 &
launcher_pid=$!
for ((look = 0; look < 100; look++)); do
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress >/dev/null 2>&1 && break
    nap 0.1
done
figures accessibility_bus_off
