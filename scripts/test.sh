#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the Linux program's, and the
# Windows program's (cross-built into build-windows/, run under Wine). Fails if either fails.
# The machine is set up in three parts, each starting work as soon as it is in: the compilers and
# MinGW-w64, then the Windows libraries build while what the builds need installs; then the
# Linux build starts while the rest (what the tests run, Wine among it) installs. The Windows
# side has the higher priority: its libraries, its build, then its Wine tests, which take turns
# with one Wine prefix and mostly wait, while the Linux build still keeps the cores busy. The
# Linux suite, which uses both cores, comes last. Each stage's wall time goes to
# build/stage-times.txt.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$(date +%s)
times=$(mktemp)
stage() {   # stage NAME COMMAND...: runs it and records its wall time
    local name=$1 begin status=0
    shift
    begin=$(date +%s)
    "$@" || status=$?
    printf '%-28s %4d s  (ended at %4d s)%s\n' "$name" $(($(date +%s) - begin)) $(($(date +%s) - started)) \
           "$([ "$status" = 0 ] || echo "  FAILED ($status)")" >>"$times"
    return "$status"
}

# A failed stage ends the run; what still runs beside it goes with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT

stage "setup for the libraries" bash scripts/setup.sh --windows --for-libraries
windows_log=$(mktemp)
stage "Windows libraries" bash scripts/windows-deps.sh >"$windows_log" 2>&1 &
libraries=$!

stage "setup to build" bash scripts/setup.sh --windows --to-build
stage "Linux build" nice bash scripts/build.sh &
linux=$!

# The Windows build's configuration looks for Wine.
stage "setup, the rest" bash scripts/setup.sh --windows
windows_status=0
wait "$libraries" || windows_status=$?
if [ "$windows_status" = 0 ]; then
    (
        stage "Windows build" bash scripts/build-windows.sh &&
        stage "Windows time limits" python3 tests/support/check-time-limits.py build-windows &&
        # The Windows tests take turns with one Wine prefix; their results also go to a JUnit file.
        stage "Windows suite (Wine)" ctest --test-dir build-windows --output-on-failure --output-junit junit.xml
    ) >>"$windows_log" 2>&1 &
    windows=$!
fi

status=0
wait "$linux" || status=$?
if [ "$status" = 0 ]; then
    stage "Linux time limits" python3 tests/support/check-time-limits.py build || status=$?
fi
# Under Wine a window's changes and clicks come late when other work at the same priority keeps
# both cores busy, as the Linux suite does; so that suite starts once the Windows tests are done
# (on a clean clone the Linux build, at its lower priority, takes longer anyway).
[ "$windows_status" != 0 ] || wait "$windows" || windows_status=$?
if [ "$status" = 0 ]; then
    # Twice as many tests as cores: most of them wait on a paced bootloader or an X server.
    stage "Linux suite" ctest --test-dir build --output-on-failure -j"$(( 2 * $(nproc) ))" || status=$?
fi

cat "$windows_log"
rm -f "$windows_log"
[ "$windows_status" = 0 ] || status=$windows_status

printf '%-28s %4d s\n' "whole run" $(($(date +%s) - started)) >>"$times"
mkdir -p build
cp "$times" build/stage-times.txt
rm -f "$times"
echo "Stage times (build/stage-times.txt):"
cat build/stage-times.txt
exit "$status"
