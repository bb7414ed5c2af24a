# The Orca part of screen_reader_test.sh (sourced by it): Orca on the test's accessibility bus,
# its settings in scratch folders, writing what it says into its debug file; the updater driven
# by the keyboard alone. Speech and braille are off: with no sound device the speech server
# would hold Orca up, and the debug file has every utterance all the same.

export HOME=$work/home
mkdir -p "$HOME" "$work/orca-settings"

# Orca writes its debug file through a buffer of 8 kB, unless the file is a terminal; it is given
# one (a pseudo-terminal, copied into orca.debug as it comes), so that what it says can be
# followed as it says it.
coproc TERMINAL { exec /usr/bin/python3 -c '
import os, pty, sys
master, follower = pty.openpty()
print(os.ttyname(follower), flush=True)
with open(sys.argv[1], "wb") as out:
    while True:
        data = os.read(master, 65536)
        out.write(data.replace(b"\r\n", b"\n"))
        out.flush()
' "$work/orca.debug" 2>"$work/terminal.txt"; }
terminal_pid=$TERMINAL_PID
read -r -t 10 terminal <&"${TERMINAL[0]}" || fail "no terminal for Orca's debug file"

orca -u "$work/orca-settings" --disable speech --disable braille \
     --debug-file "$terminal" >"$work/orca.txt" 2>&1 &
orca_pid=$!

# said: what Orca has said so far, one utterance a line.
said() {
    /usr/bin/python3 - "$work/orca.debug" <<'PYTHON'
import re, sys
text = open(sys.argv[1], errors="replace").read()
for said in re.findall(r"SPEECH OUTPUT: '(.*?)'(?:\{|\s*$)", text, re.S | re.M):
    print(" ".join(said.split()))
PYTHON
}

# until_said TEXT SECONDS: waits until Orca has said something holding TEXT.
until_said() {
    local look
    for ((look = 0; look < $2 * 10; look++)); do
        [ -f "$work/orca.debug" ] && said | grep -qF -- "$1" && return 0
        kill -0 "$orca_pid" 2>/dev/null || fail "Orca ended: $(tail -n 5 "$work/orca.txt")"
        nap 0.1
    done
    fail "Orca did not say '$1' within $2 s; it said: $(said | tr '\n' '|')"
}

# Orca presents the active window once it is up; the status line then has to read "detected",
# which only the accessibility tree is asked for here.
until_said "$window_title" 30
/usr/bin/python3 - "$window_title" "$text_detected" <<'PYTHON' || fail "the status line never read '$text_detected'"
import sys, time
import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
name, detected = sys.argv[1:]
def labels(element):
    for i in range(element.get_child_count()):
        child = element.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == Atspi.Role.LABEL:
            yield child
        yield from labels(child)
deadline = time.monotonic() + 20
while time.monotonic() < deadline:
    desktop = Atspi.get_desktop(0)
    for application in (desktop.get_child_at_index(i) for i in range(desktop.get_child_count())):
        if application is not None and application.get_name() == name:
            if any(label.get_text(0, -1) == detected for label in labels(application)):
                sys.exit(0)
    time.sleep(0.1)
sys.exit(1)
PYTHON

# The keyboard alone, as a person's (XTEST, to the window that has the focus).
timeout -k 1 5 xdotool key Tab
until_said "$text_updateButton push button" 10
timeout -k 1 5 xdotool key space
until_said "alert $box_title" 60
timeout -k 1 5 xdotool key Return
timeout -k 1 5 xdotool keyup Return

# Every status line in order, then the box's title and text.
said >"$work/said.txt"
echo "Orca said: $(tr '\n' '|' <"$work/said.txt")"
at=0
for line in "${status_lines[@]}"; do
    found=$(tail -n +"$((at + 1))" "$work/said.txt" | grep -nF -- "$line" | head -n 1 | cut -d: -f1)
    [ -n "$found" ] || fail "Orca did not say '$line' after what came before it"
    at=$((at + found))
done
for fragment in "$box_title" "${texts[@]}"; do
    fragment=$(echo $fragment)   # the box's lines run on in speech
    tail -n +"$((at + 1))" "$work/said.txt" | grep -qF -- "$fragment" || fail "Orca did not say '$fragment' with the box"
done
echo "Orca spoke the Update button, every status line in order and the box"
