#!/usr/bin/env bash
# Checks a signed Windows installer against a build from source: rebuilds it, byte for byte,
# from the Windows build of scripts/release.sh (same commit, same firmware image, no
# certificate) and the signed program and uninstaller the published installer installs.
#   rebuild-installer.sh [-CAfile AUTHORITIES] WINDOWS_BUILD INSTALLER PROGRAM UNINSTALLER PUBLISHER
#     WINDOWS_BUILD  the release's Windows build folder: build-release/windows
#     INSTALLER      the published, signed installer
#     PROGRAM        the zq4-updater.exe it installs (or the one in the portable zip file)
#     UNINSTALLER    the Uninstall.exe it installs
#     PUBLISHER      the publisher's code-signing certificate, with the intermediate certificates
#                    its signatures carry (PEM), as the publisher publishes it
#     AUTHORITIES    the authorities the signatures must verify against (PEM; default: the
#                    system's, /etc/ssl/certs/ca-certificates.crt); a private CA's certificate
# Each of the three signatures must verify against the authorities, and carry the publisher's
# certificate and no certificate that is not the publisher's. The signed program and
# uninstaller go into the rebuilt installer only once they are the built ones with a signature
# (scripts/sign-release.sh put). The installer's own signature cannot be made again without the
# certificate, so the published installer, its signature removed, is compared with the rebuilt
# one (scripts/sign-release.sh same).
# Passes when the published installer is exactly this source's, with the publisher's signatures.
set -euo pipefail

fail() { echo "rebuild-installer: $*" >&2; exit 1; }
usage="usage: rebuild-installer.sh [-CAfile AUTHORITIES] WINDOWS_BUILD INSTALLER PROGRAM UNINSTALLER PUBLISHER"
authorities=/etc/ssl/certs/ca-certificates.crt
if [ "${1:-}" = -CAfile ]; then
    [ $# -ge 2 ] || fail "$usage"
    authorities=$2
    shift 2
fi
[ $# = 5 ] || fail "$usage"
build=$(realpath -- "$1") installer=$(realpath -- "$2") program=$(realpath -- "$3") uninstaller=$(realpath -- "$4")
publisher=$(realpath -- "$5")
sign=$(realpath -- "$(dirname "$0")/sign-release.sh")
[ -f "$build/CPackConfig.cmake" ] || fail "$build is no Windows build folder (no CPackConfig.cmake)"
[ -r "$authorities" ] || fail "no authorities at $authorities"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# fingerprints PEM: the SHA-256 fingerprint of every certificate in PEM, sorted, one a line.
fingerprints() {
    rm -rf "$work/certificates"
    mkdir "$work/certificates"
    awk -v folder="$work/certificates" '/-----BEGIN CERTIFICATE-----/ { n++ } n { print > (folder "/" n ".pem") }' "$1"
    for certificate in "$work/certificates"/*.pem; do
        [ -f "$certificate" ] || continue
        openssl x509 -noout -fingerprint -sha256 -in "$certificate" | sed 's/^.*=//'
    done | LC_ALL=C sort -u
}
fingerprints "$publisher" >"$work/publisher"
[ -s "$work/publisher" ] || fail "$publisher holds no certificate"
publisher_certificate=$(awk '/-----BEGIN CERTIFICATE-----/ { n++ } n == 1' "$publisher" | openssl x509 -noout -fingerprint -sha256 | sed 's/^.*=//')
publisher_name=$(awk '/-----BEGIN CERTIFICATE-----/ { n++ } n == 1' "$publisher" | openssl x509 -noout -subject -nameopt RFC2253 | sed 's/^subject=//')

# signed_by_publisher FILE: FILE's signature verifies against the authorities, and the
# certificates it carries are the publisher's.
signed_by_publisher() {
    osslsigncode verify -CAfile "$authorities" -in "$1" >"$work/verify.log" 2>&1 \
        || { cat "$work/verify.log" >&2; fail "the signature of $(basename "$1") does not verify against $authorities"; }
    osslsigncode extract-signature -in "$1" -out "$work/signature" >/dev/null 2>&1 \
        && openssl pkcs7 -inform DER -in "$work/signature" -print_certs -out "$work/carried.pem" 2>/dev/null \
        || fail "the signature of $(basename "$1") cannot be read"
    fingerprints "$work/carried.pem" >"$work/carried"
    grep -qxF "$publisher_certificate" "$work/carried" \
        || fail "$(basename "$1") is not signed with the publisher's certificate ($publisher_name)"
    [ -z "$(comm -23 "$work/carried" "$work/publisher")" ] \
        || fail "the signature of $(basename "$1") carries certificates that are not the publisher's ($publisher_name)"
    rm -f "$work/signature"
}
for file in "$installer" "$program" "$uninstaller"; do
    signed_by_publisher "$file"
done

# The same times as the release: the commit's, unless told otherwise.
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$(dirname "$0")" log -1 --format=%ct)}
export TZ=UTC LC_ALL=C.UTF-8

# The uninstaller step is a command of quoted words for bash, which makensis does not read.
(cd "$build" && ZQ4_PACKAGE_PROGRAM="$program" ZQ4_PACKAGE_UNINSTALLER_STEP="$(printf '%q ' bash "$sign" put "$uninstaller")\"\$1\"" \
    cpack -G NSIS -B "$work/package" >"$work/cpack.log" 2>&1) \
    || { cat "$work/cpack.log" >&2; fail "the installer could not be rebuilt from these signed files"; }
rebuilt=$(find "$work/package" -maxdepth 1 -name '*.exe')
[ -f "$rebuilt" ] || fail "cpack made no installer"

if bash "$sign" same "$installer" "$rebuilt"; then
    echo "same: $(basename "$installer") is the installer of this build, with its signed program and uninstaller, all signed by $publisher_name"
else
    fail "$(basename "$installer") is not the installer of this build with these signed files"
fi
