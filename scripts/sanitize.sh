#!/usr/bin/env bash
# The updater under sanitizers, end to end. Everything is built with AddressSanitizer +
# UndefinedBehaviorSanitizer (leak checking on), and again with ThreadSanitizer, each in a build
# folder of its own; JUCE is compiled into each, which takes a while, so this is not part of
# scripts/test.sh. Under each sanitizer it runs
#   - the engine's reliability tables against the emulated bootloader, and
#   - the real window against the emulated ZQ-4 in a private X server: a whole update and
#     failed updates, each ended with OK, and the window closed in every phase.
# Any sanitizer report fails the run it appears in. Reports raised inside third-party code
# alone (JUCE, GLib, umockdev) are suppressed by tests/reliability/sanitizers/*.supp.
#   sanitize.sh [--asan-dir DIR] [--tsan-dir DIR] [--only address|thread] [--results FILE]
# The build folders default to $ZQ4_ASAN_DIR and $ZQ4_TSAN_DIR, or build-asan-ubsan and build-tsan.
# --results appends one row per group of runs (area, case, expected, observed, pass or FAIL,
# tab-separated) for scripts/reliability-report.sh. Exits with 1 when anything failed.
set -uo pipefail
cd "$(dirname "$0")/.."

asan_dir=${ZQ4_ASAN_DIR:-build-asan-ubsan}
tsan_dir=${ZQ4_TSAN_DIR:-build-tsan}
only=""
results=""

while [ $# -gt 0 ]; do
    case "$1" in
        --asan-dir) asan_dir=$2; shift 2 ;;
        --tsan-dir) tsan_dir=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --results) results=$2; shift 2 ;;
        *) echo "usage: $0 [--asan-dir DIR] [--tsan-dir DIR] [--only address|thread] [--results FILE]" >&2; exit 2 ;;
    esac
done

source_dir=$(pwd)
suppressions="$source_dir/tests/reliability/sanitizers"
firmware="$source_dir/resources/firmware.bin"
with_x="$source_dir/tests/support/with-x.sh"
app_test="$source_dir/tests/reliability/app_reliability_test.sh"
reports='ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer|ThreadSanitizer: reported'
failures=0

[ -z "$results" ] || { mkdir -p "$(dirname "$results")"; : >"$results"; }

row() {
    local area=$1 name=$2 expected=$3 observed=$4 result=$5
    echo "$result: $area: $name: $observed"
    [ "$result" = pass ] || failures=$((failures + 1))
    [ -z "$results" ] || printf '%s\t%s\t%s\t%s\t%s\n' "$area" "$name" "$expected" "$observed" "$result" >>"$results"
}

build() {
    local dir=$1 sanitizers=$2
    echo "Building into $dir with -fsanitize=$sanitizers ..."
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DZQ4_SANITIZE=$sanitizers" >/dev/null || return 1
    cmake --build "$dir" -j"$(nproc)" --target zq4_updater dfuse-emulator x_window_tool reliability_tests >"$dir/sanitize-build.log" 2>&1 \
        || { tail -n 30 "$dir/sanitize-build.log"; return 1; }
}

# run_under KIND DIR: the engine tables and the real window under one sanitizer.
run_under() {
    local kind=$1 dir=$2 label out
    out="$dir/sanitize-results"
    rm -rf "$out"
    mkdir -p "$out"

    if [ "$kind" = address ]; then
        label="ASan + UBSan, leak checking on"
        export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
        export LSAN_OPTIONS="suppressions=$suppressions/lsan.supp:print_suppressions=0"
        export UBSAN_OPTIONS="print_stacktrace=1:suppressions=$suppressions/ubsan.supp"
        unset TSAN_OPTIONS
    else
        label="TSan"
        export TSAN_OPTIONS="suppressions=$suppressions/tsan.supp:print_suppressions=0:second_deadlock_stack=1"
        unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS
    fi

    # The engine tables.
    local rc=0 cases found
    umockdev-wrapper "$dir/bin/reliability_tests" --gtest_output="xml:$out/engine.xml" >"$out/engine.log" 2>&1 || rc=$?
    cases=$(grep -c '<testcase ' "$out/engine.xml" 2>/dev/null)
    found=$(grep -cE "$reports" "$out/engine.log")

    if [ "$rc" = 0 ] && [ "$found" = 0 ]; then
        row "sanitizers" "$label: the engine tables (${cases:-0} tests)" "every test passes, no report" "every test passes, no report" pass
    else
        row "sanitizers" "$label: the engine tables (${cases:-0} tests)" "every test passes, no report" \
            "exit code $rc, $found report line(s): see $out/engine.log" FAIL
    fi

    # The real window: whole and failed updates ended with OK, closes in every phase.
    local scenario tsv
    for scenario in failures close; do
        tsv="$out/app-$scenario.tsv"
        rc=0
        "$with_x" --wm -- "$app_test" "$scenario" "$dir/bin/dfuse-emulator" "$dir/bin/zq4-updater" \
            "$dir/bin/x-window-tool" "$firmware" "$tsv" >"$out/app-$scenario.log" 2>&1 || rc=$?

        local total bad what
        total=$(wc -l <"$tsv" 2>/dev/null || echo 0)
        bad=$(awk -F'\t' '$5 != "pass" { print $2 }' "$tsv" 2>/dev/null | paste -sd ';' -)

        if [ "$scenario" = failures ]; then
            what="the real window: a whole update and failed updates, each ended with OK ($total runs)"
        else
            what="the real window closed in every phase ($total runs)"
        fi

        if [ "$rc" = 0 ] && [ -z "$bad" ] && [ "$total" -gt 0 ]; then
            row "sanitizers" "$label: $what" "each run ends soundly, no report" "each run ends soundly, no report" pass
        else
            row "sanitizers" "$label: $what" "each run ends soundly, no report" \
                "failed: ${bad:-exit code $rc}; see $out/app-$scenario.log" FAIL
        fi
    done
}

for kind in address thread; do
    [ -z "$only" ] || [ "$only" = "$kind" ] || continue

    if [ "$kind" = address ]; then dir=$asan_dir sanitizers="address;undefined"
    else                           dir=$tsan_dir sanitizers=thread
    fi

    if build "$dir" "$sanitizers"; then
        run_under "$kind" "$dir"
    else
        row "sanitizers" "build with -fsanitize=$sanitizers" "builds" "build failed: see $dir/sanitize-build.log" FAIL
    fi
done

if [ "$failures" != 0 ]; then
    echo "FAIL: $failures sanitizer row(s) failed"
    exit 1
fi

echo "PASS: no sanitizer report"
