"""Two real programs, each on an X server of its own, against a real rendezvous service, driven
only through their windows as a screen reader would (AT-SPI): B types A's code and presses
"Свържи", A's question is answered with "Позволи", B's viewer window opens, and when B is asked
by the system to end, A tells of the end. Prints each step; exits non-zero on the first that fails.

    two_programs.py VURN RENDEZVOUS
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyatspi

STEP_S = 30


def wait(what, check, seconds=STEP_S):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.1)
    raise SystemExit(f"two_programs: {what} did not happen within {seconds} s")


def find(node, role, name):
    for child in node:
        if child is None:
            continue
        try:
            if child.getRoleName() == role and child.name == name:
                return child
        except Exception:  # a node that went while it was read
            continue
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid and find(app, "push button", "Свържи"):
            return app
    return None


def xvfb(log):
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                               "-screen", "0", "1280x800x24"], pass_fds=[write],
                              stderr=log, stdout=log)
    os.close(write)
    number = os.read(read, 16).decode().strip()
    os.close(read)
    return server, ":" + number


def log_of(home):
    try:
        with open(os.path.join(home, "quorl-vurn", "vurn.log"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def main():
    vurn, rendezvous = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="two-programs-")
    children = []
    log = open(os.path.join(tmp, "servers.log"), "w")
    try:
        env = dict(os.environ)
        runtime = os.path.join(tmp, "runtime")
        os.mkdir(runtime, 0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=log, env=env)
        children.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        env.pop("AT_SPI_BUS_ADDRESS", None)
        env.pop("NO_AT_BRIDGE", None)
        children.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher",
                                          "--launch-immediately"], env=env, stdout=log, stderr=log))
        os.environ.update({k: env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")})

        port_file = os.path.join(tmp, "port")
        children.append(subprocess.Popen([rendezvous, "--listen", "127.0.0.1:0", "--db",
                                          os.path.join(tmp, "service.db"), "--port-file",
                                          port_file], stdout=log, stderr=log))
        wait("the service's start", lambda: os.path.exists(port_file) and os.path.getsize(port_file))
        with open(port_file) as f:
            base_url = "http://127.0.0.1:" + f.read().strip()

        programs = {}
        for side in ("a", "b"):
            server, display = xvfb(log)
            children.append(server)
            home = os.path.join(tmp, side)
            os.makedirs(os.path.join(home, "Quorl"))
            with open(os.path.join(home, "Quorl", "QuorlVurn.conf"), "w") as f:
                f.write("[General]\nlang=bg\n")
            own = dict(env, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=home,
                       TMPDIR=home, QUORL_BASE_URL=base_url, QUORL_VURN_STUN=",",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            for name in ("QUORL_VURN_SUPPORT", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
                own.pop(name, None)
            program = subprocess.Popen([vurn], env=own, stdout=log, stderr=log)
            children.append(program)
            programs[side] = (program, home)
        (a, a_home), (b, b_home) = programs["a"], programs["b"]

        app_a = wait("A's main window on the accessibility bus", lambda: application(a.pid))
        app_b = wait("B's main window on the accessibility bus", lambda: application(b.pid))
        print("both main windows are there", flush=True)

        code = wait("A's code", lambda: (lambda d: d if d[:1].isdigit() else None)(
            find(app_a, "label", "Код на този компютър").description))
        print("A's code reads", code, flush=True)
        field = find(app_b, "text", "Код на другия компютър")
        field.queryEditableText().setTextContents(code.replace(" ", ""))
        find(app_b, "push button", "Свържи").queryAction().doAction(0)
        print("B pressed Свържи", flush=True)

        allow = wait("A's question", lambda: find(app_a, "push button", "Позволи"))
        allow.queryAction().doAction(0)
        print("A answered Позволи", flush=True)
        wait("A telling that B sees the screen", lambda: "вижда този екран" in log_of(a_home))
        window = wait("B's viewer window", lambda: next(
            (w for w in app_b if w is not None and w.name.endswith("— Quorl Vurn")), None))
        print("B shows", window.name, flush=True)

        b.send_signal(signal.SIGTERM)
        if b.wait(15) != 0:
            raise SystemExit(f"two_programs: B ended with {b.returncode}")
        wait("A telling of the end", lambda: "приключи." in log_of(a_home))
        print("B ended and A told of it", flush=True)
        a.send_signal(signal.SIGTERM)
        if a.wait(15) != 0:
            raise SystemExit(f"two_programs: A ended with {a.returncode}")
        print("both ended cleanly", flush=True)
        return 0
    except SystemExit as failure:
        for side, (program, home) in locals().get("programs", {}).items():
            print(f"==== {side} ====\n{log_of(home)}", file=sys.stderr)
        raise failure
    finally:
        for child in reversed(children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
        log.close()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
