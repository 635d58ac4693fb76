"""Reads a viewer window's status line over AT-SPI, as a screen reader does.

    viewer_status.py PID PREFIX [SECONDS]

Waits until the application of that process shows a label whose text starts with PREFIX (the
status line once the session is up) and prints that text; exits non-zero when none came.
"""

import sys
import time

import pyatspi


def labels(node, depth=0):
    """Every label's text below `node`, depth first."""
    if depth > 40:
        return
    for child in node:
        if child is None:
            continue
        try:
            if child.getRoleName() == "label":
                yield child.name
            yield from labels(child, depth + 1)
        except Exception:  # a node that went while it was read
            continue


def main():
    pid, prefix = int(sys.argv[1]), sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 60
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            try:
                if app is None or app.get_process_id() != pid:
                    continue
                for text in labels(app):
                    if text.startswith(prefix):
                        print(text, flush=True)
                        return 0
            except Exception:
                continue
        time.sleep(0.2)
    print(f"no label of process {pid} starts with {prefix!r}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
