#!/usr/bin/env bash
# A bootloader that misbehaves at random, for as long as asked: the random-bootloader program
# (tests/reliability/RandomBootloaderTests.cpp) runs seed after seed in PROCESSES processes,
# each from a seed range of its own, in a build made with --coverage (or with a sanitizer). At the
# end it prints the figures: runs, failing runs, distinct request sequences, and the engine's
# lines covered (gcov, engine/*.cpp). Every failing seed is printed with the one-line command that
# replays it.
#   random-bootloader.sh [--seconds S] [--from N] [--processes P] [--build DIR] [--sanitizer KIND]
#                        [--nice N] [--no-run] [--write-docs]
#     --seconds S       how long each process runs (default 60)
#     --from N          the first seed (default 1); process i starts at N + i * 100000000
#     --processes P     how many processes side by side (default 1)
#     --build DIR       the build folder (default build-coverage, or the sanitizer's folder of
#                       scripts/sanitize.sh); configured and built when needed
#     --sanitizer KIND  address (with UBSan) or thread: a build with that sanitizer and its
#                       options and suppressions, as scripts/sanitize.sh has them; no coverage,
#                       and twice the time allowance per request (ZQ4_RANDOM_SLACK, default 2)
#     --nice N          runs the processes at this niceness (default 0)
#     --no-run          prints (and writes) the figures of the last run in DIR instead of running
#     --write-docs      writes the figures into docs/reliability.md, in a section of their own
# Exits with 1 when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=60
from=1
processes=1
build=""
sanitizer=""
niceness=0
write_docs=0
run=1

while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --from) from=$2; shift 2 ;;
        --processes) processes=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --sanitizer) sanitizer=$2; shift 2 ;;
        --nice) niceness=$2; shift 2 ;;
        --no-run) run=0; shift ;;
        --write-docs) write_docs=1; shift ;;
        *) echo "usage: $0 [--seconds S] [--from N] [--processes P] [--build DIR] [--sanitizer address|thread] [--nice N] [--no-run] [--write-docs]" >&2; exit 2 ;;
    esac
done

suppressions="$(pwd)/tests/reliability/sanitizers"
case "$sanitizer" in
    "") build=${build:-build-coverage}
        environment=(env)
        configure=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG --coverage"
                   -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG --coverage"
                   -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage) ;;
    address)
        build=${build:-${ZQ4_ASAN_DIR:-build-asan-ubsan}}
        environment=(env "ZQ4_RANDOM_SLACK=${ZQ4_RANDOM_SLACK:-2}" "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1"
                     "LSAN_OPTIONS=suppressions=$suppressions/lsan.supp:print_suppressions=0"
                     "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$suppressions/ubsan.supp")
        configure=("-DZQ4_SANITIZE=address;undefined") ;;
    thread)
        build=${build:-${ZQ4_TSAN_DIR:-build-tsan}}
        environment=(env "ZQ4_RANDOM_SLACK=${ZQ4_RANDOM_SLACK:-2}" "TSAN_OPTIONS=suppressions=$suppressions/tsan.supp:print_suppressions=0:second_deadlock_stack=1")
        configure=(-DZQ4_SANITIZE=thread) ;;
    *) echo "--sanitizer: address or thread" >&2; exit 2 ;;
esac

# The engine's objects: the library with libusb and its protocol pieces.
engine_objects=("$build/engine/CMakeFiles/zq4_engine.dir" "$build/engine/CMakeFiles/zq4_protocol.dir")
out="$build/random-bootloader"
status=0

