#!/usr/bin/python3
"""Reads and drives the updater through AT-SPI alone, as a screen reader does (the system
Python's gi bindings to Atspi; screen_reader_test.sh runs it on a private accessibility bus).

    screen_reader_client.py --expect FILE
FILE is JSON made by the test from the product's texts: the application's name, the window's
and the panel's names, the pictures', the bar's and the button's names, the status lines of the
update in order, the box's title and the fragments its message holds, and "Please wait" and
"OK". The client finds the application, checks the whole tree (roles, names, states, the status
line's text), waits for the detected text, presses Update through its action, hears every
status line as text and announcement events in order, reads the bar's value going up, reads the
box's title and message and presses OK through its action. Before it presses Update, Shift+Tab
must move the focus to it, heard as a focus change. It prints what it heard and exits
with 1 and the reason on the first thing that is not as it should be."""
import argparse
import json
import subprocess
import sys
import time

import gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

S = Atspi.StateType
R = Atspi.Role


heard = None


def fail(message):
    if heard is not None:
        for event in heard.events:
            print(f"  heard: {event['type']} from {event['name']!r} {event['data']!r} {event['value']!r}", file=sys.stderr)
    print(f"FAIL (AT-SPI client): {message}", file=sys.stderr)
    sys.exit(1)


class Heard:
    """Every event of the kinds a screen reader listens to, as it arrives."""

    KINDS = ["object:text-changed:insert", "object:property-change:accessible-name",
             "object:property-change:accessible-value", "object:announcement",
             "object:state-changed:enabled", "object:state-changed:focused",
             "object:children-changed:add", "window:create", "window:activate"]

    def __init__(self):
        self.events = []
        self.listener = Atspi.EventListener.new(self.on_event)
        for kind in self.KINDS:
            self.listener.register(kind)

    def on_event(self, event):
        try:
            role = event.source.get_role()
            name = event.source.get_name()
        except GLib.Error:
            role, name = None, None
        value = None
        if event.type.startswith("object:property-change:accessible-value"):
            try:
                value = event.source.get_current_value()
            except GLib.Error:
                pass
        data = event.any_data if isinstance(event.any_data, str) else None
        self.events.append({"type": event.type, "role": role, "name": name, "data": data,
                            "detail1": event.detail1, "value": value, "source": event.source})

    def of(self, prefix, role=None):
        return [e for e in self.events if e["type"].startswith(prefix) and (role is None or e["role"] == role)]


def pump_until(predicate, seconds, what):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        result = predicate()
        if result:
            return result
        time.sleep(0.02)
    fail(f"no {what} within {seconds} s")


def children(element):
    return [element.get_child_at_index(i) for i in range(element.get_child_count())]


def states(element):
    return set(element.get_state_set().get_states())


def find_application(name):
    desktop = Atspi.get_desktop(0)
    for application in children(desktop):
        if application is not None and application.get_name() == name:
            return application
    return None


def expect_element(element, role, name, where, must=(), must_not=()):
    if element.get_role() != role:
        fail(f"{where}: role {element.get_role_name()}, not {Atspi.role_get_name(role)}")
    if element.get_name() != name:
        fail(f"{where}: named '{element.get_name()}', not '{name}'")
    have = states(element)
    for state in must:
        if state not in have:
            fail(f"{where} '{name}' is not {state.value_nick} (states: {sorted(s.value_nick for s in have)})")
    for state in must_not:
        if state in have:
            fail(f"{where} '{name}' is {state.value_nick}")
    extents = element.get_extents(Atspi.CoordType.SCREEN)
    if extents.width <= 0 or extents.height <= 0:
        fail(f"{where} '{name}' has no extents on the screen")
    return extents


