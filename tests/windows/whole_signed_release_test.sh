#!/usr/bin/env bash
# A whole signed demo release of the checked-out commit (scripts/release.sh, in a clone of its
# own, in a folder whose name holds a space), with a throwaway certificate whose
# password is given in the environment and an OpenPGP key with a passphrase in a gpg home of
# the test's own:
#   whole_signed_release_test.sh SOURCE_DIR
# While it runs, a watcher reads every process's environment and command line
# (/proc/*/environ, /proc/*/cmdline): neither the password nor the passphrase is ever there.
# Afterwards no process of the release is left, none of its temporary files, and no agent signs
# with the key without its passphrase; the installer and the program in the portable zip file
# verify against the throwaway authority, SHA256SUMS against the key, and the notes name the
# Debian source version of each library the Windows program carries.
set -euo pipefail

source_dir=$(realpath "$1")
work=$(mktemp -d)
watcher=
cleanup() {
    [ -z "$watcher" ] || kill "$watcher" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mode="whole signed release"
source "$(dirname "$0")/../support/fail.sh"
source "$(dirname "$0")/../support/throwaway-signer.sh"

#==============================================================================================
# The throwaway authority and certificate, and an OpenPGP key with a passphrase.
keys=$work/keys
mkdir -p "$keys"
throwaway_signer "$keys"
password=$(cat "$keys/password")
passphrase=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
printf '%s' "$passphrase" >"$keys/passphrase"
export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --pinentry-mode loopback --passphrase-file "$keys/passphrase" \
    --quick-generate-key "Throwaway test key <test@invalid>" ed25519 sign 1d >"$work/gpg.log" 2>&1 \
    || { cat "$work/gpg.log" >&2; fail "gpg could not make the throwaway key"; }
# Making the key started an agent that keeps the passphrase: end it, so that whatever signs
# later was let in by the release.
gpgconf --kill gpg-agent

#==============================================================================================
# The commit, in a folder of its own.
tree="$work/a tree"
git clone -q --no-checkout "$source_dir" "$tree"
git -C "$tree" checkout -q --detach "$(git -C "$source_dir" rev-parse HEAD)"
mkdir "$work/tmp"

# The release, with the password in its environment; every temporary file it makes goes under
# $work/tmp. At the lowest priority: the tests beside it keep their pace.
ZQ4_SIGN_PKCS12=$keys/signer.p12 ZQ4_SIGN_PASSWORD=$password ZQ4_SIGN_CA_FILE=$keys/ca.pem \
ZQ4_SIGN_GPG_KEY=test@invalid ZQ4_SIGN_GPG_PASSPHRASE_FILE=$keys/passphrase \
ZQ4_RELEASE_DIR=$tree ZQ4_JOBS=2 TMPDIR=$work/tmp \
    nice -n 19 bash "$tree/scripts/release.sh" --demo >"$work/release.log" 2>&1 &
release=$!

# The watcher starts once the release has taken the password out of its environment (its first
# line); it reads the secrets from a file, so that its own command lines hold neither.
printf '%s\n' "$password" "$passphrase" >"$work/secrets"
until grep -q "^release: making the release" "$work/release.log"; do
    kill -0 "$release" 2>/dev/null || { wait "$release" || true; cat "$work/release.log" >&2; fail "the release ended before it started"; }
    sleep 0.1
done
(
    while [ ! -e "$work/stop" ]; do
        for file in $(grep -lsF -f "$work/secrets" /proc/[0-9]*/environ /proc/[0-9]*/cmdline); do
            echo "$file $(cat "${file%/*}/comm" 2>/dev/null)"
        done >>"$work/seen"
        sleep 0.05
    done
) &
watcher=$!
status=0
wait "$release" || status=$?
touch "$work/stop"
wait "$watcher"
watcher=
[ "$status" = 0 ] || { tail -n 40 "$work/release.log" >&2; fail "release.sh ended with $status"; }
[ ! -s "$work/seen" ] || fail "the password or passphrase is in a process's environment or command line: $(sort -u "$work/seen" | head -5)"

#==============================================================================================
# Nothing of the release is left behind: no process, no temporary file, no agent that signs.
left=$(grep -lsF "$work/tmp" /proc/[0-9]*/cmdline /proc/[0-9]*/environ || true)
[ -z "$left" ] || fail "processes of the release are still running: $(for file in $left; do cat "${file%/*}/comm"; done | sort -u | paste -sd' ')"
[ -z "$(ls -A "$work/tmp")" ] || fail "the release left temporary files: $(ls -A "$work/tmp")"
echo trial >"$work/trial"
if gpg --batch --pinentry-mode error --local-user test@invalid --detach-sign --output "$work/trial.asc" "$work/trial" >/dev/null 2>&1; then
    fail "once the release has ended, an agent still signs with the key without its passphrase"
fi

# What a user checks.
dist=$tree/dist
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
gpg --batch --verify "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" >"$work/verify.log" 2>&1 \
    || { cat "$work/verify.log" >&2; fail "gpg does not accept the signature of SHA256SUMS"; }
mkdir "$work/portable"
python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$dist"/*-portable.zip "$work/portable"
for file in "$dist"/*-win64.exe $(find "$work/portable" -name '*.exe'); do
    osslsigncode verify -CAfile "$keys/ca.pem" -in "$file" >"$work/verify.log" 2>&1 \
        || { cat "$work/verify.log" >&2; fail "osslsigncode does not accept the signature of $(basename "$file")"; }
done
for package in zlib libpng1.6 libjpeg-turbo libusb-1.0; do
    grep -qE "^  $package [0-9]+:?[^ ]*-[^ ]+$" "$dist"/*-notes.txt || fail "the notes name no Debian source version of $package: $(cat "$dist"/*-notes.txt)"
done
! grep -rqsF -f "$work/secrets" "$work/release.log" "$dist" "$tree/build-release" || fail "the password or passphrase is in the release's output or files"

echo "PASS (whole signed release): signed, verified, its notes naming the libraries' Debian versions; neither secret in any process's environment or command line; nothing left running, no agent signs"