if [ "$run" = 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${configure[@]}" >/dev/null
    fi
    cmake --build "$build" -j"${ZQ4_JOBS:-$(nproc)}" --target random_bootloader_tests >/dev/null

    find "${engine_objects[@]}" -name '*.gcda' -delete
    rm -rf "$out"
    mkdir -p "$out"
    program="$(pwd)/$build/bin/random-bootloader"
    echo "processes $processes, $seconds s each, seeds from $from${sanitizer:+, under the $sanitizer sanitizer}" >"$out/settings"

    # Each process runs its seeds 200 at a time, a program run per batch: umockdev's preload
    # keeps two descriptors of every emulated bus a process makes, and aborts a process that
    # has made a few thousand (fd_map_add(): overflow). A batch that crashes is named with the
    # seed it was running, and the process goes on after that seed, so that the run ends with
    # its figures when its time is up.
    run_seeds() {
        local i=$1 seed=$((from + $1 * 100000000)) started=$SECONDS rc last left
        while ((SECONDS - started < seconds)); do
            left=$((seconds - (SECONDS - started)))
            rc=0
            "${environment[@]}" nice -n "$niceness" umockdev-wrapper "$program" --seeds "$seed-$((seed + 199))" --seconds "$left" \
                --sequences "$out/sequences.$i" >>"$out/runs.$i" 2>&1 || rc=$?
            last=$(grep -o '^seed [0-9]*' "$out/runs.$i" | tail -n 1 | cut -d' ' -f2)
            if ((rc > 1)); then
                # The crashed seed printed nothing yet: it is the one after the last printed.
                crashed=$(( ${last:-$((seed - 1))} + 1 ))
                ((crashed >= seed)) || crashed=$seed
                echo "CRASH: exit code $rc in seed $crashed; replay: ${environment[*]} umockdev-wrapper $program --seed $crashed" >>"$out/runs.$i"
                seed=$((crashed + 1))
            else
                seed=$((${last:-$((seed - 1))} + 1))
            fi
        done
    }

    pids=()
    for ((i = 0; i < processes; i++)); do
        run_seeds "$i" &
        pids+=($!)
    done

    for pid in "${pids[@]}"; do
        wait "$pid" || status=1
    done
elif [ ! -d "$out" ]; then
    echo "no run in $out: run without --no-run first" >&2
    exit 2
fi

crashes=$(cat "$out"/runs.* | grep '^CRASH: ' || true)
[ -z "$crashes" ] || { echo "$crashes"; status=1; }

runs=$(cat "$out"/runs.* | grep -c '^seed [0-9]*: ' || true)
failing=$(cat "$out"/runs.* | grep -c '^  replay: ' || true)
[ "$failing" = 0 ] || status=1
sequences=$(cat "$out"/sequences.* | sort -u | wc -l)

crashed=$(cat "$out"/runs.* | grep -c '^CRASH: ' || true)

# The engine's lines, as gcov counts them in its sources (not in the headers it shares).
coverage="not measured (a sanitizer build)"
[ -n "$sanitizer" ] || coverage=$(for objects in "${engine_objects[@]}"; do gcov -n -o "$objects" "$objects"/*.gcno 2>/dev/null || true; done | python3 -c '
import re, sys
executed = total = 0
name = None
seen = set()
for line in sys.stdin:
    found = re.match(r"File .(?:\.{1,2}/)*(engine/(?:protocol/)?[^/]+\.cpp).", line)
    if found:
        name = found.group(1) if found.group(1) not in seen else None
        continue
    lines = re.match(r"Lines executed:([\d.]+)% of (\d+)", line)
    if lines and name:
        seen.add(name)
        executed += round(float(lines.group(1)) * int(lines.group(2)) / 100)
        total += int(lines.group(2))
        name = None
print(f"{executed} of {total} ({100 * executed / max(total, 1):.1f} %)")
')

echo
cat "$out"/runs.* | grep -A12 '^  plan: ' || true
echo
cat "$out/settings" 2>/dev/null || echo "processes $processes, $seconds s each, seeds from $from"
echo "runs $runs, failing $failing, crashed program runs $crashed"
echo "distinct request sequences $sequences"
echo "engine lines covered $coverage"

if [ "$write_docs" = 1 ]; then
    python3 - "$runs" "$failing" "$crashed" "$sequences" "$coverage" "$processes" "$seconds" "$from" "$sanitizer" "$(git rev-parse --short HEAD)" <<'EOF'
import datetime, re, sys
runs, failing, crashed, sequences, coverage, processes, seconds, first, sanitizer, commit = sys.argv[1:]
section_heading = "## A bootloader that misbehaves at random"
heading = "### Figures of the last long run" + {"": "", "address": " under AddressSanitizer + UBSan", "thread": " under ThreadSanitizer"}[sanitizer]
figures = f"""{heading}

Written by `scripts/random-bootloader.sh --write-docs{" --sanitizer " + sanitizer if sanitizer else ""}` ({datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC, at commit {commit}):
{processes} process(es) for {seconds} s each, seeds from {first} on (process i from {first} + i x 100000000), 200 seeds per program run.

| figure | value |
|---|---|
| runs | {runs} |
| failing runs | {failing} |
| program runs that crashed | {crashed} |
| distinct request sequences | {sequences} |
| engine lines covered (gcov, engine/*.cpp) | {coverage} |
"""
path = "docs/reliability.md"
text = open(path).read()
if section_heading not in text:
    text = text.rstrip("\n") + "\n\n" + section_heading + "\n\n" + figures
else:
    start = text.find(heading + "\n", text.find(section_heading))
    if start < 0:
        at = text.find("\n## ", text.find(section_heading) + len(section_heading))
        at = len(text) if at < 0 else at + 1
        text = text[:at].rstrip("\n") + "\n\n" + figures + ("\n" + text[at:] if at < len(text) else "")
    else:
        rest = re.search(r"\n#{2,3} ", text[start + len(heading):])
        text = text[:start] + figures + ("\n" + text[start + len(heading) + rest.start() + 1:] if rest else "")
open(path, "w").write(text)
print("docs/reliability.md: section written")
EOF
fi

exit "$status"
