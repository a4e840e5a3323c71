#!/usr/bin/python3
"""The dialog as a screen reader and a keyboard user meet it, through AT-SPI: every control's
role and name (or the label that names it), the progress bar's value, and a whole update done
with the keyboard alone: Tab to Browse, Space, the package's path typed into the file dialog,
Return, Tab to Update, Return, the result read and closed with Return, Esc to close the window.

usage: atspi_dialog_test.py PACKAGE   (tolvane is started by atspi_dialog_test.sh)
Prints one line per check; exits 1 when one failed.
"""
import sys
import time

import pyatspi

package = sys.argv[1]
failed = 0


def check(ok, what):
    global failed
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failed += 1
    return ok


def wait_for(find, seconds=20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            found = find()
        except Exception:  # an object that went away while being read
            found = None
        if found:
            return found
        time.sleep(0.1)
    return None


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == "tolvane":
            return app
    return None


def find(app, role, name=None):
    for node in walk(app):
        if node.getRole() == role and (name is None or node.name == name):
            return node
    return None


# This reader runs no event loop, so the library's cache of names and states never hears of a
# change: every read asks the program again.
def fresh(node):
    node.clear_cache()
    return node


def name_of(node):
    return fresh(node).name


def focused(node):
    return fresh(node).getState().contains(pyatspi.STATE_FOCUSED)


def labelled_by(node):
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def key(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)
    time.sleep(0.15)


def type_text(text):
    pyatspi.Registry.generateKeyboardEvent(0, text, pyatspi.KEY_STRING)
    time.sleep(0.3)


TAB, SPACE, RETURN, ESCAPE = 0xFF09, 0x0020, 0xFF0D, 0xFF1B

app = wait_for(application)
if not check(app is not None, "the dialog's program is on the accessibility bus as \"tolvane\""):
    sys.exit(1)
window = wait_for(lambda: find(app, pyatspi.ROLE_DIALOG))
check(window is not None, "its window is a dialog")

# Names and roles.
port = wait_for(lambda: find(app, pyatspi.ROLE_COMBO_BOX))
browse = find(app, pyatspi.ROLE_PUSH_BUTTON, "Browse")
update = find(app, pyatspi.ROLE_PUSH_BUTTON, "Update")
filter_box = find(app, pyatspi.ROLE_CHECK_BOX, "Filter")
bar = find(app, pyatspi.ROLE_PROGRESS_BAR)
check(port is not None and "Port" in labelled_by(port), "the port list is a combo box labelled by \"Port\"")
check(port is not None and wait_for(lambda: name_of(port).startswith("Quarnel Debug Port (COM")) is not None,
      "it reads the Quarnel port it chose (" + (port.name if port else "") + ")")
check(browse is not None, "\"Browse\" is a push button")
check(update is not None, "\"Update\" is a push button")
check(filter_box is not None and filter_box.getState().contains(pyatspi.STATE_CHECKED),
      "\"Filter\" is a check box, checked")
check(find(app, pyatspi.ROLE_LABEL, "Port") is not None and find(app, pyatspi.ROLE_LABEL, "Firmware") is not None,
      "the labels \"Port\" and \"Firmware\"")
check(bar is not None and bar.name == "No Firmware Seleted", "the progress bar is named by its text (" +
      (bar.name if bar else "") + ")")
check(bar is not None and "Firmware" in labelled_by(bar), "and labelled by \"Firmware\"")
value = bar.queryValue() if bar is not None else None
check(value is not None and value.minimumValue == 0 and value.maximumValue == 100 and value.currentValue == 0,
      "its value is 0 of 0..100")
unnamed = [n.getRoleName() for n in walk(window) if n.getRole() in (
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_CHECK_BOX, pyatspi.ROLE_PROGRESS_BAR, pyatspi.ROLE_LABEL) and not n.name]
check(not unnamed, "no control without a name " + str(unnamed))

# The whole update by keyboard. No window manager runs on the display: the pointer is put over
# the window, so the X server's keyboard follows it there (its focus is the pointer's window).
extents = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
pyatspi.Registry.generateMouseEvent(extents.x + extents.width // 2, extents.y + 4, pyatspi.MOUSE_ABS)
time.sleep(0.3)
if not focused(port):
    port.queryComponent().grabFocus()
check(wait_for(lambda: focused(port)) is not None, "the port list has the focus first")
key(TAB)
check(wait_for(lambda: focused(browse)) is not None, "Tab: Browse")
key(SPACE)
chooser = wait_for(lambda: find(app, pyatspi.ROLE_DIALOG, "Select firmware BIN file") or
                   find(app, pyatspi.ROLE_FILE_CHOOSER))
check(chooser is not None, "Space opens \"Select firmware BIN file\"")
# Its file name field takes the typing once it has the focus.
def name_field():
    for node in walk(chooser):
        if node.getRole() == pyatspi.ROLE_TEXT and node.getState().contains(pyatspi.STATE_EDITABLE) and focused(node):
            return node
    return None


box = chooser.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
pyatspi.Registry.generateMouseEvent(box.x + box.width // 2, box.y + 4, pyatspi.MOUSE_ABS)
check(wait_for(name_field, 10) is not None, "its file name field has the focus")
time.sleep(0.5)
type_text(package)
check(wait_for(lambda: name_field() is not None and package in name_field().queryText().getText(0, -1), 10)
      is not None, "the path is typed into it")
key(RETURN)
check(wait_for(lambda: name_of(bar) == package) is not None, "the typed path and Return: the bar is named " + bar.name)
check(wait_for(lambda: fresh(update).getState().contains(pyatspi.STATE_ENABLED)) is not None, "Update is enabled")
check(wait_for(lambda: focused(browse)) is not None, "the focus is back on Browse")
key(TAB)
check(wait_for(lambda: focused(update)) is not None, "Tab: Update")
time.sleep(0.5)
key(RETURN)  # Return presses the focused push button: the update starts
result = wait_for(lambda: find(app, pyatspi.ROLE_ALERT) or find(app, pyatspi.ROLE_DIALOG, "Info"), 60)
text = ""
if result is not None:
    text = " ".join(n.name for n in walk(result) if n.getRole() == pyatspi.ROLE_LABEL and n.name)
check(result is not None and "Upgrade Successful" in text, "the result: " + text.replace("\n", " "))
key(RETURN)
check(wait_for(lambda: find(app, pyatspi.ROLE_ALERT) is None and name_of(update) == "Update") is not None,
      "Return closes it; the button reads \"Update\" again")
key(ESCAPE)
check(wait_for(lambda: application() is None, 20) is not None, "Esc, idle, closes the dialog")
print(f"AT-SPI: {failed} failed")
sys.exit(1 if failed else 0)
