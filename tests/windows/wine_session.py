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
import os
import subprocess
import sys
import time

from wine_lab import INSIDE, OUTER, World, Events, log, run

PASSWORD = "Wine-Unattended-7"
TYPED = "Hello from Linux 42"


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


def arguments():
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
        return None
    if os.geteuid() != 0:
        log("needs root: it makes a network namespace")
        return None
    return a


def main():
    a = arguments()
    if not a:
        return 1
    w = World(a.linux_build, a.windows_build, a.cache, a.display, "wine-session")
    if w.missing:
        log(f"missing {', '.join(w.missing)}")
        return 1
    with w:
        session(w, a)
    return 1 if w.failures else 0


def session(w, a):
    check, probe = w.check, w.probe
    w.spawn(INSIDE + ["wine", "notepad.exe"], env=w.wenv, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)

    henv = w.program_env()
    # The stored key is named after the service, as the settings window names it.
    ok = probe("set-password", PASSWORD, env=henv)[0] == 0
    if not check(ok, "unattended password stored in Wine's Credential Manager"):
        return
    host = w.start_vurn(["--background"], "host.log", henv)
    t_host = time.monotonic()
    code = ""
    while time.monotonic() - t_host < 60 and not code:
        time.sleep(1)
        code = probe("code", env=henv)[1]
    if not check(bool(code), f"vurn.exe registered, code {code!r} after "
                 f"{time.monotonic() - t_host:.1f} s"):
        return
    time.sleep(2)  # its first poll reaches the service

    venv = w.linux_env()
    viewer = Events([w.headless, "--dial", code, "--password", PASSWORD, "--local-address",
                     OUTER, "--no-push", "--poll-ms", "1000"], venv, w.path("viewer.log"))
    t_dial = time.monotonic()
    active = viewer.wait(lambda e: e.get("ev") == "state" and e.get("state") == "active", 60)
    if not check(active is not None, f"session active after {time.monotonic() - t_dial:.1f} s"):
        viewer.stop()
        return
    frame = viewer.wait(lambda e: e.get("ev") == "frame", 30)
    check(frame is not None, f"first frame {frame and (frame['w'], frame['h'])}")

    # The picture: once settled, the viewer's frame is Wine's screen.
    time.sleep(4)
    seen = w.path("viewer-frame.png")
    screen = w.path("wine-screen.png")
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
    sent = w.path("crossing.bin")
    with open(sent, "wb") as f:
        f.write(payload)
    want = hashlib.sha256(payload).hexdigest()
    viewer.send({"cmd": "send_files", "paths": [sent]})
    # From the viewer the file goes straight in, as the one in control sends it; it lands in
    # the Downloads known folder, in the program's own folder there.
    got = os.path.join(w.downloads, "Quorl Vurn", "crossing.bin")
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
    check(host.poll() is None and not w.crashed("host.log"),
          "vurn.exe (host) still running after the session ended")
    host.terminate()
    host.wait(10)

    # The other way: vurn.exe views the Linux program, whose screen (its own X server) shows
    # a colour found nowhere on Wine's; the viewer's window shows it.
    xenv = dict(os.environ, DISPLAY=a.linux_display)
    marker = "#e0309a"
    picture = w.path("linux-screen.png")
    run("convert", "-size", "1024x768", "xc:#204060", "-fill", marker, "-draw",
        "rectangle 100,100 900,600", picture)
    w.spawn(["display", "-window", "root", picture], env=xenv, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
    lenv = w.linux_env(DISPLAY=a.linux_display, QT_QPA_PLATFORM="xcb",
                       XDG_CONFIG_HOME=w.path("host-config"))
    linux_host = Events([w.headless, "--host", "--password", PASSWORD, "--local-address",
                         OUTER, "--no-push", "--poll-ms", "1000"], lenv, w.path("linux-host.log"))
    ready = linux_host.wait(lambda e: e.get("ev") == "online", 60)
    if not check(ready is not None, f"Linux host online, code {ready and ready['code']}"):
        linux_host.stop()
        return
    lcode = ready["code"]
    before = w.path("wine-screen-before.png")
    check(probe("screen", "Z:" + before.replace("/", "\\"), env=henv)[0] == 0 and
          share_of(before, marker) < 0.001, "the marker colour is not on Wine's screen yet")
    ok = probe("remember", lcode, PASSWORD, env=henv)[0] == 0
    check(ok, "the Linux host's password remembered for vurn.exe")
    t_dial = time.monotonic()
    wviewer = w.start_vurn([f"--connect={lcode}"], "wine-viewer.log", henv)
    active = linux_host.wait(
        lambda e: e.get("ev") == "state" and e.get("state") == "active", 90)
    check(active is not None, f"Linux host's session active after "
          f"{time.monotonic() - t_dial:.1f} s")
    share = 0.0
    wine_view = w.path("wine-viewer-screen.png")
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
    check(wviewer.poll() is None and not w.crashed("wine-viewer.log"),
          "vurn.exe (viewer) still running after the session ended")
    w.finished()


if __name__ == "__main__":
    sys.exit(main())
