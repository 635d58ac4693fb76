"""Two real programs, each on an X server of its own, against a real rendezvous service, driven
only through their windows as a screen reader would (AT-SPI): B types A's code and presses
"Свържи", A's question is answered with "Позволи", B's viewer window opens, and when B is asked
by the system to end, A tells of the end. Then A has an access password: B is asked for it, types
it with "Запомни за този код", gets in without anyone at A, and the next time gets in with the
remembered one without being asked; once A's password changed, the remembered one is wrong, B
says "Грешна парола." and forgets it, so the next dial asks again. Prints each step; exits non-zero on the first that fails.

    two_programs.py VURN RENDEZVOUS
"""

import hashlib
import json
import os
import shutil
import signal
import socket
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


def answers(number):
    """The X server of that display takes a connection on its socket."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(f"/tmp/.X11-unix/X{number}")
        return True
    except OSError:
        return False
    finally:
        probe.close()


def xvfb(log):
    # Many X servers start at once while the whole suite runs: one that does not answer on the
    # display it named is replaced by another.
    for _ in range(5):
        read, write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                                   "-screen", "0", "1280x800x24", "-noreset"], pass_fds=[write],
                                  stderr=log, stdout=log)
        os.close(write)
        number = os.read(read, 16).decode().strip()
        os.close(read)
        deadline = time.monotonic() + 5
        while number and server.poll() is None and time.monotonic() < deadline:
            if answers(number):
                return server, ":" + number
            time.sleep(0.05)
        server.kill()
        server.wait()
    raise SystemExit("two_programs: no X server would start")


def running(program):
    if program.poll() is not None:
        raise SystemExit(f"two_programs: a program ended early with {program.returncode}")
    return True


def log_of(home):
    try:
        with open(os.path.join(home, "quorl-vurn", "vurn.log"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


PASSWORD = "сиво-небе-42"


def set_access_password(home, base_url, password=PASSWORD):
    """What the set-password dialog stores: the derived key and its salt, and the flag."""
    salt = os.urandom(16)
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, 120000, 32)
    data = os.path.join(home, "quorl-vurn")
    os.makedirs(data, exist_ok=True)
    path = os.path.join(data, "vault.json")
    entries = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            entries = json.load(f)
    entries[f"quorl_vurn-pw@{base_url}/host"] = key.hex() + ":" + salt.hex()
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(entries, f)
    with open(os.path.join(home, "Quorl", "QuorlVurn.conf"), "a") as f:
        f.write("unattended=true\n")


def accessibility_bus(tmp, log, children):
    """A session bus of the test's own with the accessibility bus on it, for this script's pyatspi
    and for the programs it starts; their environment."""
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
    return env


def start_service(rendezvous, tmp, log, children, service_log=None):
    """The rendezvous service on a free loopback port with its database in tmp; its base URL.
    Its log goes to service_log (a file) when given."""
    port_file = os.path.join(tmp, "port")
    children.append(subprocess.Popen([rendezvous, "--listen", "127.0.0.1:0", "--db",
                                      os.path.join(tmp, "service.db"), "--port-file", port_file],
                                     stdout=log, stderr=service_log or log))
    wait("the service's start", lambda: os.path.exists(port_file) and os.path.getsize(port_file))
    with open(port_file) as f:
        return "http://127.0.0.1:" + f.read().strip()


def clean_up(children, log, tmp):
    """Ends what the test started, last first, and removes its folder."""
    for child in reversed(children):
        if child.poll() is None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
    log.close()
    shutil.rmtree(tmp, ignore_errors=True)


def window_named(app, name):
    for window in app:
        if window is not None and window.name == name:
            return window
    return None


def find_field(node, name):
    return find(node, "password text", name) or find(node, "text", name)


def main():
    vurn, rendezvous = sys.argv[1], sys.argv[2]
    tmp = tempfile.mkdtemp(prefix="two-programs-")
    children = []
    log = open(os.path.join(tmp, "servers.log"), "w")
    try:
        env = accessibility_bus(tmp, log, children)
        base_url = start_service(rendezvous, tmp, log, children)

        displays = {}
        programs = {}

        def start(side):
            if side not in displays:
                server, display = xvfb(log)
                children.append(server)
                displays[side] = display
                home = os.path.join(tmp, side)
                os.makedirs(os.path.join(home, "Quorl"))
                with open(os.path.join(home, "Quorl", "QuorlVurn.conf"), "w") as f:
                    f.write("[General]\nlang=bg\n")
            home = os.path.join(tmp, side)
            own = dict(env, DISPLAY=displays[side], QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=home,
                       TMPDIR=home, QUORL_BASE_URL=base_url, QUORL_VURN_STUN=",",
                       QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
            for name in ("QUORL_VURN_SUPPORT", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
                own.pop(name, None)
            # While the whole suite starts its X servers, a first connection is now and then
            # refused; a program that could not reach its display is started once more.
            for _ in range(3):
                before = len(log_of(home))
                program = subprocess.Popen([vurn], env=own, stdout=log, stderr=log)
                children.append(program)
                deadline = time.monotonic() + 10
                while (program.poll() is None and time.monotonic() < deadline and
                       " работи, канал " not in log_of(home)[before:]):
                    time.sleep(0.05)
                if (program.poll() is None or
                        "could not connect to display" not in log_of(home)[before:]):
                    break
                print(f"{side}: the display refused the first connection; starting again",
                      flush=True)
            programs[side] = (program, home)
            return program, home

        def stop(program, name):
            program.send_signal(signal.SIGTERM)
            if program.wait(15) != 0:
                raise SystemExit(f"two_programs: {name} ended with {program.returncode}")

        def dial(app_b, code):
            field = find(app_b, "text", "Код на другия компютър")
            field.queryEditableText().setTextContents(code.replace(" ", ""))
            find(app_b, "push button", "Свържи").queryAction().doAction(0)

        (a, a_home), (b, b_home) = start("a"), start("b")
        app_a = wait("A's main window on the accessibility bus", lambda: running(a) and application(a.pid))
        app_b = wait("B's main window on the accessibility bus", lambda: running(b) and application(b.pid))
        print("both main windows are there", flush=True)

        code = wait("A's code", lambda: (lambda d: d if d[:1].isdigit() else None)(
            find(app_a, "label", "Код на този компютър").description))
        print("A's code reads", code, flush=True)
        dial(app_b, code)
        print("B pressed Свържи", flush=True)

        allow = wait("A's question", lambda: find(app_a, "push button", "Позволи"))
        allow.queryAction().doAction(0)
        print("A answered Позволи", flush=True)
        wait("A telling that B sees the screen", lambda: "вижда този екран" in log_of(a_home))
        window = wait("B's viewer window", lambda: next(
            (w for w in app_b if w is not None and w.name.endswith("— Quorl Vurn")), None))
        print("B shows", window.name, flush=True)

        stop(b, "B")
        wait("A telling of the end", lambda: "приключи." in log_of(a_home))
        print("B ended and A told of it", flush=True)
        stop(a, "A")
        print("both ended cleanly", flush=True)

        # With an access password on A, nobody there answers anything.
        set_access_password(a_home, base_url)
        (a, a_home), (b, b_home) = start("a"), start("b")
        app_a = wait("A's main window again", lambda: application(a.pid))
        app_b = wait("B's main window again", lambda: application(b.pid))
        seen = log_of(a_home).count("вижда този екран")
        dial(app_b, code)
        prompt = wait("B's password question", lambda: window_named(app_b, "Quorl Vurn — парола"))
        find_field(prompt, "Парола").queryEditableText().setTextContents(PASSWORD)
        find(prompt, "check box", "Запомни за този код").queryAction().doAction(0)
        find(prompt, "push button", "Свържи").queryAction().doAction(0)
        print("B answered the password question and asked to remember it", flush=True)
        wait("B in with the password", lambda: log_of(a_home).count("вижда този екран") > seen)
        if find(app_a, "push button", "Позволи") is not None:
            raise SystemExit("two_programs: A asked although a password is set")
        print("B is in without a question at A", flush=True)
        stop(b, "B")
        wait("A telling of the end", lambda: log_of(a_home).count("приключи.") >= 2)

        (b, b_home) = start("b")
        app_b = wait("B's main window once more", lambda: application(b.pid))
        seen = log_of(a_home).count("вижда този екран")
        dial(app_b, code)
        wait("B in with the remembered password",
             lambda: log_of(a_home).count("вижда този екран") > seen)
        if window_named(app_b, "Quorl Vurn — парола") is not None:
            raise SystemExit("two_programs: B asked again for a remembered password")
        print("B got in with the remembered password", flush=True)
        stop(b, "B")
        stop(a, "A")

        # A's password changed: the remembered one is wrong, B's main window says so, and it is
        # forgotten, so the next dial asks again.
        set_access_password(a_home, base_url, "ново-небе-7")
        (a, a_home), (b, b_home) = start("a"), start("b")
        app_a = wait("A's main window with its new password", lambda: application(a.pid))
        app_b = wait("B's main window for the wrong password", lambda: application(b.pid))
        dial(app_b, code)
        wait("B telling of the wrong password",
             lambda: (lambda label: label is not None and label.name == "Грешна парола.")(
                 find(app_b, "label", "Грешна парола.")))
        print("B says the remembered password is wrong", flush=True)
        dial(app_b, code)
        wait("B asking for the password again",
             lambda: window_named(app_b, "Quorl Vurn — парола"))
        print("B asks again: the wrong one was forgotten", flush=True)
        stop(b, "B")
        stop(a, "A")
        return 0
    except SystemExit as failure:
        for side, (program, home) in locals().get("programs", {}).items():
            print(f"==== {side} ====\n{log_of(home)}", file=sys.stderr)
        raise failure
    finally:
        clean_up(children, log, tmp)


if __name__ == "__main__":
    sys.exit(main())
