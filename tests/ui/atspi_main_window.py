"""Uses the main window as a screen reader does, over AT-SPI.

    atspi_main_window.py APPLICATION CODE

Finds the application by name, reads this computer's code from the code label, fills CODE into
the other computer's code field and presses "Свържи", each found by its accessible name. Prints
"code 123 456 789" with what the label says and "pressed"; exits non-zero when something is missing.
"""

import re
import sys
import time

import pyatspi

CODE_LABEL = "Код на този компютър"
CODE_FIELD = "Код на другия компютър"
CONNECT = "Свържи"


def find(node, role, name):
    """The first node below `node` with that role and accessible name, depth first."""
    for child in node:
        if child is None:
            continue
        if child.getRoleName() == role and child.name == name:
            return child
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def application(name, seconds=20):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                # The window's nodes may come a little after the application itself.
                if find(app, "push button", CONNECT) is not None:
                    return app
        time.sleep(0.1)
    return None


def main():
    app_name, code = sys.argv[1], sys.argv[2]
    app = application(app_name)
    if app is None:
        print(f"no application {app_name!r} with a {CONNECT!r} button", file=sys.stderr)
        return 1

    label = find(app, "label", CODE_LABEL)
    if label is None:
        print(f"no label {CODE_LABEL!r}", file=sys.stderr)
        return 1
    shown = label.description
    if not re.fullmatch(r"\d{3} \d{3} \d{3}", shown):
        print(f"the code reads {shown!r}, not three groups of three digits", file=sys.stderr)
        return 1
    print("code " + shown, flush=True)

    field = find(app, "text", CODE_FIELD)
    if field is None:
        print(f"no text field {CODE_FIELD!r}", file=sys.stderr)
        return 1
    field.queryEditableText().setTextContents(code)

    button = find(app, "push button", CONNECT)
    button.queryAction().doAction(0)
    print("pressed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
