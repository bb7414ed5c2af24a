#!/usr/bin/env bash
# The Debian package's maintainer scripts, run the way dpkg runs them (with /bin/sh, which is
# dash on Debian) against a stand-in udevadm that records its calls:
#   maintainer_scripts_test.sh DEBIAN_DIR
# postinst configure and postrm remove or purge reload the rules and re-trigger only the
# bootloader's USB devices (so that one still plugged in loses the access the removed rule gave
# it); when no udev daemon answers (a chroot, a container) they must not trigger, and without
# udevadm at all they must do nothing. Every case must succeed, or the package would fail to install.
set -euo pipefail

scripts=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/../support/fail.sh"

mkdir -p "$work/with-udev" "$work/udev-down" "$work/no-udev"

# The stand-in answers like udevadm would with a running daemon, or like one without a daemon
# (the control request fails).
write_udevadm() {
    local dir=$1 control_status=$2
    cat >"$dir/udevadm" <<STANDIN
#!/bin/sh
echo "\$*" >>"$work/calls"
case "\$1" in control) exit $control_status ;; esac
exit 0
STANDIN
    chmod +x "$dir/udevadm"
}
write_udevadm "$work/with-udev" 0
write_udevadm "$work/udev-down" 1

reload="control --reload-rules"
trigger="trigger --action=change --subsystem-match=usb --attr-match=idVendor=0483 --attr-match=idProduct=df11"

# script | argument | folder on PATH | the udevadm calls expected, in order, joined by " ; "
cases=(
    "postinst|configure|with-udev|$reload ; $trigger"
    "postinst|configure|udev-down|$reload"
    "postinst|configure|no-udev|"
    "postinst|abort-upgrade|with-udev|"
    "postrm|remove|with-udev|$reload ; $trigger"
    "postrm|purge|with-udev|$reload ; $trigger"
    "postrm|purge|udev-down|$reload"
    "postrm|purge|no-udev|"
    "postrm|upgrade|with-udev|"
)

for script in postinst postrm; do
    [ -x "$scripts/$script" ] || fail "$script is not executable"
    head -n1 "$scripts/$script" | grep -qx '#!/bin/sh' || fail "$script does not start with #!/bin/sh"
    sh -n "$scripts/$script" || fail "$script does not parse"
done

for case in "${cases[@]}"; do
    IFS='|' read -r script argument folder expected <<<"$case"
    rm -f "$work/calls"
    touch "$work/calls"

    # Only the stand-in folder is on PATH: every other command the scripts use must be a
    # shell builtin, as nothing else can be relied on in a minimal system.
    status=0
    PATH="$work/$folder" /bin/sh "$scripts/$script" "$argument" >"$work/out.txt" 2>&1 || status=$?

    [ "$status" -eq 0 ] || fail "$script $argument ($folder): exit code $status: $(cat "$work/out.txt")"
    [ ! -s "$work/out.txt" ] || fail "$script $argument ($folder): printed: $(cat "$work/out.txt")"
    actual=$(sed ':a;N;$!ba;s/\n/ ; /g' "$work/calls")
    [ "$actual" = "$expected" ] || fail "$script $argument ($folder): udevadm calls '$actual', expected '$expected'"
    echo "ok: $script $argument ($folder)"
done
