"""Two real programs on 1920x1080 desktops of their own (the shared harness of the two-program
test), on loopback with the balanced preset and password access on the host, measured as their
users see them. Prints:
  - dial to picture: from the real click on "Свържи" to the moment B's screen shows, in the viewer
    canvas, every cell of A's known pattern (the remembered password, nobody at A), over N dials;
  - key to photon: from `xdotool key` into the viewer canvas to the repaint of B's screen that
    shows the character in A's text field, with the part from the key's arrival on A to that
    repaint and an estimate of the wait for the host's next capture tick;
  - RSS of both programs during the session, from /proc.
Pictures are read straight from the X servers (XGetImage over ctypes): a 1x1 read per cell and
one read of the text field's band, each well under a millisecond, so the figures are not bounded
by a screenshot tool.

    bench_gui_session.py VURN RENDEZVOUS [--dials N] [--keys N] [--keep]
"""

import argparse
import ctypes
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "scripts", "lib"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "shell"))

from vurn_desktop import Desktop, Failure, code_of, extents, fill, find, find_field, find_named, \
    press, wait  # noqa: E402
from two_programs import fitted, set_password_in_dialog  # noqa: E402

PASSWORD = "мерене-на-сесия-9"
W, H = 1920, 1080
COLUMNS, ROWS = 8, 4
TOLERANCE = 40  # per channel: the balanced preset's JPEG against A's solid cells
CANVAS = "Екранът на другия компютър"
# Quiet time on B's screen before a key is pressed: the previous key's last repaint is over.
SETTLE_S = 0.15
TICK_S = 1 / 15  # the balanced preset's capture pace


class XImage(ctypes.Structure):
    # The leading fields of Xlib's XImage, as far as they are read here.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """A display's root window read with XGetImage: whole rectangles as raw rows, or the colour
    of single pixels (32 bits per pixel, blue, green, red)."""

    ZPIXMAP = 2
    ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)

    IO_ERROR = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)

    def __init__(self, display, lost):
        """`lost` runs when the display's server goes away: Xlib then ends the process, so it
        is the last chance to end what the run started."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x = x

        def gone(_dpy):
            print(f"the X server of {display} went away", file=sys.stderr, flush=True)
            lost()
            os._exit(1)

        self.gone = self.IO_ERROR(gone)  # kept: Xlib holds only the pointer
        x.XSetIOErrorHandler.argtypes = [self.IO_ERROR]
        x.XSetIOErrorHandler(self.gone)
        self.dpy = x.XOpenDisplay(display.encode())
        if not self.dpy:
            raise Failure(f"cannot open display {display}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def rect(self, x, y, w, h):
        x, y = max(0, min(W - 1, x)), max(0, min(H - 1, y))
        w, h = max(1, min(W - x, w)), max(1, min(H - y, h))
        image = self.x.XGetImage(self.dpy, self.root, x, y, w, h, self.ALL_PLANES, self.ZPIXMAP)
        if not image:
            raise Failure("XGetImage failed")
        try:
            if image.contents.bits_per_pixel != 32:
                raise Failure(f"{image.contents.bits_per_pixel} bits per pixel, not 32")
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * h)
        finally:
            self.x.XDestroyImage(image)

    def pixel(self, x, y):
        b, g, r = self.rect(x, y, 1, 1)[:3]
        return r, g, b

    def close(self):
        self.x.XCloseDisplay(self.dpy)


def percentile(values, p):
    ordered = sorted(values)
    at = p * (len(ordered) - 1)
    lo = int(at)
    hi = min(lo + 1, len(ordered) - 1)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (at - lo)


def memory(pid):
    """VmRSS and VmHWM of the process, in MB."""
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0]) / 1024
    return values["VmRSS"], values["VmHWM"]


def verdict(value, target):
    return "ok" if value <= target else "OVER"


