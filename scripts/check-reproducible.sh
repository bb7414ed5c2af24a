#!/usr/bin/env bash
# Builds the release of the checked-out commit twice, in two different folders, and compares
# the two dist/ folders byte for byte (scripts/release.sh). Costs two full builds for Linux and
# Windows, so it is run by hand rather than by the test suite:
#   check-reproducible.sh [WORK]    (default: a new folder under /tmp, removed on success)
# Both builds compile everything afresh (no ccache) and share the Windows libraries, which
# are inputs like the compilers. On a difference it keeps both folders for diffoscope.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(realpath -m "${1:-$(mktemp -d /tmp/zq4-reproducible.XXXXXX)}")
mkdir -p "$work"
export CCACHE_DISABLE=1

for run in one two; do
    echo "== build $run in $work/$run"
    ZQ4_RELEASE_DIR=$work/$run bash scripts/release.sh >"$work/$run.log" 2>&1 \
        || { tail -n 30 "$work/$run.log" >&2; echo "check-reproducible: build $run failed ($work/$run.log)" >&2; exit 1; }
done

status=0
for file in "$work/one/dist"/*; do
    name=$(basename "$file")
    other=$work/two/dist/$name
    if [ -f "$other" ] && cmp -s "$file" "$other"; then
        echo "same      $(sha256sum <"$file" | cut -d' ' -f1)  $name"
    else
        echo "DIFFERENT $name: $(sha256sum <"$file" | cut -d' ' -f1) and $( [ -f "$other" ] && sha256sum <"$other" | cut -d' ' -f1 || echo missing)"
        status=1
    fi
done
[ "$(ls "$work/one/dist")" = "$(ls "$work/two/dist")" ] || { echo "the two builds made different files"; status=1; }

if [ "$status" = 0 ]; then
    echo "reproducible: both builds gave the same bytes"
    rm -rf "$work"
else
    echo "NOT reproducible; compare with: diffoscope $work/one/dist/FILE $work/two/dist/FILE"
fi
exit "$status"
