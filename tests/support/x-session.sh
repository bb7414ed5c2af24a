# Shell functions for the GUI tests that drive a program's windows in an X server.
# Source it after setting: mode (a label for messages), work (a scratch folder with the
# program's output in $work/out.txt) and pid (the program under test, empty when none).

fail() { echo "FAIL ($mode): $*" >&2; exit 1; }

# window_field ID FIELD: the number xwininfo gives for that field ("Width", "Height", ...).
window_field() {
    xwininfo -id "$1" | sed -n "s/^ *$2: *\(-\?[0-9]*\).*/\1/p"
}

is_viewable() {
    xwininfo -id "$1" 2>/dev/null | grep -q "Map State: IsViewable"
}

# belongs_to_program ID: the window was made by the program or by a process it started.
belongs_to_program() {
    local owner
    owner=$(xdotool getwindowpid "$1" 2>/dev/null) || return 1
    while [ -n "$owner" ] && [ "$owner" -gt 1 ]; do
        [ "$owner" = "$pid" ] && return 0
        owner=$(awk '{ print $4 }' "/proc/$owner/stat" 2>/dev/null)
    done
    return 1
}

# visible_window REGEX: prints the id of a viewable window of the program whose title
# matches, if there is one now.
visible_window() {
    local id
    for id in $(xdotool search --name "$1" 2>/dev/null); do
        if belongs_to_program "$id" && is_viewable "$id"; then
            echo "$id"
            return 0
        fi
    done
    return 1
}

# geometry ID: where the window's client area is and how large, as one word.
geometry() {
    xwininfo -id "$1" 2>/dev/null \
        | sed -n 's/^ *\(Absolute upper-left [XY]\|Width\|Height\): *\(-\?[0-9]*\).*/\2/p' | paste -sd,
}

# wait_until_placed ID: a window manager may map a window a moment before it has moved and
# sized it; clicks go astray until the geometry holds still.
wait_until_placed() {
    local id=$1 before="" now
    for _ in $(seq 1 60); do
        now=$(geometry "$id")
        [ -n "$now" ] && [ "$now" = "$before" ] && return 0
        before=$now
        sleep 0.05
    done
}

# find_window REGEX [SECONDS [EACH_ROUND]]: prints the id of a viewable, placed window of the
# program whose title matches, waiting up to SECONDS (15) for it; the command EACH_ROUND, when
# given, runs before every look.
find_window() {
    local name=$1 seconds=${2:-15} each_round=${3:-} id
    for _ in $(seq 1 $((seconds * 20))); do
        [ -z "$each_round" ] || $each_round
        if id=$(visible_window "$name"); then
            wait_until_placed "$id"
            echo "$id"
            return 0
        fi
        kill -0 "$pid" 2>/dev/null || { cat "$work/out.txt" >&2; fail "the program ended while waiting for a window '$name'"; }
        sleep 0.05
    done
    fail "no window '$name' within $seconds s"
}

# click_in ID X Y: clicks at a point given relative to the window's client area.
click_in() {
    local id=$1 x=$2 y=$3
    xdotool mousemove $(( $(window_field "$id" "Absolute upper-left X") + x )) \
                      $(( $(window_field "$id" "Absolute upper-left Y") + y )) click 1
}

# hold_atoms TOOL: on a bare X server nobody has made the window-manager protocol atoms,
# without which a program cannot recognise a close request (see x_window_tool.c); TOOL
# (x-window-tool) makes them and holds them until it is ended. Sets atoms_pid.
hold_atoms() {
    local ready=""
    coproc ATOMS { exec "$1" hold-atoms; }
    atoms_pid=$ATOMS_PID
    read -r -t 10 ready <&"${ATOMS[0]}" && [ "$ready" = ready ] || fail "x-window-tool hold-atoms did not start"
}

# click_close_button ID: a click on the title bar's close button as a user makes it: the
# rightmost button, 10 pixels in from the right edge of the 400-pixel window, in the middle
# of the title bar the window manager drew.
click_close_button() {
    local id=$1 x y top
    x=$(window_field "$id" "Absolute upper-left X")
    y=$(window_field "$id" "Absolute upper-left Y")
    top=$(xprop -id "$id" _NET_FRAME_EXTENTS | sed 's/.*= *//' | cut -d, -f3 | tr -d ' ')
    xdotool mousemove $((x + 400 - 10)) $((y - top / 2)) click 1
}

# expect_client_area ID: the window's client area is 400 x 200. Under a window manager the
# size requests pass through the manager first; on a loaded machine the window can be mapped
# a moment before it has applied them, so this waits up to 2 s.
expect_client_area() {
    local id=$1 size=""
    for _ in $(seq 1 40); do
        size="$(window_field "$id" Width)x$(window_field "$id" Height)"
        [ "$size" = 400x200 ] && return 0
        sleep 0.05
    done
    fail "client area is $size, not 400x200"
}

# The final box centres its one button, its bottom edge at 95 % of the box's height.
press_ok() {
    local box=$1
    click_in "$box" $(( $(window_field "$box" Width) / 2 )) $(( $(window_field "$box" Height) * 95 / 100 - 10 ))
}

# expect_gone_within SECONDS ID: the window leaves the screen in time.
expect_gone_within() {
    local seconds=$1 id=$2
    for _ in $(seq 1 $((seconds * 20))); do
        is_viewable "$id" || return 0
        sleep 0.05
    done
    fail "the window stayed on the screen for $seconds s"
}

# expect_clean_exit_within SECONDS: the program ends in time, with exit code 0.
expect_clean_exit_within() {
    local seconds=$1 rc=0
    for _ in $(seq 1 $((seconds * 20))); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -9 "$pid"
        fail "the program did not end within $seconds s"
    fi
    wait "$pid" || rc=$?
    pid=""
    [ "$rc" = 0 ] || { cat "$work/out.txt" >&2; fail "the program ended with exit code $rc"; }
}

# The pointer starts in the middle of the screen, over the centred window; it is parked in a
# corner so that it never sits over what a test reads.
xdotool mousemove 0 0 2>/dev/null || true
