#!/usr/bin/env python3
"""The Windows program's life under Wine, against the Linux program: a second start hands its
request to the copy that runs, and each way Windows asks a program to end ends its session
cleanly.

  hand-over: vurn.exe runs in the background; a second `vurn.exe --connect=CODE` (CODE: a Linux
             headless host whose password vurn.exe remembers) exits at once, and the first copy
             dials: the Linux host's session becomes active.

  ending:    for each way of asking (WM_CLOSE as taskkill without /F sends it; a logout:
             WM_QUERYENDSESSION, WM_ENDSESSION, then the process is ended as Windows ends it),
             vurn.exe hosts a session for the Linux headless viewer and is asked to end: the
             viewer hears the host's goodbye (reason "closed", not a lost connection) and the
             process is gone, without a crash. (Console control events do not reach a program
             of the GUI subsystem without a console, under Wine as on Windows: not tested.)

A CTest test of the Windows build (label "windows") that scripts/test-windows runs, as root:
  wine_lifecycle.py --linux-build DIR --windows-build DIR [--display :N] [--linux-display :M]
"""

import os
import subprocess
import sys
import time

from wine_lab import INSIDE, OUTER, Events, World, log
from wine_session import PASSWORD, arguments


def taskkill(w, host):
    r = subprocess.run(INSIDE + ["wine", "taskkill", "/im", "vurn.exe"], env=w.wenv,
                       capture_output=True, text=True, timeout=60)
    return r.returncode == 0, r.stdout.strip() or r.stderr.strip()


def logout(w, host):
    rc, told = w.probe("end-session", "vurn.exe")
    return rc == 0 and told.isdigit() and int(told) > 0, f"{told or 'no'} window(s) told"


# How each way of asking is made, and whether the process ends by itself (a logout ends it from
# outside once the program has answered).
ENDINGS = [
    ("WM_CLOSE (taskkill without /F)", taskkill, True),
    ("logout (WM_QUERYENDSESSION, WM_ENDSESSION, then ended)", logout, False),
]


def wait_online(w, env, log_name, since):
    """The code once this copy's device is online: its log says so (the code may be known from
    an earlier copy's settings already)."""
    end = time.monotonic() + 60
    while time.monotonic() < end:
        with open(w.path(log_name), errors="replace") as f:
            if "Reverb:" in f.read():  # its push socket is up: it is registered and polling
                break
        time.sleep(0.5)
    else:
        return ""
    code = w.probe("code", env=env)[1]
    log(f"{log_name}: online with code {code!r} after {time.monotonic() - since:.1f} s")
    return code


def handover(w, a, henv):
    """The second start hands `--connect` to the first copy and exits."""
    check = w.check
    lenv = w.linux_env(DISPLAY=a.linux_display, QT_QPA_PLATFORM="xcb",
                       XDG_CONFIG_HOME=w.path("host-config"))
    linux_host = Events([w.headless, "--host", "--password", PASSWORD, "--local-address", OUTER,
                         "--no-push", "--poll-ms", "1000"], lenv, w.path("linux-host.log"))
    w.started.append(linux_host.proc)
    ready = linux_host.wait(lambda e: e.get("ev") == "online", 60)
    if not check(ready is not None, f"Linux host online, code {ready and ready['code']}"):
        return None
    lcode = ready["code"]
    if not check(w.probe("remember", lcode, PASSWORD, env=henv)[0] == 0,
                 "the Linux host's password remembered for vurn.exe"):
        return None

    t0 = time.monotonic()
    first = w.start_vurn(["--background"], "first.log", henv)
    if not check(bool(wait_online(w, henv, "first.log", t0)), "the first vurn.exe is online"):
        return None
    t1 = time.monotonic()
    second = w.start_vurn([f"--connect={lcode}"], "second.log", henv)
    try:
        rc = second.wait(30)
    except subprocess.TimeoutExpired:
        rc = None
    check(rc == 0, f"the second vurn.exe exited ({rc}) after {time.monotonic() - t1:.1f} s")
    active = linux_host.wait(lambda e: e.get("ev") == "state" and e.get("state") == "active", 60)
    check(active is not None and first.poll() is None,
          f"the first vurn.exe dialled the Linux host: session active after "
          f"{time.monotonic() - t1:.1f} s")
    linux_host.send({"cmd": "end"})
    linux_host.wait(lambda e: e.get("ev") == "ended", 10)
    linux_host.stop()
    return first


def ending(w, henv, name, ask, ends_itself, host, log_name):
    """One way of asking: `host` (a running vurn.exe) hosts a session, then is asked to end."""
    check = w.check
    t0 = time.monotonic()
    if host is None:
        host = w.start_vurn(["--background"], log_name, henv)
    code = wait_online(w, henv, log_name, t0)
    if not check(bool(code), f"{name}: vurn.exe online"):
        return
    viewer = Events([w.headless, "--dial", code, "--password", PASSWORD, "--local-address",
                     OUTER, "--no-push", "--poll-ms", "1000"], w.linux_env(),
                    w.path(f"viewer-{log_name}"))
    w.started.append(viewer.proc)
    active = viewer.wait(lambda e: e.get("ev") == "state" and e.get("state") == "active", 60)
    if not check(active is not None, f"{name}: session active"):
        viewer.stop()
        return
    viewer.wait(lambda e: e.get("ev") == "frame", 20)
    asked, how = ask(w, host)
    check(asked, f"{name}: asked ({how})")
    ended = viewer.wait(lambda e: e.get("ev") == "ended", 20)
    reason = ended and ended.get("reason")
    check(reason == "closed", f"{name}: the viewer heard the host's goodbye (reason {reason!r})")
    try:
        rc = host.wait(20)
    except subprocess.TimeoutExpired:
        rc = None
    check(rc is not None and (rc == 0 or not ends_itself) and not w.crashed(log_name),
          f"{name}: vurn.exe ended (exit status {rc})")
    viewer.stop()


def main():
    a = arguments()
    if not a:
        return 1
    w = World(a.linux_build, a.windows_build, a.cache, a.display, "wine-lifecycle")
    if w.missing:
        log(f"missing {', '.join(w.missing)}")
        return 1
    with w:
        henv = w.program_env()
        if w.check(w.probe("set-password", PASSWORD, env=henv)[0] == 0,
                   "unattended password stored in Wine's Credential Manager"):
            # The copy from the hand-over is the first to be asked to end.
            host = handover(w, a, henv)
            for i, (name, ask, ends_itself) in enumerate(ENDINGS):
                ending(w, henv, name, ask, ends_itself, host if i == 0 else None,
                       "first.log" if i == 0 and host else f"host-{i}.log")
                host = None
            w.finished()
    return 1 if w.failures else 0


if __name__ == "__main__":
    sys.exit(main())
