#!/usr/bin/env bash
# Measures the updater against the emulated ZQ-4 bootloader and prints a table (Markdown):
# whole updates against the floor the design allows and against dfu-util, the engine's cost
# per pass, idle CPU, how long the message thread waits, start-up and memory. Draws the
# timeline of one update as a PNG. Prints figures; asserts nothing about them.
#
#   bench.sh [--quick] [--build-dir DIR] [--out DIR] [--plot FILE]
#
# The full run takes about seven minutes (f4 timing: each update takes about a minute, and the
# message thread is watched for as long at rest).
# --quick uses instant timing, a 32 KB part of the image and short windows: it shows that
# every figure can be taken, in seconds, not what the figures are.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
build=build
out=""
plot=""

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1; shift ;;
        --build-dir) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --plot) plot=$2; shift 2 ;;
        *) echo "usage: bench.sh [--quick] [--build-dir DIR] [--out DIR] [--plot FILE]" >&2; exit 2 ;;
    esac
done

out=${out:-$build/bench}
plot=${plot:-$out/timeline.png}
bin=$build/bin
mkdir -p "$out"
image=$root/resources/firmware.bin

if [ "$quick" = 1 ]; then
    timing=instant bytes=32768 idle_seconds=1 startup_runs=1 updates=1 with_update=NO-UPDATE idle_probe_ms=300
    head -c "$bytes" "$image" >"$out/image.bin"
    image=$out/image.bin
else
    timing=f4 bytes=0 idle_seconds=10 startup_runs=5 updates=3 with_update=UPDATE idle_probe_ms=60000
fi

for program in zq4-engine-bench zq4-panel-bench zq4-window-timer zq4-idle-baseline zq4-updater dfuse-emulator; do
    [ -x "$bin/$program" ] || { echo "bench: $bin/$program is missing; build first (scripts/build.sh)" >&2; exit 2; }
done

engine_bench() {
    umockdev-wrapper "$bin/zq4-engine-bench" "$@"
}

step() {
    echo "bench: $*" >&2
}

#==============================================================================
step "update, engine at the panel's pacing ($timing timing)"
engine_bench update --timing "$timing" --pacing panel --bytes "$bytes" --timeline "$out/paced.tsv" \
    --passes "$out/paced-passes.tsv" >"$out/paced.txt"
step "update, engine without pass waits"
engine_bench update --timing "$timing" --pacing none --bytes "$bytes" --timeline "$out/unpaced.tsv" >"$out/unpaced.txt"
step "update, dfu-util $(dfu-util --version 2>/dev/null | head -n1 | awk '{ print $2 }')"
engine_bench dfu-util --timing "$timing" --image "$image" --timeline "$out/dfu-util.tsv" >"$out/dfu-util.txt"

step "engine cost per pass (instant timing)"
engine_bench pass-cost --updates "$updates" --bytes "$bytes" >"$out/pass-cost.txt"
engine_bench dfu-util --timing instant --image "$image" >"$out/dfu-util-instant.txt"

# Instructions of the engine's erase and program calls only (and what they call), counted
# by callgrind under umockdev's preload.
step "instruction counts (callgrind)"
umockdev-wrapper valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" --collect-atstart=no \
    --toggle-collect='STM32USBUpdater::erase*' --toggle-collect='STM32USBUpdater::program*' \
    "$bin/zq4-engine-bench" pass-cost --updates 1 --bytes "$bytes" >"$out/callgrind-run.txt" 2>"$out/callgrind.log"
callgrind_annotate --auto=no --inclusive=yes --threshold=100 "$out/callgrind.out" >"$out/callgrind-inclusive.txt"
callgrind_annotate --auto=no --threshold=100 "$out/callgrind.out" >"$out/callgrind-self.txt"

step "the program and the panel in an X server (idle CPU, start-up, memory, the message thread)"
tests/support/with-x.sh -- bash bench/app-figures.sh "$bin" "$timing" "$idle_seconds" "$startup_runs" "$with_update" \
    "$bytes" "$idle_probe_ms" >"$out/app.txt"

#==============================================================================
# Figures: "name value" lines in the files above.
get() {
    awk -v key="$2" '$1 == key { print $2; found = 1 } END { if (! found) print "nan" }' "$out/$1"
}

calc() {
    awk "BEGIN { printf \"$1\", $2 }"
}

# Inclusive instructions of one engine call, from callgrind's listing.
instructions_of() {
    awk -v fn="STM32USBUpdater::$1(" 'index($0, fn) && $0 ~ /Steps\.cpp:/ { gsub(",", "", $1); print $1; exit }' \
        "$out/callgrind-inclusive.txt"
}

