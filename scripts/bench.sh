#!/usr/bin/env bash
# Measures the updater against the emulated ZQ-4 bootloader and writes the performance report
# (Markdown): whole updates against the floor the design allows and against dfu-util, the
# engine's cost per pass, idle CPU, how long the message thread waits, start-up and memory,
# and the timeline of one update as a PNG. Judges no figure; exits with 1 only when a figure
# could not be taken.
#
#   bench.sh [--quick] [--build-dir DIR] [--out DIR] [--report FILE] [--plot FILE]
#
# The full run takes about seven minutes (f4 timing: each update takes about a minute, and the
# message thread is watched for as long at rest) and writes docs/performance.md with the
# timeline docs/performance-timeline.png.
# --quick uses instant timing, a 32 KB part of the image and short windows: it shows that
# every figure can be taken, in seconds, not what the figures are. It writes its report and
# timeline into the --out folder, never into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

quick=0
build=build
out=""
report=""
plot=""

while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1; shift ;;
        --build-dir) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --report) report=$2; shift 2 ;;
        --plot) plot=$2; shift 2 ;;
        *) echo "usage: bench.sh [--quick] [--build-dir DIR] [--out DIR] [--report FILE] [--plot FILE]" >&2; exit 2 ;;
    esac
done

out=${out:-$build/bench}
if [ "$quick" = 1 ]; then
    report=${report:-$out/performance.md}
    plot=${plot:-$out/timeline.png}
else
    report=${report:-docs/performance.md}
    plot=${plot:-docs/performance-timeline.png}
fi
bin=$build/bin
mkdir -p "$out" "$(dirname "$report")" "$(dirname "$plot")"
image=$root/resources/firmware.bin

if [ "$quick" = 1 ]; then
    timing=instant bytes=32768 idle_seconds=1 startup_runs=1 updates=1 with_update=NO-UPDATE idle_probe_ms=300
    bridge_runs=1
    head -c "$bytes" "$image" >"$out/image.bin"
    image=$out/image.bin
else
    timing=f4 bytes=0 idle_seconds=10 startup_runs=5 updates=3 with_update=UPDATE idle_probe_ms=60000
    bridge_runs=15
fi

for program in zq4-engine-bench zq4-panel-bench zq4-window-timer zq4-idle-baseline zq4-updater zq4-updater-without-atspi dfuse-emulator; do
    [ -x "$bin/$program" ] || { echo "bench: $bin/$program is missing; build first (scripts/build.sh)" >&2; exit 2; }
done

# Other work on the machine stretches the times; the report says how busy it was.
load_at_start=$(awk '{ print $1 ", " $2 ", " $3 }' /proc/loadavg)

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

step "update, engine at the panel's pacing, keeping the update log ($timing timing)"
rm -f "$out/updates.log"
engine_bench update --timing "$timing" --pacing panel --bytes "$bytes" --log "$out/updates.log" >"$out/paced-logged.txt"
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

step "what the bridge to Linux screen readers costs a desktop that runs none"
tests/support/with-x.sh -- bash bench/screen-reader-figures.sh "$bin" "$idle_seconds" "$bridge_runs" >"$out/screen-readers.txt"

#==============================================================================
# Figures: "name value" lines in the files above (get, calc and percent: bench/figures.sh).
figures_dir=$out
missing=$out/missing-figures
: >"$missing"
source bench/figures.sh

# Inclusive instructions of one engine call, from callgrind's listing. Found by its name in
# the bench program, not by its source file: a build without debug information names no file
# ("???:"). The ":" before the name leaves out the non-virtual thunk that forwards to it.
instructions_of() {
    awk -v fn=":STM32USBUpdater::$1(" -v missing="$missing" '
        index($0, fn) && /zq4-engine-bench\]$/ { n = $1; gsub(",", "", n); print n; found = 1; exit }
        END { if (! found) { print "nan"; print "callgrind-inclusive.txt: " substr(fn, 2) >>missing } }' \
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

milliseconds() {
    calc "%.2f ms" "$1 * 1000"
}

verdict() {
    if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "**missed**"; fi
}

paced_wall=$(get paced.txt wall)
paced_floor=$(get paced.txt floor)
logged_wall=$(get paced-logged.txt wall)
logged_floor=$(get paced-logged.txt floor)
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

