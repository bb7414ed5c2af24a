#!/usr/bin/env bash
# Runs the reliability suite and prints its table (Markdown): every case with what was expected,
# what was observed and whether it passed. The README's "Reliability" section is this output.
#   reliability-report.sh [--build DIR] [--no-run] [--sanitize] [--readme]
#     --build DIR  the build folder (default: build); it is configured and built when needed
#     --no-run     print the table from the results of the last run
#     --sanitize   also run scripts/sanitize.sh (sanitizer builds of their own, see there for
#                  their folders; slow) and add its rows
#     --readme     also put the table into README.md, between the markers of its
#                  "Reliability" section
# Exits with 1 when a case failed or a test left no rows.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
run=1
sanitize=0
readme=0

while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --no-run) run=0; shift ;;
        --sanitize) sanitize=1; shift ;;
        --readme) readme=1; shift ;;
        *) echo "usage: $0 [--build DIR] [--no-run] [--sanitize] [--readme]" >&2; exit 2 ;;
    esac
done

results="$build/reliability-results"

if [ "$run" = 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi

    cmake --build "$build" -j"$(nproc)" >/dev/null
    rm -rf "$results"
    mkdir -p "$results"

    # The suite, and the fuzzers of what the device sends, whose run counts go into the table.
    ctest --test-dir "$build" -L 'reliability|fuzz' -j"$(nproc)" --output-on-failure -V \
        >"$results/ctest.log" 2>&1 || true

    if [ "$sanitize" = 1 ]; then
        bash scripts/sanitize.sh --results "$results/sanitize.tsv" >"$results/sanitize.log" 2>&1 || true
    fi
fi

[ -d "$results" ] || { echo "no results in $results: run without --no-run first" >&2; exit 1; }

table=$(mktemp)
trap 'rm -f "$table"' EXIT
status=0

python3 - "$results" >"$table" <<'EOF' || status=$?
import glob, os, re, sys
import xml.etree.ElementTree as ET

results = sys.argv[1]
rows = []        # (area, case, expected, observed, result)
problems = []

# Engine-level tables: one or more rows per test, in the test's XML properties.
for path in sorted(glob.glob(os.path.join(results, "*.xml"))):
    for case in ET.parse(path).iter("testcase"):
        name = case.get("classname") + "." + case.get("name")
        properties = {p.get("name"): p.get("value") for p in case.iter("property")}
        numbers = sorted({int(m.group(1)) for key in properties for m in [re.match(r"row(\d+)\.", key)] if m})
        failed = case.find("failure") is not None

        for n in numbers:
            get = lambda field: properties.get(f"row{n}.{field}", "")
            rows.append((get("area"), get("case"), get("expected"), get("observed"), get("result")))

        if not numbers:
            problems.append(f"{name} recorded no row" + (" (it failed)" if failed else ""))
        elif failed and all(properties.get(f"row{n}.result") == "pass" for n in numbers):
            problems.append(f"{name} failed outside its rows")

# Application-level and sanitizer cases: one row per line.
for path in sorted(glob.glob(os.path.join(results, "*.tsv"))):
    for line in open(path, encoding="utf-8"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) == 5:
            rows.append(tuple(fields))

# The fuzzers: their run counts, from the test log.
log_path = os.path.join(results, "ctest.log")
if os.path.exists(log_path):
    log = open(log_path, encoding="utf-8", errors="replace").read()
    for fuzzer, what in (("layout_fuzzer", "layout string parser"), ("status_fuzzer", "status answer decoder")):
        started = re.search(rf"Start\s+(\d+): fuzz\.{fuzzer}\b", log)
        if started is None:
            continue
        number = started.group(1)
        passed = re.search(rf"Test\s+#{number}: fuzz\.{fuzzer} \.+\s+Passed", log)
        runs = re.search(rf"^{number}: stat::number_of_executed_units:\s*(\d+)", log, re.M)
        observed = (f"{int(runs.group(1)):,} inputs, no report" if runs and passed else "a report or no run (see ctest.log)")
        rows.append(("fuzzing", f"{what} under libFuzzer with ASan + UBSan (bounded run)",
                     "no crash, no sanitizer report", observed, "pass" if passed else "FAIL"))

    for test in re.findall(r"^\s*\d+/\d+ Test\s+#\d+: (reliability\.\S+) \.+\**\s*(?:Failed|Timeout|Exception)", log, re.M):
        problems.append(f"{test} failed")

# From the USB calls up to the whole program, then the tools that look for what tests miss.
areas = ["libusb call x fault", "unplug", "start state", "hostile bootloader", "odd layout string",
         "odd descriptors", "two bootloaders", "window closed", "failed update", "time limits",
         "fuzzing", "sanitizers"]
for row in rows:
    if row[0] not in areas:
        areas.append(row[0])

def cell(text):
    return text.replace("|", "\\|")

print("| area | case | expected | observed | result |")
print("|---|---|---|---|---|")
for area in areas:
    for row in rows:
        if row[0] == area:
            print("| " + " | ".join(cell(field) for field in row) + " |")

failed = [row for row in rows if row[4] != "pass"]
print()
print(f"{len(rows)} cases, {len(rows) - len(failed)} passed, {len(failed)} failed.")
for problem in problems:
    print(f"Problem: {problem}")

sys.exit(1 if failed or problems else 0)
EOF

cat "$table"

if [ "$readme" = 1 ]; then
    python3 - README.md "$table" <<'EOF'
import sys

readme_path, table_path = sys.argv[1:]
start, end = "<!-- reliability-table:start -->", "<!-- reliability-table:end -->"
text = open(readme_path, encoding="utf-8").read()

if text.count(start) != 1 or text.count(end) != 1 or text.index(start) > text.index(end):
    sys.exit("README.md has no reliability table markers")

table = open(table_path, encoding="utf-8").read().strip()
before, rest = text.split(start)
after = rest.split(end)[1]
open(readme_path, "w", encoding="utf-8").write(before + start + "\n" + table + "\n" + end + after)
EOF
fi

exit "$status"
