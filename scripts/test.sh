#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the Linux program's, then the
# Windows program's (cross-built into build-windows/, run under Wine). Fails if either fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/build.sh
bash scripts/build-windows.sh

status=0
ctest --test-dir build --output-on-failure -j"$(nproc)" || status=$?
# The Windows tests take turns with one Wine prefix; their results also go to a JUnit file.
ctest --test-dir build-windows --output-on-failure --output-junit junit.xml || status=$?
exit "$status"