# The bridge to screen readers: start-up and idle CPU with it against without it, on three
# desktops that run no screen reader (bench/screen-reader-figures.sh).
bridge_desktops=(no_session_bus session_bus_only accessibility_bus_off)
bridge_startup="" bridge_idle="" bridge_lines=0 bridge_worst_startup=0 bridge_worst_idle=0
for desktop in "${bridge_desktops[@]}"; do
    with=$(get screen-readers.txt "${desktop}_startup_with_median") without=$(get screen-readers.txt "${desktop}_startup_without_median")
    bridge_startup+="${bridge_startup:+; }$(calc "%.1f" "$with * 1000") / $(calc "%.1f ms" "$without * 1000")"
    bridge_worst_startup=$(calc "%.4f" "($with / $without - 1 > $bridge_worst_startup) ? $with / $without - 1 : $bridge_worst_startup")
    with=$(get screen-readers.txt "${desktop}_idle_with_core_share") without=$(get screen-readers.txt "${desktop}_idle_without_core_share")
    bridge_idle+="${bridge_idle:+; }$(percent "$with") / $(percent "$without")"
    bridge_worst_idle=$(calc "%.6f" "($with - $without > $bridge_worst_idle) ? $with - $without : $bridge_worst_idle")
    bridge_lines=$((bridge_lines + $(get screen-readers.txt "${desktop}_terminal_lines_with")))
done

image_bytes=$(get paced.txt bytes_written)
machine="$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(nproc) cores"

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

drawn=$out/timeline-new.png
gnuplot -e "paced='$out/paced.tsv'; passes='$out/paced-passes.tsv'; unpaced='$out/unpaced.tsv'; dfu='$out/dfu-util.tsv'; phases='$phases'; output='$drawn'; subtitle='$timing timing, $image_bytes bytes'" \
    bench/timeline.gp

#==============================================================================
# The report. Written beside its place first, so that a run that fails leaves the last
# report as it was.
os_name=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}")
picture=$(realpath -m --relative-to="$(dirname "$report")" "$plot")

if [ "$quick" = 1 ]; then
    kind="A quick run (\`--quick\`): instant timing, the first $image_bytes bytes of the image
and short windows. It shows that every figure can be taken, not what the figures are."
else
    kind="Against the emulated bootloader with its \`f4\` timing profile, the whole image
($image_bytes bytes). Where the machine's speed decides, read the ratios: wall / floor,
engine / dfu-util, updater / a bare window."
fi

