#!/usr/bin/env bash
# A signed release's Windows files, made from this build with a throwaway certificate and
# OpenPGP key made here (run inside tests/support/with-x.sh --wm):
#   signed_release_test.sh PREFIX BUILD_DIR X_WINDOW_TOOL
# scripts/sign-release.sh signs the stripped program, from a PKCS#12 file and from a token
# (SoftHSM2 through PKCS#11), makensis the uninstaller on its way
# (packaging/windows/PackageSteps.cmake) and sign-release.sh the installer once written, as
# scripts/release.sh has them signed. osslsigncode accepts each signature against the throwaway
# authority and refuses it after one byte changed; the program, its signature removed, is the
# unsigned program byte for byte; signing beside links planted at the names next to the file
# writes nothing through them; the signed installer installs, runs and uninstalls under Wine
# like the unsigned one (installer_under_wine_test.sh), installs signed files, and is rebuilt
# byte for byte from them by scripts/rebuild-installer.sh, from a folder whose name a shell
# would run, which refuses a changed uninstaller and a stranger's signature; the password and
# the PIN show in no output; SHA256SUMS gets a detached OpenPGP signature that gpg accepts, and
# refuses once the file changed.
set -euo pipefail

prefix=$1 build=$(realpath "$2") tool=$3
mode=signed-release
source "$(dirname "$0")/wine-test-start.sh"
source "$here/../support/throwaway-signer.sh"
source_dir=$(realpath "$here/../..")
sign=$source_dir/scripts/sign-release.sh

# Every time a tool writes, the same for each packaging here: strip writes one into the program.
export SOURCE_DATE_EPOCH=1700000000

#==============================================================================================
# The throwaway authority, its code-signing certificate with key and password in a PKCS#12
# file, and an OpenPGP key in a gpg home of the test's own.
keys=$work/keys
mkdir -p "$keys"
throwaway_signer "$keys"
(
    cd "$keys"
    # What the publisher publishes: its certificate and the authority's, as its signatures carry.
    cat signer.pem ca.pem >publisher.pem
    # A stranger with a certificate from the same authority.
    openssl req -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.csr -subj "/CN=Throwaway stranger"
    openssl x509 -req -in stranger.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out stranger.pem -days 2 -extfile signer.ext
    openssl pkcs12 -export -inkey stranger.key -in stranger.pem -certfile ca.pem -out stranger.p12 -passout file:password
) >"$work/keys.log" 2>&1 || { cat "$work/keys.log" >&2; fail "openssl could not make the stranger's certificate"; }
password=$(cat "$keys/password")
export ZQ4_SIGN_PKCS12=$keys/signer.p12 ZQ4_SIGN_CA_FILE=$keys/ca.pem

export GNUPGHOME=$work/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-generate-key "Throwaway test key <test@invalid>" ed25519 sign 1d >"$work/gpg.log" 2>&1 \
    || { cat "$work/gpg.log" >&2; fail "gpg could not make the throwaway key"; }
export ZQ4_SIGN_GPG_KEY="test@invalid"

# verify FILE: osslsigncode accepts FILE's signature against the throwaway authority.
verify() { osslsigncode verify -CAfile "$keys/ca.pem" -in "$1" >"$work/verify.log" 2>&1; }
# with_one_byte_changed FILE OUT: FILE with one byte of its body inverted.
with_one_byte_changed() {
    cp "$1" "$2"
    local at=$(( $(stat -c %s "$1") / 3 ))
    local byte
    byte=$(od -An -tu1 -j "$at" -N1 "$1" | tr -d ' ')
    printf "\\$(printf '%03o' $(( 255 - byte )))" | dd of="$2" bs=1 seek="$at" conv=notrunc status=none
}
# signing COMMAND...: runs a signing step, its output kept, which must never show the password.
signing() {
    "$@" >>"$work/signing.log" 2>&1 || { cat "$work/signing.log" >&2; fail "$* failed"; }
}

