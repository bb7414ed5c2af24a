#!/usr/bin/env bash
# The Windows libraries kept between builds are used only as they were built:
#   cached_libraries_test.sh PREFIX
# scripts/windows-deps.sh --check passes on a copy of the build's libraries (PREFIX), and fails,
# naming what changed, once a library has bytes added, its versions are edited, or a file is
# added or removed; without --check such a folder is built again.
set -euo pipefail

prefix=$(realpath "$1")
source_dir=$(realpath "$(dirname "$0")/../..")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mode="cached libraries"
source "$(dirname "$0")/../support/fail.sh"

check() { bash "$source_dir/scripts/windows-deps.sh" --check "$work/deps" >"$work/out.txt" 2>&1; }

cp -a "$prefix" "$work/deps"
check || fail "the build's own libraries are not taken: $(cat "$work/out.txt")"

# what changes | how | what the check names
while IFS='|' read -r what how expected; do
    rm -rf "$work/deps"
    cp -a "$prefix" "$work/deps"
    (cd "$work/deps" && eval "$how")
    if check; then
        fail "a cache where $what is taken"
    fi
    grep -qF -- "$expected" "$work/out.txt" || fail "$what: no '$expected' in: $(cat "$work/out.txt")"
    echo "noticed: $what"
done <<'ROWS'
bytes added to libusb|printf 'more' >>lib/libusb-1.0.a|changed since it was built: ./lib/libusb-1.0.a
a version edited|sed -i 's/^libpng1.6 .*/libpng1.6 1.6.39-2/' versions|changed since it was built: ./versions
a header added|echo '#define EXTRA 1' >include/extra.h|added or removed since it was built: ./include/extra.h
a library removed|rm lib/libjpeg.a|changed since it was built: ./lib/libjpeg.a
ROWS

echo "PASS (cached libraries): the build's libraries taken; a changed library, version, added or removed file noticed"
