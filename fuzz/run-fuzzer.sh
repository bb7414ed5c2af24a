#!/bin/sh
# Runs one fuzzer for a bounded time on a seed corpus that it must not change.
#   run-fuzzer.sh <fuzzer> <seconds> <seed corpus> <artifact dir> [libFuzzer options...]
# New inputs are written to a scratch directory that is removed afterwards; an input that makes
# the fuzzer fail is kept in the artifact directory.
set -eu

fuzzer=$1
seconds=$2
seeds=$3
artifacts=$4
shift 4

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$artifacts"

"$fuzzer" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$scratch" "$seeds"
