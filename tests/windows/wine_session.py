#!/usr/bin/env python3
"""A whole session between the Windows program under Wine and the Linux program, both directions.

vurn.exe runs with its own Wine prefix and wineserver inside a network namespace made here, joined
to this one by a veth pair: it offers candidates only on that link (it skips loopback), and the
Linux side is told to use the other end. The Linux rendezvous service listens on that other end.

  host:   vurn.exe (unattended password set as the settings window stores it) is dialled by the
          Linux headless viewer: the picture arrives and matches Wine's screen, typed text
          arrives in Wine's notepad, a file crosses with the right SHA-256.

  viewer: vurn.exe (the Linux host's password remembered, as its prompt stores it) views the
          Linux headless host: the Linux screen's marker colour shows on Wine's screen.

A CTest test of the Windows build (label "windows") that scripts/test-windows runs, as root (it
makes the namespace):
  wine_session.py --linux-build DIR --windows-build DIR [--display :N] [--linux-display :M]
"""

import argparse
import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

NS = "vurnwine"
OUTER, INNER = "10.77.0.1", "10.77.0.2"
PASSWORD = "Wine-Unattended-7"
TYPED = "Hello from Linux 42"


def log(text):
    print(f"wine-session: {time.strftime('%H:%M:%S', time.gmtime())} {text}", flush=True)


def run(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, **kw)


class Lab:
    """The namespace and its veth pair; whatever an earlier run left behind goes first."""

    def __init__(self):
        self.close()
        run("ip", "netns", "add", NS)
        run("ip", "link", "add", "vurnw0", "type", "veth", "peer", "name", "vurnw1")
        run("ip", "link", "set", "vurnw1", "netns", NS)
        run("ip", "addr", "add", f"{OUTER}/24", "dev", "vurnw0")
        run("ip", "link", "set", "vurnw0", "up")
        run("ip", "-n", NS, "addr", "add", f"{INNER}/24", "dev", "vurnw1")
        run("ip", "-n", NS, "link", "set", "vurnw1", "up")
        run("ip", "-n", NS, "link", "set", "lo", "up")

    @staticmethod
    def close():
        run("ip", "link", "del", "vurnw0", check=False, stderr=subprocess.DEVNULL)
        run("ip", "netns", "del", NS, check=False, stderr=subprocess.DEVNULL)