#==============================================================================================
# A wrong password is found before anything is signed, and said without the password.
if ZQ4_SIGN_PASSWORD=not-it bash "$sign" status >"$work/wrong.log" 2>&1; then
    fail "a wrong password passed: $(cat "$work/wrong.log")"
fi
grep -q "cannot be opened with the password" "$work/wrong.log" || fail "a wrong password: $(cat "$work/wrong.log")"

# The password from a variable and from a file both work; it goes to the scripts through the
# environment, never on a command line.
export ZQ4_SIGN_PASSWORD=$password
signing bash "$sign" status
grep -q "^signed: the Windows program" "$work/signing.log" || fail "status: $(cat "$work/signing.log")"

#==============================================================================================
# The program, as the release strips it, signed.
cmake --install "$build" --prefix "$work/unsigned" --strip >/dev/null
unsigned=$work/unsigned/zq4-updater.exe
# signed_program_checks PROGRAM HOW: PROGRAM's signature is accepted, refused after one byte
# changed, and removed leaves the unsigned program.
signed_program_checks() {
    verify "$1" || { cat "$work/verify.log" >&2; fail "osslsigncode does not accept the program's signature ($2)"; }
    with_one_byte_changed "$1" "$work/changed.exe"
    ! verify "$work/changed.exe" || fail "osslsigncode accepts the program's signature after a byte changed ($2)"
    rm -f "$work/stripped.exe"
    osslsigncode remove-signature -in "$1" -out "$work/stripped.exe" >/dev/null
    cmp "$work/stripped.exe" "$unsigned" || fail "the signed program, its signature removed, is not the unsigned program ($2)"
}

# Signed in a shared folder where someone has put links at the names next to the file: nothing
# is written through them, and the file stays a file of its own.
shared=$work/shared
mkdir -p "$shared"
cp "$unsigned" "$shared/zq4-updater.exe"
for name in signed signing.log; do
    echo "not to be written" >"$work/victim.$name"
    ln -s "$work/victim.$name" "$shared/zq4-updater.exe.$name"
done
signing bash "$sign" windows "$shared/zq4-updater.exe"
for name in signed signing.log; do
    [ "$(cat "$work/victim.$name")" = "not to be written" ] || fail "signing wrote through the link at zq4-updater.exe.$name"
done
[ -f "$shared/zq4-updater.exe" ] && [ ! -L "$shared/zq4-updater.exe" ] || fail "the signed program is no longer a file of its own"
signed_program_checks "$shared/zq4-updater.exe" "beside planted links"

mkdir -p "$work/portable"
cp "$unsigned" "$work/portable/zq4-updater.exe"
program=$work/portable/zq4-updater.exe
signing bash "$sign" windows "$program"
# From here on, from a file.
unset ZQ4_SIGN_PASSWORD
export ZQ4_SIGN_PASSWORD_FILE=$keys/password
signing bash "$sign" status
signed_program_checks "$program" "PKCS#12 file"

# The same key and certificate on a token, SoftHSM2 through its PKCS#11 module; the PIN is given
# as the password is.
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\n' "$work/tokens" >"$SOFTHSM2_CONF"
module=/usr/lib/softhsm/libsofthsm2.so
od -An -tu4 -N4 /dev/urandom | tr -d ' \n' >"$keys/pin"
pin=$(cat "$keys/pin")
(
    cd "$keys"
    softhsm2-util --init-token --free --label zq4-test --pin "$pin" --so-pin "$pin"
    openssl pkey -in signer.key -outform DER -out signer.key.der
    openssl x509 -in signer.pem -outform DER -out signer.der
    pkcs11-tool --module "$module" --token-label zq4-test --login --pin "$pin" --write-object signer.key.der --type privkey --id 01 --label signer
    pkcs11-tool --module "$module" --token-label zq4-test --login --pin "$pin" --write-object signer.der --type cert --id 01 --label signer
) >"$work/token.log" 2>&1 || { cat "$work/token.log" >&2; fail "softhsm2 could not take the throwaway key"; }
token=(env -u ZQ4_SIGN_PKCS12 -u ZQ4_SIGN_PASSWORD_FILE ZQ4_SIGN_PKCS11_MODULE="$module"
       ZQ4_SIGN_PKCS11_KEY="pkcs11:token=zq4-test;object=signer;type=private"
       ZQ4_SIGN_PKCS11_CERT="pkcs11:token=zq4-test;object=signer;type=cert")
