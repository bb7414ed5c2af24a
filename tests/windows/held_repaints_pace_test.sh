#!/usr/bin/env bash
# held-repaints-pace.exe under Wine, in a private X server (run inside tests/support/with-x.sh):
#   held_repaints_pace_test.sh PREFIX PROGRAM
# Passes when the program, whose window takes 50 ms over every paint, spent at most 60 % of
# its time painting (HeldRepaintsPace.cpp).
set -euo pipefail

prefix=$1 program=$2
mode="wine, held repaints"
source "$(dirname "$0")/wine-test-start.sh"

echo "checks: a window whose every paint takes 50 ms, kept asking for repaints for 3 s, spends at most 60 % of that time painting"
rc=0
with_time_limit 60 wine "$program" >"$work/out.txt" 2>&1 || rc=$?
cat "$work/out.txt"
[ "$rc" = 0 ] || fail "exit code $rc"
echo PASS