class Events:
    """A program that reports JSON lines on standard output; every line is kept."""

    def __init__(self, args, env, log_path):
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(args, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.log, text=True, bufsize=1)
        self.events = []
        self.q = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            try:
                e = json.loads(line)
            except ValueError:
                continue
            self.q.put(e)

    def wait(self, pred, timeout):
        end = time.monotonic() + timeout
        for e in self.events:
            if pred(e):
                return e
        while time.monotonic() < end:
            try:
                e = self.q.get(timeout=max(0.01, end - time.monotonic()))
            except queue.Empty:
                break
            self.events.append(e)
            if pred(e):
                return e
        return None

    def send(self, cmd):
        self.proc.stdin.write(json.dumps(cmd) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.send({"cmd": "quit"})
                self.proc.wait(5)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()


def typing(word):
    """The key messages the viewer's canvas sends for `word` (capitals with Shift held)."""
    shift = 16777248
    out = []

    def key(action, k, txt, mods):
        return {"t": "key", "a": action, "k": k, "txt": txt, "mods": mods, "vk": 0}

    for c in word:
        capital = c.isupper()
        k = ord(c.upper()) if c != " " else 32
        if capital:
            out.append(key("down", shift, "", 1))
        out.append(key("down", k, c, 1 if capital else 0))
        out.append(key("up", k, c, 1 if capital else 0))
        if capital:
            out.append(key("up", shift, "", 0))
    return out


def rmse(a, b):
    """ImageMagick's normalised root-mean-square difference of two pictures of one size."""
    r = subprocess.run(["compare", "-metric", "RMSE", a, b, "null:"], capture_output=True,
                       text=True)
    text = r.stderr.strip()
    return float(text[text.index("(") + 1:text.index(")")])


def share_of(png, colour):
    """The share of a picture's pixels that are `colour` (within a few per cent)."""
    return float(subprocess.check_output(
        ["convert", png, "-fuzz", "4%", "-fill", "black", "+opaque", colour, "-fill", "white",
         "-opaque", colour, "-colorspace", "gray", "-format", "%[fx:mean]", "info:"], text=True))


def colours(png):
    return int(subprocess.check_output(["identify", "-format", "%k", png], text=True))


def main():
    ap = argparse.ArgumentParser()
    env = os.environ.get
    ap.add_argument("--linux-build", required=True)
    ap.add_argument("--windows-build", required=True)
    ap.add_argument("--display", default=env("DISPLAY"), help="Wine's X display")
    ap.add_argument("--linux-display", default=env("VURN_WINE_SESSION_LINUX_DISPLAY"),
                    help="the Linux host's X display")
    ap.add_argument("--cache", default=env("VURN_WINDOWS_CACHE",
                                           os.path.expanduser("~/.cache/vurn-windows")))
    a = ap.parse_args()
    a.linux_build, a.windows_build = map(os.path.abspath, (a.linux_build, a.windows_build))
    if not a.display or not a.linux_display:
        log("needs Wine's display (--display) and the Linux host's (--linux-display)")
        return 1
    if os.geteuid() != 0:
        log("needs root: it makes a network namespace")
        return 1

    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    wine_run = os.path.join(root, "scripts", "windows", "wine-run")
    dist = os.path.join(a.windows_build, "dist", "QuorlVurn")
    probe_exe = os.path.join(a.windows_build, "tests", "windows", "vurn-wine-probe.exe")
    rendezvous = os.path.join(a.linux_build, "server", "vurn-rendezvous")
    headless = os.path.join(a.linux_build, "tests", "session", "vurn-headless")
    for f in (os.path.join(dist, "vurn.exe"), probe_exe, rendezvous, headless):
        if not os.path.exists(f):
            log(f"missing {f}")
            return 1

    work = tempfile.mkdtemp(prefix="vurn-wine-session-")
    prefix = os.path.join(a.cache, "wine-session")
    shutil.rmtree(prefix, ignore_errors=True)  # a fresh device and settings every run
    wenv = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", DISPLAY=a.display,
                WINEDLLOVERRIDES="mscoree=;mshtml=")
    wenv.pop("WINEPATH", None)
    inside = ["ip", "netns", "exec", NS]
    started = []
    failures = []

    def check(ok, what):
        log(("ok: " if ok else "FAILED: ") + what)
        if not ok:
            failures.append(what)
        return ok

    def crashed(log_name):
        # Wine reports an unhandled exception on the program's output, then starts its debugger,
        # whose backtrace follows: given time to arrive (until the log stops growing).
        path = os.path.join(work, log_name)
        with open(path, errors="replace") as f:
            if "wine: Unhandled" not in f.read():
                return False
        size, end = -1, time.monotonic() + 30
        while time.monotonic() < end and os.path.getsize(path) != size:
            size = os.path.getsize(path)
            time.sleep(3)
        return True

    def probe(*args, env=wenv):
        r = subprocess.run(inside + [wine_run, probe_exe, *args], env=env, capture_output=True,
                           text=True, timeout=60)
        return r.returncode, r.stdout.strip()

    Lab()
    failures.append("unfinished")  # until the last step is reached
    try:
        t0 = time.monotonic()
        # Wine's own services start with the first process: inside the namespace, so that the
        # interfaces it reports are the namespace's.
        run(*inside, "wineboot", "-i", env=wenv, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, check=False)
        # A crash prints Wine's backtrace into the program's log instead of waiting in a window.
        run(*inside, "wine", "reg", "add",
            "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "/v", "Auto",
            "/d", "1", "/f", env=wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            check=False)
        # Wine links the user's folders to the Linux home; received files stay in the prefix.
        downloads = os.path.join(prefix, "drive_c", "users", os.environ.get("USER", "root"),
                                 "Downloads")
        if os.path.islink(downloads):
            os.unlink(downloads)
        os.makedirs(downloads, exist_ok=True)
        keeper = subprocess.Popen(inside + ["wine", "cmd.exe"], env=wenv, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(keeper)
        log(f"Wine prefix in the namespace ready in {time.monotonic() - t0:.1f} s")

        port_file = os.path.join(work, "port")
        service = subprocess.Popen([rendezvous, "--listen", f"{OUTER}:0", "--db",
                                    os.path.join(work, "db"), "--port-file", port_file,
                                    "--threads", "2"],
                                   stdout=open(os.path.join(work, "service.log"), "w"),
                                   stderr=subprocess.STDOUT)
        started.append(service)
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.1)
        port = int(open(port_file).read().strip())
        base = f"http://{OUTER}:{port}"
        log(f"rendezvous service on {base}")

        notepad = subprocess.Popen(inside + ["wine", "notepad.exe"], env=wenv,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(notepad)

        henv = dict(wenv, QUORL_BASE_URL=base, QUORL_VURN_STUN=",", QUORL_VURN_RELAY="0",
                    QUORL_VURN_CAPTURE="gdi")
        # The stored key is named after the service, as the settings window names it.
        ok = probe("set-password", PASSWORD, env=henv)[0] == 0
        if not check(ok, "unattended password stored in Wine's Credential Manager"):
            return 1
        host = subprocess.Popen(inside + ["wine", os.path.join(dist, "vurn.exe"), "--background"],
                                env=henv, cwd=dist,
                                stdout=open(os.path.join(work, "host.log"), "w"),
                                stderr=subprocess.STDOUT)
        started.append(host)
        t_host = time.monotonic()
        code = ""
        while time.monotonic() - t_host < 60 and not code:
            time.sleep(1)
            code = probe("code", env=henv)[1]
        if not check(bool(code), f"vurn.exe registered, code {code!r} after "
                     f"{time.monotonic() - t_host:.1f} s"):
            return 1
        time.sleep(2)  # its first poll reaches the service

        venv = dict(os.environ, QUORL_BASE_URL=base, QUORL_VURN_STUN=",", QUORL_VURN_RELAY="0",
                    QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.join(work, "config"),
                    XDG_DATA_HOME=os.path.join(work, "data"),
                    XDG_CACHE_HOME=os.path.join(work, "cache"))
        venv.pop("DISPLAY", None)
        venv.pop("QUORL_VURN_SUPPORT", None)
        viewer = Events([headless, "--dial", code, "--password", PASSWORD, "--local-address",
                         OUTER, "--no-push", "--poll-ms", "1000"], venv, os.path.join(work, "viewer.log"))
        t_dial = time.monotonic()
        active = viewer.wait(lambda e: e.get("ev") == "state" and e.get("state") == "active", 60)
        if not check(active is not None,
                     f"session active after {time.monotonic() - t_dial:.1f} s"):
            viewer.stop()
            return 1
        frame = viewer.wait(lambda e: e.get("ev") == "frame", 30)
        check(frame is not None, f"first frame {frame and (frame['w'], frame['h'])}")

        # The picture: once settled, the viewer's frame is Wine's screen.
        time.sleep(4)
        seen = os.path.join(work, "viewer-frame.png")
        screen = os.path.join(work, "wine-screen.png")
        viewer.send({"cmd": "save", "path": seen})
        saved = viewer.wait(lambda e: e.get("ev") == "saved", 10)
        grabbed = probe("screen", "Z:" + screen.replace("/", "\\"), env=henv)[0] == 0
        if check(bool(saved and saved.get("ok")) and grabbed, "frame saved and screen grabbed"):
            same = (saved["w"], saved["h"]) == tuple(
                int(x) for x in subprocess.check_output(
                    ["identify", "-format", "%w %h", screen], text=True).split())
            diff = rmse(seen, screen) if same else 1.0
            n = colours(screen)  # notepad's window on the desktop: never one flat colour
            check(same and diff < 0.02 and n > 2,
                  f"frame {saved['w']}x{saved['h']} matches Wine's screen (RMSE {diff:.4f}, "
                  f"{n} colours)")

        # Typing: notepad has the focus; the viewer's key messages become its text.
        subprocess.run(["xdotool", "search", "--sync", "--name", "Notepad", "windowactivate"],
                       env=dict(os.environ, DISPLAY=a.display), capture_output=True, timeout=10)
        time.sleep(1)
        for m in typing(TYPED):
            viewer.send({"cmd": "send", "msg": m})
            time.sleep(0.02)
        text = ""
        for _ in range(20):
            time.sleep(0.5)
            text = probe("notepad-text", env=henv)[1]
            if text == TYPED:
                break
        check(text == TYPED, f"notepad reads {text!r}")

        # A file to the host.
        payload = os.urandom(3 * 1024 * 1024 + 17)
        sent = os.path.join(work, "crossing.bin")
        with open(sent, "wb") as f:
            f.write(payload)
        want = hashlib.sha256(payload).hexdigest()
        viewer.send({"cmd": "send_files", "paths": [sent]})
        # From the viewer the file goes straight in, as the one in control sends it; it lands in
        # the Downloads known folder, in the program's own folder there.
        got = os.path.join(downloads, "Quorl Vurn", "crossing.bin")
        done = viewer.wait(lambda e: e.get("ev") == "file" and e.get("state") in
                           ("done", "failed", "declined", "cancelled"), 60)
        have = ""
        for _ in range(20):
            if os.path.exists(got):
                have = hashlib.sha256(open(got, "rb").read()).hexdigest()
                if have == want:
                    break
            time.sleep(0.5)
        check(have == want, f"file crossed ({len(payload)} bytes), transfer "
              f"{done and done.get('state')}, SHA-256 {have[:16] or '-'} want {want[:16]}")
        viewer.send({"cmd": "end"})
        viewer.wait(lambda e: e.get("ev") == "ended", 10)
        viewer.stop()
        # The program outlives its sessions: still running a few seconds after this one ended.
        time.sleep(4)
        check(host.poll() is None and not crashed("host.log"),
              "vurn.exe (host) still running after the session ended")
        host.terminate()
        host.wait(10)

        # The other way: vurn.exe views the Linux program, whose screen (its own X server) shows
        # a colour found nowhere on Wine's; the viewer's window shows it.
        xenv = dict(os.environ, DISPLAY=a.linux_display)
        marker = "#e0309a"
        picture = os.path.join(work, "linux-screen.png")
        run("convert", "-size", "1024x768", "xc:#204060", "-fill", marker, "-draw",
            "rectangle 100,100 900,600", picture)
        painter = subprocess.Popen(["display", "-window", "root", picture], env=xenv,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(painter)
        lenv = dict(venv, DISPLAY=a.linux_display, QT_QPA_PLATFORM="xcb",
                    XDG_CONFIG_HOME=os.path.join(work, "host-config"))
        linux_host = Events([headless, "--host", "--password", PASSWORD, "--local-address",
                             OUTER, "--no-push", "--poll-ms", "1000"], lenv, os.path.join(work, "linux-host.log"))
        ready = linux_host.wait(lambda e: e.get("ev") == "online", 60)
        if not check(ready is not None, f"Linux host online, code {ready and ready['code']}"):
            linux_host.stop()
            return 1
        lcode = ready["code"]
        before = os.path.join(work, "wine-screen-before.png")
        check(probe("screen", "Z:" + before.replace("/", "\\"), env=henv)[0] == 0 and
              share_of(before, marker) < 0.001, "the marker colour is not on Wine's screen yet")
        ok = probe("remember", lcode, PASSWORD, env=henv)[0] == 0
        check(ok, "the Linux host's password remembered for vurn.exe")
        t_dial = time.monotonic()
        wviewer = subprocess.Popen(inside + ["wine", os.path.join(dist, "vurn.exe"),
                                             f"--connect={lcode}"], env=henv, cwd=dist,
                                   stdout=open(os.path.join(work, "wine-viewer.log"), "w"),
                                   stderr=subprocess.STDOUT)
        started.append(wviewer)
        active = linux_host.wait(
            lambda e: e.get("ev") == "state" and e.get("state") == "active", 90)
        check(active is not None, f"Linux host's session active after "
              f"{time.monotonic() - t_dial:.1f} s")
        share = 0.0
        wine_view = os.path.join(work, "wine-viewer-screen.png")
        for _ in range(30):
            time.sleep(1)
            if probe("screen", "Z:" + wine_view.replace("/", "\\"), env=henv)[0] != 0:
                continue
            share = share_of(wine_view, marker)
            if share > 0.05:
                break
        check(share > 0.05, f"vurn.exe shows the Linux screen: {share:.1%} of Wine's screen is "
              f"the Linux screen's marker colour")
        linux_host.send({"cmd": "end"})
        linux_host.wait(lambda e: e.get("ev") == "ended", 10)
        linux_host.stop()
        time.sleep(4)
        check(wviewer.poll() is None and not crashed("wine-viewer.log"),
              "vurn.exe (viewer) still running after the session ended")
        failures.remove("unfinished")
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["wineserver", "-k"], env=wenv, check=False)
        Lab.close()
        if failures:
            log(f"logs kept in {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