# Instructions executed in the program's own code (the engine, libusb excluded), per call.
own_instructions() {
    awk '/^ *[0-9,]+ \(/ && /zq4-engine-bench\]$/ { n = $1; gsub(",", "", n); sum += n } END { print sum + 0 }' \
        "$out/callgrind-self.txt"
}

erase_calls=$(get callgrind-run.txt erase_calls)
program_calls=$(get callgrind-run.txt program_calls)
erase_ir=$(calc "%.0f" "$(instructions_of erase) / $erase_calls")
program_ir=$(calc "%.0f" "$(instructions_of program) / $program_calls")
own_ir=$(calc "%.0f" "$(own_instructions) / ($erase_calls + $program_calls)")

ratio() {
    if awk "BEGIN { exit !($2 > 0) }"; then calc "%.3f" "$1 / $2"; else echo "-"; fi
}

seconds() {
    calc "%.2f s" "$1"
}

percent() {
    calc "%.2f %%" "$1 * 100"
}

milliseconds() {
    calc "%.2f ms" "$1 * 1000"
}

verdict() {
    if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "**missed**"; fi
}

paced_wall=$(get paced.txt wall)
paced_floor=$(get paced.txt floor)
unpaced_wall=$(get unpaced.txt wall)
unpaced_floor=$(get unpaced.txt floor)
dfu_wall=$(get dfu-util.txt wall)
dfu_floor=$(get dfu-util.txt floor)
paced_total=$(get paced.txt wall_with_tidy_up)
paced_total_floor=$(get paced.txt floor_with_tidy_up)

erase_cpu=$(get pass-cost.txt erase_cpu_median)
program_cpu=$(get pass-cost.txt program_cpu_median)
program_user=$(get pass-cost.txt program_user_mean)
update_cpu=$(get pass-cost.txt update_cpu_mean)
dfu_update_cpu=$(get dfu-util-instant.txt process_cpu)

idle_baseline=$(get app.txt idle_baseline_core_share)
idle_empty=$(get app.txt idle_empty_bus_core_share)
idle_one=$(get app.txt idle_one_bootloader_core_share)
idle_added_empty=$(calc "%.6f" "$idle_empty - $idle_baseline")
idle_added_one=$(calc "%.6f" "$idle_one - $idle_baseline")
idle_split() {
    echo "message thread $(percent "$(get app.txt "$1_message_thread")"), update thread $(percent "$(get app.txt "$1_update_thread")")"
}

startup=$(get app.txt startup_median)
startup_mapped=$(get app.txt startup_mapped_median)
if [ "$with_update" = UPDATE ]; then
    rss=$(get app.txt peak_rss_update_bytes) rss_when="through an update"
else
    rss=$(get app.txt peak_rss_idle_bytes) rss_when="at rest (quick run: no update)"
fi

hold=$(get app.txt update_lock_hold_max)
holds=$(get app.txt update_lock_holds)
wait_max=$(get app.txt update_latency_max)
wait_p99=$(get app.txt update_latency_p99)
wait_idle=$(get app.txt idle_latency_max)
wait_max_at=$(get app.txt update_latency_max_after_press)
box_at=$(get app.txt update_to_box)

image_bytes=$(get paced.txt bytes_written)
machine="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores"

cat <<EOF
Measured $(date -u +%Y-%m-%d) on $machine; $timing timing, $image_bytes-byte image.

| update (first engine call to the last answer) | wall | floor | wall / floor | wall / dfu-util |
|---|---|---|---|---|
| engine at the panel's pacing (50 ms per pass) | $(seconds "$paced_wall") | $(seconds "$paced_floor") | $(ratio "$paced_wall" "$paced_floor") | $(ratio "$paced_wall" "$dfu_wall") |
| the same, tidy-up included (1.05 s of pauses) | $(seconds "$paced_total") | $(seconds "$paced_total_floor") | $(ratio "$paced_total" "$paced_total_floor") | $(ratio "$paced_total" "$dfu_wall") |
| engine without pass waits | $(seconds "$unpaced_wall") | $(seconds "$unpaced_floor") | $(ratio "$unpaced_wall" "$unpaced_floor") | $(ratio "$unpaced_wall" "$dfu_wall") |
| dfu-util -a 0 -s 0x08000000 -D | $(seconds "$dfu_wall") | $(seconds "$dfu_floor") | $(ratio "$dfu_wall" "$dfu_floor") | 1 |

