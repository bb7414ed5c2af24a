#!/usr/bin/env bash
# The release scripts take no folder they cannot use safely, and say why before anything runs:
#   release_folder_refusals_test.sh SOURCE_DIR
# scripts/check-reproducible.sh refuses a folder that holds someone's files (it removes what it
# made there once done), and scripts/release.sh a release folder whose name the installer's
# script or the Windows resource compiler would read as something else (a quote, or a command);
# the folder's files stay, and no command in its name runs.
set -euo pipefail

source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mode="release folders"
source "$(dirname "$0")/../support/fail.sh"

mkdir "$work/mine"
echo "the user's own" >"$work/mine/notes.txt"

# script | what it is given | what it says
while IFS='|' read -r script given expected; do
    rc=0
    case "$script" in
        check-reproducible) bash "$source_dir/scripts/check-reproducible.sh" --demo "$given" >"$work/out.txt" 2>&1 || rc=$? ;;
        release)            ZQ4_RELEASE_DIR=$given bash "$source_dir/scripts/release.sh" --demo >"$work/out.txt" 2>&1 || rc=$? ;;
    esac
    [ "$rc" != 0 ] || fail "$script took $given: $(tail -n 3 "$work/out.txt")"
    grep -qF -- "$expected" "$work/out.txt" || fail "$script $given: no '$expected' in: $(cat "$work/out.txt")"
    [ "$(cat "$work/mine/notes.txt")" = "the user's own" ] && [ "$(ls -A "$work/mine")" = notes.txt ] \
        || fail "$script $given changed the folder the user's file is in, or made the folder it refused"
    [ ! -e "$work/INJECTED" ] || fail "$script $given ran the command in the folder's name"
    echo "refused: $script $given"
done <<ROWS
check-reproducible|$work/mine|is not empty
release|$work/mine/\$(touch $work/INJECTED)|holds a character that the Windows build cannot carry
release|$work/mine/it's|holds a character that the Windows build cannot carry
ROWS

echo "PASS (release folders): a folder with the user's file, a folder whose name runs a command and one with a quote refused, nothing changed"
