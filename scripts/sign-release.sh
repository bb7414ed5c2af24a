#!/usr/bin/env bash
# Signs what scripts/release.sh makes, with what the environment names; the certificate, its
# password and the key reach no command line, log or output of ours (osslsigncode reads the
# password from a file, gpg the passphrase). Every file is signed and checked inside a private
# folder of this run and only then copied onto the file named.
#   sign-release.sh status              says what the release will be signed with, or that it will
#                                       be unsigned, after a trial signature with each certificate
#                                       and key named, checked as the release's will be; fails when
#                                       one cannot be used
#   sign-release.sh windows FILE        signs the Windows program or installer FILE in place
#                                       (Authenticode, SHA-256), once its signature verifies
#   sign-release.sh sums FILE           writes FILE.asc, a detached OpenPGP signature of FILE
#   sign-release.sh verify FILE...      passes when each FILE's Authenticode signature verifies
#   sign-release.sh verify-sums FILE    passes when FILE.asc is a good signature of FILE by the key
#   sign-release.sh same SIGNED FILE    passes when SIGNED is FILE with a signature: its signature
#                                       removed, the bytes of FILE as osslsigncode leaves a file
#                                       it has signed, padded to a multiple of 8 bytes with the
#                                       PE checksum filled in (a stripped program already is)
#   sign-release.sh put SIGNED FILE     puts SIGNED in place of FILE, once they are the same
# The environment: a certificate with its key, from a PKCS#12 file (for tests and self-signed
# builds) or from a token through its PKCS#11 module (as publicly trusted keys are kept):
#   ZQ4_SIGN_PKCS12               the code-signing certificate with its private key (PKCS#12)
#   ZQ4_SIGN_PKCS11_MODULE        the token's PKCS#11 module (a .so file)
#   ZQ4_SIGN_PKCS11_KEY           the private key on the token, as a PKCS#11 URI (pkcs11:...)
#   ZQ4_SIGN_PKCS11_CERT          its certificate: a PKCS#11 URI of the one on the token, or a
#                                 PEM file (which may hold the intermediate certificates too)
#   ZQ4_SIGN_PKCS11_ENGINE        OpenSSL's PKCS#11 engine (default: libengine-pkcs11-openssl's)
#   ZQ4_SIGN_PASSWORD_FILE        a file that holds the PKCS#12 file's password or the token's
#                                 PIN, or else
#   ZQ4_SIGN_PASSWORD             the password or PIN itself
#   ZQ4_SIGN_CA_FILE              the authorities a signature must verify against (default: the
#                                 system's, /etc/ssl/certs/ca-certificates.crt)
#   ZQ4_SIGN_TIMESTAMP_URL        an RFC 3161 time-stamping server (optional; without one the
#                                 signatures stop being valid when the certificate expires)
#   ZQ4_SIGN_GPG_KEY              the OpenPGP key that signs SHA256SUMS (optional), from gpg's
#                                 own keyring (GNUPGHOME)
#   ZQ4_SIGN_GPG_PASSPHRASE_FILE  a file that holds that key's passphrase (optional)
set -euo pipefail
# No core dump holds a key while it is decrypted.
ulimit -c 0

fail() { echo "sign-release: $*" >&2; exit 1; }

private=$(umask 077 && mktemp -d)
trap 'rm -rf "$private"' EXIT

# password: the file osslsigncode reads the password or PIN from; one written from
# ZQ4_SIGN_PASSWORD lies in the private folder. optional: a token may ask for no PIN.
take_password() {
    local optional=${1:-}
    password=
    if [ -n "${ZQ4_SIGN_PASSWORD_FILE:-}" ]; then
        [ -z "${ZQ4_SIGN_PASSWORD+set}" ] || fail "give the password either in ZQ4_SIGN_PASSWORD_FILE or in ZQ4_SIGN_PASSWORD, not both"
        [ -r "$ZQ4_SIGN_PASSWORD_FILE" ] || fail "ZQ4_SIGN_PASSWORD_FILE names no readable file"
        password=$ZQ4_SIGN_PASSWORD_FILE
    elif [ -n "${ZQ4_SIGN_PASSWORD+set}" ]; then
        password=$private/password
        (umask 077 && printf '%s' "$ZQ4_SIGN_PASSWORD" >"$password")
    elif [ -z "$optional" ]; then
        fail "ZQ4_SIGN_PKCS12 is given without its password (ZQ4_SIGN_PASSWORD_FILE or ZQ4_SIGN_PASSWORD)"
    fi
}