cp "$unsigned" "$work/token-signed.exe"
signing "${token[@]}" ZQ4_SIGN_PASSWORD="$pin" bash "$sign" status
signing "${token[@]}" ZQ4_SIGN_PASSWORD_FILE="$keys/pin" bash "$sign" windows "$work/token-signed.exe"
signed_program_checks "$work/token-signed.exe" "PKCS#11 token"
if "${token[@]}" ZQ4_SIGN_PASSWORD_FILE="$keys/password" bash "$sign" status >"$work/wrong-pin.log" 2>&1; then
    fail "a wrong PIN passed the trial signature"
fi

# The installer with it: makensis signs the uninstaller, and the installer is signed once written.
step="$(printf '%q ' bash "$sign" windows)\"\$1\""
(cd "$build" && signing env ZQ4_PACKAGE_PROGRAM="$program" ZQ4_PACKAGE_UNINSTALLER_STEP="$step" \
     cpack -G NSIS -B "$work/package")
installer=$(find "$work/package" -maxdepth 1 -name '*-win64.exe')
[ -f "$installer" ] || fail "cpack made no signed installer"
signing bash "$sign" windows "$installer"

# Another program than the built one does not go into an installer.
with_one_byte_changed "$unsigned" "$work/other.exe"
signing bash "$sign" windows "$work/other.exe"
if (cd "$build" && ZQ4_PACKAGE_PROGRAM="$work/other.exe" cpack -G NSIS -B "$work/other-package" >"$work/other.log" 2>&1); then
    fail "an installer was made with a program that is not the built one"
fi

#==============================================================================================
# The signed installer under Wine, as a user meets it.
bash "$here/installer_under_wine_test.sh" "$prefix" "$installer" "$unsigned" "$tool" \
    || fail "the signed installer does not install, run and uninstall as the unsigned one does"

# What it installs is signed: the program and the uninstaller.
windows_install_dir="$(windows_variable LOCALAPPDATA)\\Programs\\$title"
install_dir=$(unix_path "$windows_install_dir")
with_time_limit 120 wine "$installer" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the signed installer failed"; }
wine_wait 60 || fail "the installer left processes running"
cp "$install_dir/zq4-updater.exe" "$install_dir/Uninstall.exe" "$work/"
with_time_limit 60 wine "$install_dir/Uninstall.exe" /S >"$work/out.txt" 2>&1 || { cat "$work/out.txt" >&2; fail "the uninstaller failed"; }
wine_wait 60 || fail "the uninstaller did not finish"
cmp "$work/zq4-updater.exe" "$program" || fail "the installed program is not the signed program"
verify "$work/Uninstall.exe" || { cat "$work/verify.log" >&2; fail "osslsigncode does not accept the installed uninstaller's signature"; }

# The installer is this build's with these signed files, byte for byte, taken from a folder
# whose name a shell would run; not with another uninstaller, nor with a stranger's signature.
unset ZQ4_SIGN_PKCS12 ZQ4_SIGN_PASSWORD_FILE
rebuild() { bash "$source_dir/scripts/rebuild-installer.sh" -CAfile "$keys/ca.pem" "$build" "$@" "$keys/publisher.pem" >"$work/rebuild.log" 2>&1; }
odd="$work/it's \$(touch $work/INJECTED)"
mkdir -p "$odd"
cp "$work/zq4-updater.exe" "$work/Uninstall.exe" "$odd/"
rebuild "$installer" "$odd/zq4-updater.exe" "$odd/Uninstall.exe" \
    || { cat "$work/rebuild.log" >&2; fail "the signed installer is not rebuilt from its signed files"; }