{
cat <<EOF
# Performance

An update is paced on purpose: one engine call per pass of the update loop and a wait of 50 ms
after each (100 ms while tidying up), and the bootloader sets its own pace with the poll
timeouts it reports and the time it takes to erase and write. These figures show how close the
updater comes to that floor, next to dfu-util on the same emulated bootloader, and what the
program costs while it waits.

Written by \`scripts/bench.sh\`, which needs a build (\`scripts/build.sh\`) and takes about seven
minutes; \`--quick\` takes every figure in seconds and runs as the CTest test \`bench.quick\`.
Measured $(date -u +%Y-%m-%d) on $machine${os_name:+, $os_name}; load average
$load_at_start (1, 5 and 15 minutes) at the start.
$kind

| update (first engine call to the last answer) | wall | floor | wall / floor | wall / dfu-util |
|---|---|---|---|---|
| engine at the panel's pacing (50 ms per pass) | $(seconds "$paced_wall") | $(seconds "$paced_floor") | $(ratio "$paced_wall" "$paced_floor") | $(ratio "$paced_wall" "$dfu_wall") |
| engine at the panel's pacing, keeping the update log | $(seconds "$logged_wall") | $(seconds "$logged_floor") | $(ratio "$logged_wall" "$logged_floor") | $(ratio "$logged_wall" "$dfu_wall") |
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
| start to window drawn with / without the bridge to screen readers, median of $bridge_runs in turns: no session bus / a session bus / an accessibility bus not switched on | $bridge_startup (worst $(percent "$bridge_worst_startup") more) | within 10 % | $(verdict "$bridge_worst_startup <= 0.10") |
| idle CPU with / without the bridge, the same three (${idle_seconds} s) | $bridge_idle of a core (worst $(calc "%.2f" "$bridge_worst_idle * 100") points more) | within 0.2 points | $(verdict "$bridge_worst_idle <= 0.002") |
| lines the program with the bridge writes on its terminal, the same three | $bridge_lines | none | $(verdict "$bridge_lines == 0") |
| peak resident memory, $rss_when | $(calc "%.1f MB" "$rss / 1e6") | under 80 MB | $(verdict "$rss < 80e6") |

![Timeline of one update]($picture)

## How the figures are taken

- **Updates** (\`bench/EngineBench.cpp\`, program \`zq4-engine-bench\`, run under
  \`umockdev-wrapper\`): the STM32 engine is driven through the whole update on a
  \`juce::Thread\`, one call per pass, once waiting the engine's \`pollInterval\` after every
  call and once not waiting at all; then dfu-util writes the same image into a fresh emulated
  bootloader, started by the same program (as \`dfuse-emulator --timing f4 -- dfu-util ...\`
  would, but with the request log and its times at hand). Each run checks that the flash holds
  the image. The floor is taken from the emulator's log: the poll timeouts of the busy status
  answers, plus the time the bootloader held a request beyond them while it was still erasing
  or writing (the two never overlap), plus the pass waits. The main row ends with the last
  programming call; tidying up sends nothing and is ten passes of pure pause, which the second
  row counts in both the wall time and the floor. Above the floor, the engine and dfu-util pay
  the same latency of each emulated control transfer (about 1,300 for the whole image, each
  through umockdev's preload and a socket to the emulator).
- **Engine cost per pass**: the thread CPU time of each \`erase\` and \`program\` call with
  instant timing (no poll timeouts, so no waits inside the call), and callgrind's count of the
  instructions of the same calls and everything they call. A program call is six control
  transfers (set the address, two status requests, the block, two status requests), the same
  requests dfu-util sends per block. Most of its CPU time is kernel time spent in the emulated
  USB transport (compare the user-space row); of the instructions it executes in user space
  (libusb, umockdev's preload, libc), the program's own are counted apart. The engine does no
  busy polling, sends no extra request and copies no image: each block is sent from the
  embedded image.
- **Idle**: the running program for ${idle_seconds} s on an empty bus and as long with one
  bootloader, from the run time of all its threads (\`/proc/PID/task/*/schedstat\`), under Xvfb. The
  window shows the GUI library's busy progress bar at rest by design, and the library runs a
  display-refresh timer; a window that holds nothing but that bar (\`bench/IdleBaseline.cpp\`),
  measured over the same seconds, shows what they cost. What the updater adds, mainly its bus
  scans every 50 ms, is the difference.
- **Responsiveness** (\`bench/PanelBench.cpp\`, the real panel and engine under Xvfb): every
  \`MessageManagerLock\` the update thread takes is timed from gaining to release; the lock's
  constructor and destructor are wrapped at link time (\`-Wl,--wrap\`, \`bench/LockHolds.cpp\`)
  in this program only, so the panel's code is measured as the product builds it. A second
  probe posts a message every millisecond and times how long the message thread takes to run
  it, at rest and through the update.
- **Start-up** (\`bench/WindowTimer.c\`): from starting the harness with an empty bus and the
  updater until the window is mapped and first drawn into (the X Damage extension), the median
  of $startup_runs runs. **Memory**: VmHWM of the real program, read when the final box shows
  after a whole update (at rest in a quick run).
- **The bridge to screen readers** (\`bench/screen-reader-figures.sh\`): the updater against
  \`zq4-updater-without-atspi\`, the same program built without \`ui/atspi/\`, on a desktop with no
  session bus, with a session bus only, and with an accessibility bus that no screen reader has
  switched on (as GNOME runs it): start-up timed as above, the two programs taking turns; idle
  CPU of both over the same seconds; what the program writes on its terminal.
EOF

    # The build's section and the Windows section (scripts/bench-windows.sh) stay as they were
    # measured.
    if [ -f "$report" ]; then
        windows_section=$(sed -n '/^## \(The build\|The Windows program at rest, under Wine\)$/,$p' "$report")
        [ -z "$windows_section" ] || printf '\n%s\n' "$windows_section"
    fi
} >"$report.new"

if [ -s "$missing" ]; then
    echo "bench: figures that could not be taken (see the files in $out):" >&2
    sed 's/^/    /' "$missing" >&2
    rm -f "$report.new"
    exit 1
fi

mv "$drawn" "$plot"
mv "$report.new" "$report"
step "report: $report, timeline: $plot"