# authenticode: fails unless a certificate is named, and sets signer to the options that sign
# with it.
authenticode() {
    if [ -n "${ZQ4_SIGN_PKCS12:-}" ]; then
        [ -z "${ZQ4_SIGN_PKCS11_MODULE:-}" ] || fail "give either a PKCS#12 file (ZQ4_SIGN_PKCS12) or a token (ZQ4_SIGN_PKCS11_MODULE), not both"
        [ -r "$ZQ4_SIGN_PKCS12" ] || fail "ZQ4_SIGN_PKCS12 names no readable file"
        take_password
        signer=(-pkcs12 "$ZQ4_SIGN_PKCS12" -readpass "$password")
    elif [ -n "${ZQ4_SIGN_PKCS11_MODULE:-}" ]; then
        [ -r "$ZQ4_SIGN_PKCS11_MODULE" ] || fail "ZQ4_SIGN_PKCS11_MODULE names no readable file"
        [ -n "${ZQ4_SIGN_PKCS11_KEY:-}" ] || fail "ZQ4_SIGN_PKCS11_MODULE is given without the key's URI (ZQ4_SIGN_PKCS11_KEY=pkcs11:...)"
        [ -n "${ZQ4_SIGN_PKCS11_CERT:-}" ] || fail "ZQ4_SIGN_PKCS11_MODULE is given without the certificate (ZQ4_SIGN_PKCS11_CERT, a pkcs11: URI or a PEM file)"
        local engine=${ZQ4_SIGN_PKCS11_ENGINE:-$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so}
        [ -r "$engine" ] || fail "no OpenSSL PKCS#11 engine at $engine (libengine-pkcs11-openssl)"
        signer=(-pkcs11engine "$engine" -pkcs11module "$ZQ4_SIGN_PKCS11_MODULE" -key "$ZQ4_SIGN_PKCS11_KEY")
        case "$ZQ4_SIGN_PKCS11_CERT" in
            pkcs11:*) signer+=(-pkcs11cert "$ZQ4_SIGN_PKCS11_CERT") ;;
            *)        [ -r "$ZQ4_SIGN_PKCS11_CERT" ] || fail "ZQ4_SIGN_PKCS11_CERT names no readable file"
                      signer+=(-certs "$ZQ4_SIGN_PKCS11_CERT") ;;
        esac
        take_password optional
        [ -z "$password" ] || signer+=(-readpass "$password")
    else
        fail "no certificate: neither ZQ4_SIGN_PKCS12 nor ZQ4_SIGN_PKCS11_MODULE is set"
    fi
    timestamp=()
    [ -z "${ZQ4_SIGN_TIMESTAMP_URL:-}" ] || timestamp=(-ts "$ZQ4_SIGN_TIMESTAMP_URL")
}

# verify FILE: the Authenticode signature of FILE verifies against the authorities.
verify() {
    local authorities=${ZQ4_SIGN_CA_FILE:-/etc/ssl/certs/ca-certificates.crt}
    osslsigncode verify -CAfile "$authorities" -in "$1" >"$private/verify.log" 2>&1 \
        || { cat "$private/verify.log" >&2; fail "the signature of $1 does not verify against the authorities in $authorities (ZQ4_SIGN_CA_FILE)"; }
}

# sign IN OUT: IN signed into OUT, which must be in the private folder, and checked.
sign() {
    osslsigncode sign "${signer[@]}" -h sha256 "${timestamp[@]}" -in "$1" -out "$2" >"$private/signing.log" 2>&1 \
        || { cat "$private/signing.log" >&2; fail "osslsigncode could not sign $1"; }
    verify "$2"
}

gpg_options() {
    options=(--batch --yes --local-user "$ZQ4_SIGN_GPG_KEY")
    if [ -n "${ZQ4_SIGN_GPG_PASSPHRASE_FILE:-}" ]; then
        [ -r "$ZQ4_SIGN_GPG_PASSPHRASE_FILE" ] || fail "ZQ4_SIGN_GPG_PASSPHRASE_FILE names no readable file"
        options+=(--pinentry-mode loopback --passphrase-file "$ZQ4_SIGN_GPG_PASSPHRASE_FILE")
    fi
}

# verify_sums FILE: FILE.asc is a good signature of FILE made by ZQ4_SIGN_GPG_KEY.
verify_sums() {
    local key
    key=$(gpg --batch --with-colons --list-keys "$ZQ4_SIGN_GPG_KEY" 2>/dev/null | awk -F: '$1 == "fpr" { print $10; exit }')
    [ -n "$key" ] || fail "ZQ4_SIGN_GPG_KEY names no key in gpg's keyring"
    gpg --batch --status-fd 1 --verify "$1.asc" "$1" >"$private/gpg-verify.log" 2>&1 \
        && grep -q "^\[GNUPG:\] VALIDSIG .* $key\$" "$private/gpg-verify.log" \
        || { cat "$private/gpg-verify.log" >&2; fail "$1.asc is no good signature of $1 by $ZQ4_SIGN_GPG_KEY"; }
}