grep -q "^same: .*signed by CN=Throwaway test signer" "$work/rebuild.log" || fail "rebuild-installer: $(cat "$work/rebuild.log")"
[ ! -e "$work/INJECTED" ] || fail "a command in a folder's name ran"
# signed_again FILE CERTIFICATE OUT: FILE signed again, with CERTIFICATE (PKCS#12).
signed_again() {
    rm -f "$work/unsigned-again.exe"
    osslsigncode remove-signature -in "$1" -out "$work/unsigned-again.exe" >/dev/null
    osslsigncode sign -pkcs12 "$2" -readpass "$keys/password" -h sha256 -in "$work/unsigned-again.exe" -out "$3" >/dev/null
}
with_one_byte_changed "$work/Uninstall.exe" "$work/changed-uninstaller.exe"
signed_again "$work/changed-uninstaller.exe" "$keys/signer.p12" "$work/other-uninstaller.exe"
signed_again "$installer" "$keys/stranger.p12" "$work/stranger-installer.exe"
signed_again "$work/zq4-updater.exe" "$keys/stranger.p12" "$work/stranger-program.exe"
# what is refused | installer program uninstaller | what rebuild-installer says
while IFS='|' read -r what files expected; do
    read -r -a files <<<"$files"
    if rebuild "${files[@]}"; then
        fail "the installer was rebuilt with $what: $(cat "$work/rebuild.log")"
    fi
    grep -qF "$expected" "$work/rebuild.log" || fail "$what: $(cat "$work/rebuild.log")"
done <<ROWS
a changed uninstaller|$installer $work/zq4-updater.exe $work/changed-uninstaller.exe|the signature of changed-uninstaller.exe does not verify
another uninstaller the publisher signed|$installer $work/zq4-updater.exe $work/other-uninstaller.exe|could not be rebuilt from these signed files
an installer a stranger signed|$work/stranger-installer.exe $work/zq4-updater.exe $work/Uninstall.exe|not signed with the publisher's certificate
a program a stranger signed|$installer $work/stranger-program.exe $work/Uninstall.exe|not signed with the publisher's certificate
ROWS

#==============================================================================================
# SHA256SUMS with a detached OpenPGP signature.
mkdir -p "$work/dist"
cp "$installer" "$program" "$work/dist/"
(cd "$work/dist" && sha256sum -- * >SHA256SUMS)
signing bash "$sign" sums "$work/dist/SHA256SUMS"
gpg --batch --verify "$work/dist/SHA256SUMS.asc" "$work/dist/SHA256SUMS" >"$work/gpg.log" 2>&1 \
    || { cat "$work/gpg.log" >&2; fail "gpg does not accept the signature of SHA256SUMS"; }
echo "0000  changed" >>"$work/dist/SHA256SUMS"
! gpg --batch --verify "$work/dist/SHA256SUMS.asc" "$work/dist/SHA256SUMS" >/dev/null 2>&1 \
    || fail "gpg accepts the signature of a changed SHA256SUMS"

! grep -qF -e "$password" -e "$pin" "$work/signing.log" "$work/rebuild.log" "$work/wrong.log" "$work/wrong-pin.log" \
    || fail "the password or the PIN shows in the output"

echo "PASS (signed-release): program, uninstaller and installer signed and verified, from a PKCS#12 file and from a token, a changed byte refused; no link beside the file written through; the program unsigned again is the built one; the signed installer installs under Wine and is rebuilt byte for byte from its signed files, and refused with a stranger's signature; SHA256SUMS signed"
