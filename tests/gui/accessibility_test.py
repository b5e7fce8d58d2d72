#!/usr/bin/python3
"""The window as a screen reader sees it: the accessibility tree over AT-SPI, in three languages, the message
area's announcements, and one whole update of the simulated device driven by the keyboard alone.

Runs inside accessibility-test.sh (a private X server, D-Bus session and AT-SPI registry).
Usage: accessibility_test.py PROGRAM
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi
from gi.repository import GLib

PROGRAM = sys.argv[1]

# What a user hears, per language: the names of the fields and of the device selection, what the progress bar,
# the message area and the language buttons are, and a line of the firmware message for the listed device
# (older firmware than the carried one).
LANGUAGES = {
    "en": {
        "button": "English",
        "fields": ["Hardware", "Software", "Serial number", "Battery"],
        "select": "Device selection",
        "progress": "Update progress",
        "message": "Device status",
        "language": "Window language",
        "status": "Software is not up to date.",
    },
    "de": {
        "button": "Deutsch",
        "fields": ["Hardware", "Software", "Seriennummer", "Batterie"],
        "select": "Geräteauswahl",
        "progress": "Update-Fortschritt",
        "message": "Gerätestatus",
        "language": "Sprache des Fensters",
        "status": "Software ist nicht auf dem neusten Stand.",
    },
    "fr": {
        "button": "Français",
        "fields": ["Matériel", "Logiciel", "Numéro de série", "Pile"],
        "select": "Sélection de l’appareil",
        "progress": "Progression de la mise à jour",
        "message": "État de l’appareil",
        "language": "Langue de la fenêtre",
        "status": "Le logiciel n’est pas à jour.",
    },
}

# Roles of objects that show or take something: each must have a name once it is shown.
NAMED_ROLES = {
    pyatspi.ROLE_LABEL,
    pyatspi.ROLE_TEXT,
    pyatspi.ROLE_COMBO_BOX,
    pyatspi.ROLE_PUSH_BUTTON,
    pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON,
    pyatspi.ROLE_PROGRESS_BAR,
    pyatspi.ROLE_NOTIFICATION,
    pyatspi.ROLE_IMAGE,
    pyatspi.ROLE_FRAME,
}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return condition


class Abort(Exception):
    pass


def require(condition, what):
    if not check(condition, what):
        raise Abort(what)


# ---- Events -------------------------------------------------------------------------------------------------

# Each event as it arrived: (type, role, name, detail1). Copied at once: the source may be gone later.
events = []


def on_event(event):
    try:
        source = event.source
        role = source.getRole() if source is not None else None
        name = source.name if source is not None else ""
    except Exception:  # an object that went away while the event travelled
        role, name = None, ""
    events.append((event.type, role, name or "", event.detail1))


def pump(seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def wait_for(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        pump(0.05)
        value = predicate()
        if value:
            return value
    raise Abort("timed out after %d s waiting for %s" % (timeout, what))


def announcements(since):
    """Texts a screen reader speaks unasked: notifications that appear (showing turns on)."""
    return [
        name
        for (kind, role, name, detail) in events[since:]
        if kind.startswith("object:state-changed:showing") and role == pyatspi.ROLE_NOTIFICATION and detail == 1
    ]


def focused_since(since):
    return [
        (role, name)
        for (kind, role, name, detail) in events[since:]
        if kind.startswith("object:state-changed:focused") and detail == 1
    ]


# ---- The tree -----------------------------------------------------------------------------------------------


def descendants(obj):
    for i in range(obj.childCount):
        child = obj.getChildAtIndex(i)
        if child is None:
            continue
        yield child
        yield from descendants(child)


def role_name(role):
    # pyatspi's roles print as "ROLE_CHECK_BOX" or "<enum ATSPI_ROLE_CHECK_BOX of type Atspi.Role>".
    match = re.search(r"ROLE_(\w+)", str(role))
    return match.group(1).lower() if match else str(role)


def showing(obj):
    return obj.getState().contains(pyatspi.STATE_SHOWING)


def find_all(root, role, name=None):
    return [o for o in descendants(root) if o.getRole() == role and (name is None or o.name == name)]


def find_one(root, role, name=None):
    found = find_all(root, role, name)
    require(len(found) == 1, "one %s named %r, found %d" % (role_name(role), name, len(found)))
    return found[0]


def application(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def main_frame(app):
    frames = [app.getChildAtIndex(i) for i in range(app.childCount)]
    frames = [f for f in frames if f is not None and "QUENTARIS" in f.name]
    return frames[0] if frames else None


def clear_cache(root):
    root.clearCache()
    for o in descendants(root):
        o.clearCache()


def press(obj):
    """The way a screen reader activates a control: its first action."""
    action = obj.queryAction()
    require(action.nActions > 0, "%r has an action" % obj.name)
    action.doAction(0)


def key(name):
    subprocess.run(["xdotool", "key", "--clearmodifiers", name], check=True)


# ---- The checks ---------------------------------------------------------------------------------------------


def check_tree(frame, lang):
    texts = LANGUAGES[lang]
    clear_cache(frame)
    check(frame.getRole() == pyatspi.ROLE_FRAME and "QUENTARIS" in frame.name and "V2.81" in frame.name,
          "the window is a frame named by its title, got %s %r" % (role_name(frame.getRole()), frame.name))

    fields = [o for o in find_all(frame, pyatspi.ROLE_TEXT) if showing(o)]
    check([o.name for o in fields] == texts["fields"], "%s: field names %r" % (lang, [o.name for o in fields]))
    for field in fields:
        labels = [r for r in field.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        check(labels, "%s: field %r is labelled by its caption" % (lang, field.name))

    select = find_one(frame, pyatspi.ROLE_COMBO_BOX)
    check(select.name == texts["select"], "%s: the SN box is named %r, got %r" % (lang, texts["select"], select.name))

    progress = find_one(frame, pyatspi.ROLE_PROGRESS_BAR)
    check(progress.name == texts["progress"], "%s: progress bar named %r" % (lang, progress.name))

    for button, own in (("English", "English"), ("Deutsch", "Deutsch"), ("Français", "Français")):
        found = find_all(frame, pyatspi.ROLE_CHECK_BOX, own)
        check(len(found) == 1, "%s: one language button named %r" % (lang, own))
        if found:
            check(found[0].description == texts["language"], "%s: %s button described %r" % (lang, button, found[0].description))
            pressed = found[0].getState().contains(pyatspi.STATE_CHECKED)
            check(pressed == (own == texts["button"]), "%s: %s button down is %s" % (lang, own, pressed))

    messages = [o for o in find_all(frame, pyatspi.ROLE_NOTIFICATION) if showing(o)]
    check(len(messages) == 1, "%s: one message area shown, found %d" % (lang, len(messages)))
    if messages:
        check(texts["status"] in messages[0].name, "%s: message area reads %r" % (lang, messages[0].name))
        check(messages[0].description == texts["message"], "%s: message area described %r" % (lang, messages[0].description))

    # Decorative parts are left out: no image, no empty box a screen reader would stop at.
    check(not find_all(frame, pyatspi.ROLE_IMAGE), "%s: the logo is left out of the tree" % lang)
    empty = [o for o in descendants(frame) if o.getRole() in (pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL) and o.childCount == 0]
    check(not empty, "%s: %d empty fillers (shapes, lines) are left out" % (lang, len(empty)))

    unnamed = [
        role_name(o.getRole())
        for o in descendants(frame)
        if o.getRole() in NAMED_ROLES and showing(o) and not o.name.strip()
        and o.parent is not None and o.parent.getRole() != pyatspi.ROLE_LIST
    ]
    check(not unnamed, "%s: shown controls without a name: %r" % (lang, unnamed))


def switch_language(frame, lang):
    texts = LANGUAGES[lang]
    since = len(events)
    press(find_one(frame, pyatspi.ROLE_CHECK_BOX, texts["button"]))
    wait_for(lambda: any(texts["status"] in a for a in announcements(since)), 10,
             "the %s firmware message to be announced" % lang)
    check_tree(frame, lang)


def keyboard_update(frame, window_id):
    # The window gets the keyboard as a window manager would give it on a click; the first focus is the
    # device selection.
    subprocess.run(["xdotool", "windowfocus", "--sync", window_id], check=True)
    wait_for(lambda: find_one(frame, pyatspi.ROLE_COMBO_BOX).getState().contains(pyatspi.STATE_FOCUSED), 10,
             "the device selection to have the focus")

    # Tab goes round the window in its layout's order.
    expected = ["Update", "Close", "English", "Deutsch", "Français", "Hardware", "Software", "Serial number",
                "Battery", "Device selection"]
    since = len(events)
    for step, name in enumerate(expected, 1):
        key("Tab")
        wait_for(lambda: len(focused_since(since)) >= step, 10, "focus to move on Tab %d" % step)
    got = [name for (_, name) in focused_since(since)]
    check(got == expected, "Tab order %r" % got)

    key("Tab")  # to Update
    wait_for(lambda: find_one(frame, pyatspi.ROLE_PUSH_BUTTON, "Update").getState().contains(pyatspi.STATE_FOCUSED),
             10, "Update to have the focus")
    since = len(events)
    key("space")

    # The question; Yes is its default, and Enter takes it.
    app = frame.parent
    question = wait_for(lambda: next((d for d in descendants(app) if d.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG)
                                       and showing(d) and any("Start update now?" in (o.name or "") for o in descendants(d))), None),
                        20, "the question whether to start the update")
    wait_for(lambda: any(o.getRole() == pyatspi.ROLE_PUSH_BUTTON and o.getState().contains(pyatspi.STATE_FOCUSED)
                         for o in descendants(question)), 10, "a button of the question to have the focus")
    focused = [o.name for o in descendants(question)
               if o.getRole() == pyatspi.ROLE_PUSH_BUTTON and o.getState().contains(pyatspi.STATE_FOCUSED)]
    check(focused == ["Yes"], "the question's focused button is Yes (older firmware), got %r" % focused)
    key("Return")

    wait_for(lambda: any("Do not disconnect USB connection!" in a for a in announcements(since)), 30,
             "the notice during the update to be announced")
    progress = find_one(frame, pyatspi.ROLE_PROGRESS_BAR)

    result = wait_for(lambda: next((d for d in descendants(app) if d.getRole() in (pyatspi.ROLE_ALERT, pyatspi.ROLE_DIALOG)
                                     and showing(d) and any("Update successful!" in (o.name or "") for o in descendants(d))), None),
                      240, "the update's result")
    progress.clearCache()
    check(progress.queryValue().currentValue == 100, "the progress bar ends at 100, got %r" % progress.queryValue().currentValue)
    wait_for(lambda: any(o.getRole() == pyatspi.ROLE_PUSH_BUTTON and o.getState().contains(pyatspi.STATE_FOCUSED)
                         for o in descendants(result)), 10, "the result's OK button to have the focus")
    since = len(events)
    key("Return")
    wait_for(lambda: any("Software is up to date!" in a for a in announcements(since)), 30,
             "the firmware message after the update to be announced")
    clear_cache(frame)
    software = find_one(frame, pyatspi.ROLE_TEXT, "Software")
    text = software.queryText().getText(0, -1)
    check(text == "V2.81", "after the update the software field reads V2.81, got %r" % text)


def main():
    state = tempfile.mkdtemp(prefix="quentaris-a11y-")
    env = dict(os.environ)
    env.update({
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
        "QT_QPA_PLATFORM": "xcb",
        "QUENTARIS_INSTANCE_TAG": "a11y-%d" % os.getpid(),
        "XDG_STATE_HOME": state,
        "LANGUAGE": "en",
        "LANG": "C.UTF-8",
        "LC_ALL": "",
    })
    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing", "object:state-changed:focused",
                                           "object:property-change:accessible-name")
    program = subprocess.Popen([PROGRAM, "--simulate"], env=env)
    try:
        app = wait_for(lambda: application(program.pid), 60, "the program on the accessibility bus")
        frame = wait_for(lambda: main_frame(app), 30, "the main window")
        # The simulated device is listed: its firmware message says it is not up to date.
        wait_for(lambda: any(LANGUAGES["en"]["status"] in (o.name or "") for o in descendants(frame)),
                 60, "the simulated device to be listed")
        check_tree(frame, "en")
        for lang in ("de", "fr", "en"):
            switch_language(frame, lang)
        window_id = subprocess.run(["xdotool", "search", "--pid", str(program.pid), "--onlyvisible", "--name", "QUENTARIS"],
                                   check=True, capture_output=True, text=True).stdout.split()[0]
        keyboard_update(frame, window_id)
    except Abort as e:
        check(False, str(e))
    finally:
        program.send_signal(signal.SIGTERM)
        try:
            program.wait(30)
        except subprocess.TimeoutExpired:
            program.kill()
            check(False, "the program did not end on SIGTERM")
        subprocess.run(["rm", "-rf", state], check=False)

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all accessibility checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