Floor = pass waits ($(seconds "$(get paced.txt pass_waits)") at the panel's pacing) + poll timeouts
the bootloader reported ($(seconds "$(get paced.txt poll_timeouts)")) + time it held requests
while it worked ($(seconds "$(get paced.txt held)")), from the emulator's request log.

| figure | measured | target | |
|---|---|---|---|
| paced update / floor | $(ratio "$paced_wall" "$paced_floor") | within 2 % | $(verdict "$paced_wall / $paced_floor <= 1.02") |
| CPU of one erase call (median, instant timing) | $(milliseconds "$erase_cpu") = $(percent "$erase_cpu / 0.05") of a pass | well under 1 % | $(verdict "$erase_cpu / 0.05 < 0.01") |
| CPU of one program call (median) | $(milliseconds "$program_cpu") = $(percent "$program_cpu / 0.05") of a pass | well under 1 % | $(verdict "$program_cpu / 0.05 < 0.01") |
| of a program call in user space (mean; the kernel samples the split) | $(milliseconds "$program_user") = $(percent "$program_user / 0.05") of a pass | | |
| instructions per erase / program call (callgrind) | $erase_ir / $program_ir, of them $own_ir in the program's own code | | |
| CPU of a whole update, engine / dfu-util (instant timing) | $(milliseconds "$update_cpu") / $(milliseconds "$dfu_update_cpu") = $(ratio "$update_cpu" "$dfu_update_cpu") | | |
| idle CPU, empty bus (${idle_seconds} s) | $(percent "$idle_empty") of a core ($(idle_split idle_empty_bus_core_share)) | under 0.5 % | $(verdict "$idle_empty < 0.005") |
| idle CPU, one bootloader (${idle_seconds} s) | $(percent "$idle_one") of a core ($(idle_split idle_one_bootloader_core_share)) | under 0.5 % | $(verdict "$idle_one < 0.005") |
| idle CPU of a window with nothing but the library's busy progress bar, measured alongside | $(percent "$idle_baseline") of a core | | |
| idle CPU the updater adds to that: empty bus / one bootloader | $(percent "$idle_added_empty") / $(percent "$idle_added_one") of a core (ratios $(ratio "$idle_empty" "$idle_baseline") / $(ratio "$idle_one" "$idle_baseline")) | under 0.5 % | $(verdict "$idle_added_empty < 0.005 && $idle_added_one < 0.005") |
| longest hold of the message thread by the update thread | $(milliseconds "$hold") ($holds holds) | under 5 ms | $(verdict "$hold < 0.005") |
| longest wait of a message posted during the update | $(milliseconds "$wait_max"), $(seconds "$wait_max_at") after the press (final box at $(seconds "$box_at")); p99 $(milliseconds "$wait_p99"); at rest for $(calc "%.1f s" "$idle_probe_ms / 1000") before it $(milliseconds "$wait_idle") | | |
| start to window drawn (mapped), median of $startup_runs | $(seconds "$startup") ($(seconds "$startup_mapped")) | under 0.5 s | $(verdict "$startup < 0.5") |
| peak resident memory, $rss_when | $(calc "%.1f MB" "$rss / 1e6") | under 80 MB | $(verdict "$rss < 80e6") |
EOF

#==============================================================================
# The timeline: phase per time of the paced update (from the request log; tidying up from
# the engine's own timing), and bytes written per time of all three updates.
phases=$out/phases.tsv
# A phase lasts from its first request to the next phase's first (initialising from the
# first engine call, which opens the device before any request), programming to the last
# answer; tidying up sends nothing and comes from the engine bench's own times.
awk -v tidy_start="$paced_wall" -v tidy_end="$paced_total" '
    !/^#/ { if (!($4 in first)) first[$4] = $1; if ($2 > lastAnswer) lastAnswer = $2 }
    END {
        names[1] = "initialising"; names[2] = "erasing"; names[3] = "programming"
        first[1] = 0
        for (p = 1; p <= 3; ++p)
            if (p in first) printf "%s %s %d %s\n", first[p], ((p + 1) in first) ? first[p + 1] : lastAnswer, p, names[p]
        printf "%s %s 4 tidying-up\n", tidy_start, tidy_end
    }' "$out/paced.tsv" >"$phases"

gnuplot -e "paced='$out/paced.tsv'; passes='$out/paced-passes.tsv'; unpaced='$out/unpaced.tsv'; dfu='$out/dfu-util.tsv'; phases='$phases'; output='$plot'; subtitle='$timing timing, $image_bytes bytes'" \
    bench/timeline.gp
step "timeline: $plot"
