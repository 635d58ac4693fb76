"""The whole product in one command: the local rendezvous service and two programs, each on a
desktop of its own (X server, window manager, tray host, data folder, secret store). B dials A
through its main window, A's user allows it, and screenshots of both desktops are saved into a
folder that is printed. Everything started here ends when the demo ends.

    demo.py VURN RENDEZVOUS [OUT]
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))

from vurn_desktop import Desktop, code_of, dial, find, press, wait  # noqa: E402


def main():
    vurn, rendezvous = sys.argv[1], sys.argv[2]
    out = os.path.abspath(sys.argv[3] if len(sys.argv) > 3 else
                          time.strftime("vurn-demo-%Y%m%d-%H%M%S"))
    os.makedirs(out, exist_ok=True)
    # Ended from outside (Ctrl+C, kill), it still ends what it started.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    def show(desk):
        a, b = desk.side("a"), desk.side("b")
        print(f"demo: computer A on {a.display}, computer B on {b.display}", flush=True)
        a.start()
        b.start()
        code = code_of(a)
        print(f"demo: A's code is {code}", flush=True)
        a.grab(os.path.join(out, "1-a-main-window.png"))
        dial(b, code)
        print("demo: B typed A's code and pressed „Свържи“", flush=True)
        allow = wait("A's question", lambda: find(a.app, "push button", "Позволи"))
        a.grab(os.path.join(out, "2-a-question.png"))
        press(allow)
        print("demo: A's user pressed „Позволи“", flush=True)
        wait("B's viewer window", lambda: b.window(ends="— Quorl Vurn"))
        wait("A telling that B sees its screen", lambda: "вижда този екран" in a.log())
        time.sleep(2)  # the first pictures, and the notification by A's tray icon
        a.grab(os.path.join(out, "3-a-during-session.png"))
        b.grab(os.path.join(out, "3-b-viewer.png"))
        b.stop()
        a.stop()
        print(f"demo: screenshots in {out}", flush=True)

    return Desktop(vurn, rendezvous, prefix="vurn-demo-").run(show, "demo")

if __name__ == "__main__":
    sys.exit(main())