case "${1:-}" in
    status)
        if [ -n "${ZQ4_SIGN_PKCS12:-}${ZQ4_SIGN_PKCS11_MODULE:-}" ]; then
            authenticode
            if [ -n "${ZQ4_SIGN_PKCS12:-}" ]; then
                openssl pkcs12 -in "$ZQ4_SIGN_PKCS12" -passin "file:$password" -noout 2>/dev/null \
                    || openssl pkcs12 -legacy -in "$ZQ4_SIGN_PKCS12" -passin "file:$password" -noout 2>/dev/null \
                    || fail "ZQ4_SIGN_PKCS12 cannot be opened with the password given"
            fi
            # A trial signature, checked: a script file is the smallest that osslsigncode signs as
            # it signs a program.
            printf 'Write-Output "trial"\r\n' >"$private/trial.ps1"
            sign "$private/trial.ps1" "$private/trial-signed.ps1"
            echo "signed: the Windows program, its uninstaller and its installer with Authenticode${ZQ4_SIGN_PKCS11_MODULE:+ from the token}${ZQ4_SIGN_TIMESTAMP_URL:+, time-stamped}"
        else
            echo "UNSIGNED: no code-signing certificate given (ZQ4_SIGN_PKCS12 or ZQ4_SIGN_PKCS11_MODULE)"
        fi
        if [ -n "${ZQ4_SIGN_GPG_KEY:-}" ]; then
            gpg --batch --list-secret-keys "$ZQ4_SIGN_GPG_KEY" >/dev/null 2>&1 \
                || fail "ZQ4_SIGN_GPG_KEY names no secret key in gpg's keyring"
            gpg_options
            echo trial >"$private/trial"
            gpg "${options[@]}" --armor --detach-sign --output "$private/trial.asc" "$private/trial" >"$private/gpg.log" 2>&1 \
                || { cat "$private/gpg.log" >&2; fail "ZQ4_SIGN_GPG_KEY cannot sign"; }
            verify_sums "$private/trial"
            echo "signed: SHA256SUMS with OpenPGP (SHA256SUMS.asc)"
        else
            echo "no OpenPGP signature of SHA256SUMS: no key given (ZQ4_SIGN_GPG_KEY)"
        fi
        ;;
    windows)
        [ $# = 2 ] || fail "usage: sign-release.sh windows FILE"
        authenticode
        sign "$2" "$private/signed"
        cp -- "$private/signed" "$2"
        ;;
    verify)
        [ $# -ge 2 ] || fail "usage: sign-release.sh verify FILE..."
        shift
        for file in "$@"; do
            verify "$file"
        done
        ;;
    sums)
        [ $# = 2 ] || fail "usage: sign-release.sh sums FILE"
        [ -n "${ZQ4_SIGN_GPG_KEY:-}" ] || fail "no OpenPGP key: ZQ4_SIGN_GPG_KEY is not set"
        gpg_options
        cp -- "$2" "$private/sums"
        gpg "${options[@]}" --armor --detach-sign --output "$private/sums.asc" "$private/sums"
        verify_sums "$private/sums"
        cp -- "$private/sums.asc" "$2.asc"
        ;;
    verify-sums)
        [ $# = 2 ] || fail "usage: sign-release.sh verify-sums FILE"
        [ -n "${ZQ4_SIGN_GPG_KEY:-}" ] || fail "no OpenPGP key: ZQ4_SIGN_GPG_KEY is not set"
        verify_sums "$2"
        ;;
    same|put)
        [ $# = 3 ] || fail "usage: sign-release.sh $1 SIGNED FILE"
        signed=$2 file=$3
        osslsigncode remove-signature -in "$signed" -out "$private/unsigned" >/dev/null 2>&1 \
            || fail "$signed carries no signature"
        /usr/bin/python3 - "$file" "$private/expected" <<'PYTHON'
import sys, pefile
data = open(sys.argv[1], "rb").read()
data += b"\0" * (-len(data) % 8)
pe = pefile.PE(data=data)
pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
open(sys.argv[2], "wb").write(pe.write())
PYTHON
        cmp -s "$private/unsigned" "$private/expected" || fail "$signed, its signature removed, is not $file"
        [ "$1" = same ] || cp -- "$signed" "$file"
        ;;
    *)
        sed -n '2,/^set -euo/p' "$0" | sed '$d' | sed 's/^# \{0,1\}//' >&2
        exit 2
        ;;
esac