def text_of(element):
    return element.get_text(0, element.get_character_count())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect", required=True)
    parser.add_argument("--leave-at", help="once the update shows this status line, leave it to run on")
    arguments = parser.parse_args()
    expect = json.load(open(arguments.expect))

    global heard
    heard = Heard()
    application = pump_until(lambda: find_application(expect["application"]), 20, f"application named '{expect['application']}' on the bus")
    print(f"found the application '{application.get_name()}'")

    # The whole tree: the window, the panel named by its heading, and what it holds in reading order.
    windows = [c for c in children(application) if c.get_role() != R.NOTIFICATION]
    if len(windows) != 1:
        fail(f"the application has {len(windows)} windows, not 1")
    frame = windows[0]
    shown = (S.SHOWING, S.VISIBLE)
    frame_extents = expect_element(frame, R.FRAME, expect["window"], "the window", must=shown)
    panels = children(frame)
    if len(panels) != 1:
        fail(f"the window holds {len(panels)} elements, not the panel alone")
    panel = panels[0]
    expect_element(panel, R.PANEL, expect["heading"], "the panel", must=shown + (S.ENABLED, S.FOCUSABLE))
    parts = children(panel)
    roles = [part.get_role() for part in parts]
    wanted = [R.IMAGE, R.IMAGE, R.LABEL, R.PROGRESS_BAR, R.PUSH_BUTTON]
    if roles != wanted:
        fail(f"the panel holds {[p.get_role_name() for p in parts]}")
    title_picture, logo, status, bar, button = parts
    expect_element(title_picture, R.IMAGE, expect["titlePicture"], "the title picture", must=shown, must_not=(S.FOCUSABLE,))
    expect_element(logo, R.IMAGE, expect["logoPicture"], "the logo", must=shown, must_not=(S.FOCUSABLE,))
    expect_element(bar, R.PROGRESS_BAR, expect["progressBar"], "the bar", must=shown, must_not=(S.FOCUSABLE,))
    button_extents = expect_element(button, R.PUSH_BUTTON, expect["updateButton"], "the button", must=shown + (S.FOCUSABLE,))
    inside = (frame_extents.x <= button_extents.x and button_extents.x + button_extents.width <= frame_extents.x + frame_extents.width
              and frame_extents.y <= button_extents.y and button_extents.y + button_extents.height <= frame_extents.y + frame_extents.height)
    if not inside:
        fail("the button's extents lie outside the window's")
    if status.get_role() != R.LABEL or "Text" not in status.get_interfaces():
        fail("the status line is no text")
    if "Action" not in button.get_interfaces() or button.get_n_actions() < 1:
        fail("the button has no action")
    if "Value" not in bar.get_interfaces():
        fail("the bar has no value")
    print("the tree: " + "; ".join(f"{p.get_role_name()} '{p.get_name()}'" for p in [frame, panel] + parts))

    # Waits for the bootloader, then the status line reads the detected text and Update is enabled.
    pump_until(lambda: text_of(status) == expect["detected"] and S.ENABLED in states(button), 20,
               f"status text '{expect['detected']}' with Update enabled")
    if status.get_name() != expect["detected"]:
        fail(f"the status line is named '{status.get_name()}', not its text")
    if S.INDETERMINATE not in states(bar):
        fail("the bar is not busy while it waits")
    print(f"status text: '{text_of(status)}', Update enabled, the bar busy")

    # Shift+Tab takes the keyboard's focus to Update, told as a focus change (the Orca row takes
    # it there with Tab).
    focus_from = len(heard.events)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "shift+Tab"], timeout=5, check=True)
    pump_until(lambda: any(e["type"] == "object:state-changed:focused" and e["role"] == R.PUSH_BUTTON and e["detail1"] == 1
                           for e in heard.events[focus_from:]), 10, "focus change to Update after Shift+Tab")
    if S.FOCUSED not in states(button):
        fail("Update is not focused after Shift+Tab")
    print("Shift+Tab: the focus moved to Update, and the move was heard")

    pressed_at = len(heard.events)
    if not button.do_action(0):
        fail("Update's action was refused")
    print(f"pressed Update through its action '{button.get_localized_name(0)}'")

    if arguments.leave_at:
        pump_until(lambda: any(e["type"].startswith("object:text-changed:insert") and e["data"] == arguments.leave_at
                               for e in heard.events[pressed_at:]), 60, f"status line '{arguments.leave_at}'")
        print(f"heard '{arguments.leave_at}'; the update runs on without the client")
        return

    pump_until(lambda: any(e["type"] == "window:create" and e["role"] == R.ALERT for e in heard.events[pressed_at:]), 60,
               "final box told as a new window")
    after = heard.events[pressed_at:]

    # Every status line of the update as it came, in order, as text and as announcement.
    inserted = [e["data"] for e in after if e["type"].startswith("object:text-changed:insert") and e["role"] == R.LABEL]
    if inserted != expect["statusLines"]:
        fail(f"status lines heard as text {inserted}, not {expect['statusLines']}")
    announced = [e["data"] for e in after if e["type"].startswith("object:announcement")]
    if announced[:len(expect["statusLines"])] != expect["statusLines"]:
        fail(f"announcements heard {announced}, not {expect['statusLines']} first")
    print(f"status lines heard in order: {inserted}")

    # Update relabelled and disabled, told as a change of name and of state.
    if not any(e["type"].startswith("object:property-change:accessible-name") and e["role"] == R.PUSH_BUTTON
               and e["name"] == expect["pleaseWait"] for e in after):
        fail(f"no change of Update's name to '{expect['pleaseWait']}' heard")
    if not any(e["type"] == "object:state-changed:enabled" and e["role"] == R.PUSH_BUTTON and e["detail1"] == 0 for e in after):
        fail("Update's disabling was not heard")

    values = [e["value"] for e in after if e["type"].startswith("object:property-change:accessible-value") and e["value"] is not None]
    rising = [v for v in values if v > 0]
    if expect["barRises"] and (len(set(rising)) < 3 or max(rising) < 0.5):
        fail(f"the bar's value was not heard going up: {values}")
    print(f"bar values heard: {len(values)}, up to {max(values) if values else None}")

    # The final box: a new window with its title and message, announced; OK through its action.
    box = pump_until(lambda: next((c for c in children(application) if c.get_role() == R.ALERT), None), 10, "alert window")
    expect_element(box, R.ALERT, expect["boxTitle"], "the final box", must=shown)
    message = box.get_description()
    for fragment in expect["boxTexts"]:
        if fragment not in message:
            fail(f"the box's message '{message}' does not hold '{fragment}'")
    pump_until(lambda: any(a == message for a in [e["data"] for e in heard.events[pressed_at:] if e["type"].startswith("object:announcement")]),
               5, "announcement of the box's text")
    ok = next((c for c in children(box) if c.get_role() == R.PUSH_BUTTON), None)
    if ok is None:
        fail("the box has no button")
    expect_element(ok, R.PUSH_BUTTON, expect["okButton"], "the box's button", must=shown + (S.ENABLED, S.FOCUSABLE))
    print(f"the box: '{box.get_name()}': {message!r}")
    if not ok.do_action(0):
        fail("OK's action was refused")
    print("pressed OK through its action")


if __name__ == "__main__":
    main()
