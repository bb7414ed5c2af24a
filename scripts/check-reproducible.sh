#!/usr/bin/env bash
# Builds the release of the checked-out commit twice, in two different folders, and compares
# the two dist/ folders byte for byte (scripts/release.sh). Costs two full builds for Linux and
# Windows, so it is run by hand rather than by the test suite:
#   check-reproducible.sh --firmware IMAGE [WORK]   the release with that firmware image
#   check-reproducible.sh --demo [WORK]             the demo release, with the stand-in
# (WORK: a folder that does not exist yet, or an empty one; default a new folder under /tmp.)
# What it makes in WORK is removed on success, and WORK with it when it made WORK; anything else
# is left alone. The builds are unsigned whatever the environment names: a signature is made
# anew each time.
# Each build runs from a clone of the commit of its own, so work on this tree can go on
# meanwhile. Both compile everything afresh (no ccache), the Windows libraries included (each
# release builds its own). On a difference it keeps both builds for diffoscope.
set -euo pipefail

release_options=()
case "${1:-}" in
    --firmware) [ $# -ge 2 ] || { echo "check-reproducible: --firmware needs the image's path" >&2; exit 2; }
                release_options=(--firmware "$(realpath -- "$2")"); shift 2 ;;
    --demo)     release_options=(--demo); shift ;;
    *)          echo "usage: check-reproducible.sh --firmware IMAGE [WORK] | --demo [WORK]" >&2; exit 2 ;;
esac
for variable in $(compgen -v ZQ4_SIGN_); do
    unset "$variable"
done

# The folder is this script's, made here, or an empty one given; a folder that holds anything
# is someone else's and is refused before anything is built.
[ $# -le 1 ] || { echo "usage: check-reproducible.sh --firmware IMAGE [WORK] | --demo [WORK]" >&2; exit 2; }
if [ $# = 1 ]; then
    work=$(realpath -m -s -- "$1")
    made_work=0
    if [ -e "$work" ] || [ -L "$work" ]; then
        [ -d "$work" ] && [ ! -L "$work" ] || { echo "check-reproducible: $work is not a folder" >&2; exit 2; }
        [ -z "$(ls -A -- "$work")" ] || { echo "check-reproducible: $work is not empty; give a new or an empty folder (what is in it stays)" >&2; exit 2; }
    else
        mkdir -p -- "$work"
        made_work=1
    fi
else
    work=$(mktemp -d /tmp/zq4-reproducible.XXXXXX)
    made_work=1
fi
made=("$work/one" "$work/two" "$work/one.log" "$work/two.log")

cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
export CCACHE_DISABLE=1

for run in one two; do
    echo "== build $run of $(git rev-parse --short "$commit") in $work/$run"
    git clone -q --no-checkout . "$work/$run/tree"
    git -C "$work/$run/tree" checkout -q --detach "$commit"
    ZQ4_RELEASE_DIR=$work/$run bash "$work/$run/tree/scripts/release.sh" "${release_options[@]}" >"$work/$run.log" 2>&1 \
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
    echo "reproducible: both builds of $commit gave the same bytes"
    rm -rf -- "${made[@]}"
    [ "$made_work" = 0 ] || rmdir -- "$work"
else
    echo "NOT reproducible; compare with: diffoscope $work/one/dist/FILE $work/two/dist/FILE"
fi
exit "$status"