class Bench:
    def __init__(self, desk, args):
        self.desk, self.args = desk, args
        self.a = self.b = None
        self.rss = {"host": 0.0, "viewer": 0.0}

    def sample_rss(self):
        for role, side in (("host", self.a), ("viewer", self.b)):
            self.rss[role] = max(self.rss[role], memory(side.program.pid)[0])

    # --- dialling ------------------------------------------------------------------------

    def viewer_window(self):
        return wait("B's viewer window", lambda: self.b.window(ends="— Quorl Vurn"))

    def canvas_points(self, window):
        """Where B's screen shows each of A's cells while the canvas stays where it is now."""
        fx, fy, _, _, scale = fitted(extents(find_named(window, CANVAS)), (W, H))
        return [(round(fx + c["x"] * scale), round(fy + c["y"] * scale), c["rgb"])
                for c in self.cells]

    def picture_shown(self, points):
        for x, y, colour in points:
            seen = self.b_screen.pixel(x, y)
            if any(abs(seen[k] - colour[k]) > TOLERANCE for k in range(3)):
                return False
        return True

    def press_connect(self, code):
        """The code typed into B's field, then the real click on "Свържи"; returns the click's
        time."""
        b = self.b
        fill(find(b.app, "text", "Код на другия компютър"), code.replace(" ", ""))
        x, y, w, h = extents(find(b.app, "push button", "Свържи"))
        # The pointer goes there first and without --sync, which waits for a move and so would
        # hang while the pointer is still where the last dial left it.
        b.run("xdotool", "mousemove", str(x + w // 2), str(y + h // 2), check=True)
        time.sleep(0.1)
        started = time.monotonic()
        b.run("xdotool", "click", "1", check=True)
        return started

    def end_session(self, title):
        """B's user closes the viewer window; A tells of the end."""
        ends = self.a.log().count("приключи.")
        self.b.activate(title)
        self.b.keys("alt+F4")
        wait("A telling of the end", lambda: self.a.log().count("приключи.") > ends)
        wait("B's viewer window gone", lambda: self.b.window(ends="— Quorl Vurn") is None and
             self.b.window(ends="— приключена") is None)

    def first_dial(self, code):
        """With the password question, answered and remembered; tells where the canvas is."""
        b = self.b
        self.press_connect(code)
        prompt = wait("B's password question", lambda: b.window("Quorl Vurn — парола"))
        fill(find_field(prompt, "Парола"), PASSWORD)
        press(find(prompt, "check box", "Запомни за този код"))
        press(find(prompt, "push button", "Свържи"))
        window = self.viewer_window()
        points = self.canvas_points(window)
        wait("B's canvas showing A's pattern", lambda: self.picture_shown(points), 20)
        return window.name, points

    def timed_dial(self, code, points):
        started = self.press_connect(code)
        deadline = started + 20
        while not self.picture_shown(points):
            if time.monotonic() > deadline:
                raise Failure("B's canvas did not show A's pattern within 20 s of the click")
            time.sleep(0.002)
        took = time.monotonic() - started
        window = self.viewer_window()
        if self.b.window("Quorl Vurn — парола") is not None:
            raise Failure("B asked for the remembered password")
        # The points were where the canvas of this window shows them.
        if self.canvas_points(window) != points:
            raise Failure("the viewer window opened elsewhere than the first time")
        return took, window.name

    # --- typing --------------------------------------------------------------------------

    def field_band(self, points_window):
        fx, fy, _, _, scale = fitted(extents(find_named(points_window, CANVAS)), (W, H))
        x, y, w, h = self.field
        return (round(fx + x * scale) - 2, round(fy + y * scale) - 2, round(w * scale) + 4,
                round(h * scale) + 4), (fx, fy, scale)

    def settled(self, band):
        """B's field band once it has not changed for SETTLE_S."""
        last, since = self.b_screen.rect(*band), time.monotonic()
        deadline = since + 5
        while time.monotonic() - since < SETTLE_S:
            if time.monotonic() > deadline:
                raise Failure("B's picture of A's text field does not come to rest")
            time.sleep(0.005)
            now = self.b_screen.rect(*band)
            if now != last:
                last, since = now, time.monotonic()
        return last

    def keys_on_a(self):
        try:
            with open(os.path.join(self.probe, "keys")) as f:
                return [float(line) for line in f.read().split()]
        except FileNotFoundError:
            return []

    def typing(self, window):
        b = self.b
        band, (fx, fy, scale) = self.field_band(window)
        x, y, w, h = self.field
        # The click that gives A's text field the focus, then the pointer off to a corner so that
        # neither pointer is drawn over the field.
        b.activate(window.name)
        b.click_at(round(fx + (x + 20) * scale), round(fy + (y + h // 2) * scale))
        b.run("xdotool", "mousemove", "--sync", str(round(fx + 4 * scale)),
              str(round(fy + 4 * scale)), check=True)
        b.activate(window.name)
        before_keys = len(self.keys_on_a())
        shown, arrived = [], []
        phase = random.Random(7)
        for i in range(self.args.keys):
            before = self.settled(band)
            # A random phase against the host's capture tick: pressing straight after the last
            # repaint would always land at the same point of the tick and hide its wait.
            time.sleep(phase.uniform(0, TICK_S))
            key = "abcdefghijklmnopqrstuvwxyz"[i % 26]
            started = time.monotonic()
            xdotool = subprocess.Popen(["xdotool", "key", key], env=b.env(),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = started + 3
            while self.b_screen.rect(*band) == before:
                if time.monotonic() > deadline:
                    raise Failure(f"press {i + 1} ({key}) never showed on B's screen")
                time.sleep(0.001)
            shown.append(time.monotonic() - started)
            if xdotool.wait(5) != 0:
                raise Failure(f"xdotool key {key} ended with {xdotool.returncode}")
            self.sample_rss()
            count = before_keys + i + 1
            keys = wait(f"press {i + 1} on A", lambda: (lambda k: k if len(k) >= count else None)(
                self.keys_on_a()), 5)
            arrived.append(keys[count - 1] - started)
        return shown, arrived

    # --- the run -------------------------------------------------------------------------

    def __call__(self, desk):
        self.a = desk.side("a", W, H, tray=False)
        self.b = desk.side("b", W, H, tray=False)
        a, b, args = self.a, self.b, self.args
        a.start()
        b.start()
        set_password_in_dialog(a, PASSWORD)
        code = code_of(a)

        # A's pattern on top of everything on A's screen, A's pointer in a corner.
        self.probe = os.path.join(self.desk.tmp, "screen")
        os.mkdir(self.probe)
        a.spawn("/usr/bin/python3", os.path.join(HERE, "gui_session_screen.py"), self.probe,
                str(COLUMNS), str(ROWS))
        ready = os.path.join(self.probe, "ready")
        wait("A's pattern window", lambda: os.path.exists(ready))
        with open(ready) as f:
            shown = json.load(f)
        self.cells, self.field = shown["cells"], shown["field"]
        a.run("xdotool", "mousemove", "--sync", "3", "3", check=True)
        def lost():
            self.desk.dump_logs(sys.stderr)
            self.desk.close()

        a_screen = Screen(a.display, lost)
        self.b_screen = Screen(b.display, lost)
        try:
            wrong = [c for c in self.cells if a_screen.pixel(c["x"], c["y"]) != tuple(c["rgb"])]
            if wrong:
                raise Failure(f"A's screen does not show the pattern at {len(wrong)} cells")

            title, points = self.first_dial(code)
            print(f"first dial: password asked and remembered, viewer „{title}“", flush=True)
            self.end_session(title)

            dials = []
            for i in range(args.dials):
                took, title = self.timed_dial(code, points)
                dials.append(took)
                self.sample_rss()
                print(f"dial {i + 1}: {took * 1000:.0f} ms", flush=True)
                if i + 1 < args.dials:
                    self.end_session(title)
                    time.sleep(0.3)

            window = self.viewer_window()
            shown_s, arrived = self.typing(window)
            self.sample_rss()
            hwm = {"host": memory(a.program.pid)[1], "viewer": memory(b.program.pid)[1]}
            self.end_session(window.name)
        finally:
            a_screen.close()
            self.b_screen.close()
        b.stop()
        a.stop()
        self.report(dials, shown_s, arrived, hwm)

    def report(self, dials, shown, arrived, hwm):
        ms = lambda v: v * 1000  # noqa: E731
        median_dial = statistics.median(dials)
        print("\n== dial to first complete picture (remembered password, balanced) ==")
        print(f"{len(dials)} dials: median {ms(median_dial):.0f} ms, min {ms(min(dials)):.0f}, "
              f"max {ms(max(dials)):.0f} (target median <= 1000 ms: "
              f"{verdict(ms(median_dial), 1000)})")

        p50, p99 = percentile(shown, 0.5), percentile(shown, 0.99)
        print(f"\n== key to photon, {len(shown)} presses (xdotool key on B to B's repaint) ==")
        print(f"p50 {ms(p50):.1f} ms (target <= 80: {verdict(ms(p50), 80)}), "
              f"p99 {ms(p99):.1f} ms (target <= 150: {verdict(ms(p99), 150)}), "
              f"max {ms(max(shown)):.1f} ms")
        after = [s - t for s, t in zip(shown, arrived)]
        print(f"key on B to key event in A's window: median {ms(statistics.median(arrived)):.1f} "
              f"ms, p99 {ms(percentile(arrived, 0.99)):.1f} ms")
        print(f"key event on A to repaint on B: median {ms(statistics.median(after)):.1f} ms, "
              f"min {ms(min(after)):.1f}, max {ms(max(after)):.1f}")
        # The host grabs on a fixed tick; how long a key waited for it is not logged. With the
        # rest of the way taken as constant, the fastest press waited about nothing and every
        # other one waited its excess over that one.
        waits = [d - min(after) for d in after]
        print(f"wait for the next capture tick (estimated as the excess over the fastest "
              f"press, not read from the host): mean {ms(statistics.mean(waits)):.1f} ms, "
              f"{sum(waits) / sum(shown) * 100:.0f}% of the key-to-photon time "
              f"(a 15 fps tick alone would average 33 ms)")

        print("\n== memory during the session ==")
        print(f"host: RSS peak sampled {self.rss['host']:.1f} MB, VmHWM {hwm['host']:.1f} MB "
              f"(target <= 120: {verdict(max(self.rss['host'], hwm['host']), 120)})")
        print(f"viewer: RSS peak sampled {self.rss['viewer']:.1f} MB, VmHWM "
              f"{hwm['viewer']:.1f} MB (target <= 180: "
              f"{verdict(max(self.rss['viewer'], hwm['viewer']), 180)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("vurn")
    parser.add_argument("rendezvous")
    parser.add_argument("--dials", type=int, default=10)
    parser.add_argument("--keys", type=int, default=100)
    parser.add_argument("--keep", action="store_true", help="leave the logs and pictures")
    args = parser.parse_args()
    if args.dials < 1 or args.keys < 1:
        parser.error("--dials and --keys must be at least 1")
    started = time.monotonic()
    desk = Desktop(args.vurn, args.rendezvous, prefix="bench-gui-session-", keep=args.keep)
    if args.keep:
        print(f"logs stay in {desk.tmp}", flush=True)
    status = desk.run(Bench(desk, args), "bench_gui_session")
    print(f"\nwhole run {time.monotonic() - started:.0f} s")
    return status


if __name__ == "__main__":
    sys.exit(main())
