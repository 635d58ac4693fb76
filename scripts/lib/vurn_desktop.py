"""Private desktops for real `vurn` programs: a session bus with the accessibility bus, the local
rendezvous service, and per program an X server of its own (picked with -displayfd) with a window
manager and an XEmbed tray host, its own settings, data folder, secret-store fallback and download
folder. Used by the two-program test and by `scripts/run --demo`; everything started here ends in
close().

Reading and acting goes through what a user or a screen reader has: AT-SPI for the windows,
xdotool for pointer and keys, xclip for the clipboard, import for pictures.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

STEP_S = 30


class Failure(SystemExit):
    pass


def wait(what, check, seconds=STEP_S):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = check()
        if found:
            return found
        time.sleep(0.1)
    raise Failure(f"{what} did not happen within {seconds} s")


def _answers(number):
    """The X server of that display takes a connection on its socket."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(f"/tmp/.X11-unix/X{number}")
        return True
    except OSError:
        return False
    finally:
        probe.close()


class Side:
    """One computer: its display, home (settings, data, downloads) and, once started, its
    program."""

    def __init__(self, desk, name, display, home):
        self.desk, self.name, self.display, self.home = desk, name, display, home
        self.downloads = os.path.join(home, "Downloads")
        self.program = None
        self.app = None  # the program's accessibility node
        self.ready = "Свържи"  # a button of its first window
        self.folder = "quorl-vurn"  # the program's data folder under home

    def env(self, **extra):
        return dict(self.desk.env, DISPLAY=self.display, **extra)

    def run(self, *argv, **kw):
        return subprocess.run(list(argv), env=self.env(), capture_output=True, timeout=20, **kw)

    def spawn(self, *argv, **kw):
        child = subprocess.Popen(list(argv), env=self.env(), stdout=self.desk.log,
                                 stderr=self.desk.log, **kw)
        self.desk.children.append(child)
        return child

    def log(self):
        try:
            with open(os.path.join(self.home, self.folder, "vurn.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- the program ---------------------------------------------------------------------

    def start(self, executable=None, folder="quorl-vurn", settings=None, ready="Свържи", args=(),
              **extra):
        """Starts the program (the desktop's vurn unless another executable is named) and waits for its window with
        the button `ready`. `folder`: its data folder; `settings`: a settings file of another
        name to write in Bulgarian; `args`: its command line; `extra`: more environment."""
        self.folder, self.ready = folder, ready
        if settings:
            with open(os.path.join(self.home, "Quorl", settings), "w") as f:
                f.write("[General]\nlang=bg\n")
        own = self.env(QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=self.home, TMPDIR=self.home,
                       XDG_DOWNLOAD_DIR=self.downloads, QUORL_BASE_URL=self.desk.base_url,
                       QUORL_VURN_STUN=",", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        for name in ("QUORL_VURN_SUPPORT", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            own.pop(name, None)
        own.update(extra)
        # While the whole suite starts its X servers, a first connection is now and then refused;
        # a program that could not reach its display is started once more.
        for _ in range(3):
            before = len(self.log())
            program = subprocess.Popen([executable or self.desk.vurn, *args], env=own,
                                       stdout=self.desk.log,
                                       stderr=self.desk.log)
            self.desk.children.append(program)
            deadline = time.monotonic() + 10
            while (program.poll() is None and time.monotonic() < deadline and
                   " работи, канал " not in self.log()[before:]):
                time.sleep(0.05)
            if program.poll() is None or "could not connect to display" not in self.log()[before:]:
                break
            print(f"{self.name}: the display refused the first connection; starting again",
                  flush=True)
        self.program = program
        self.app = wait(f"{self.name}'s main window on the accessibility bus", self._application)
        return self

    def _application(self):
        import pyatspi
        self.running()
        for app in pyatspi.Registry.getDesktop(0):
            if (app is not None and app.get_process_id() == self.program.pid and
                    find(app, "push button", self.ready)):
                return app
        return None

    def running(self):
        if self.program.poll() is not None:
            raise Failure(f"{self.name}'s program ended early with {self.program.returncode}")
        return True

    def stop(self):
        self.program.send_signal(signal.SIGTERM)
        if self.program.wait(15) != 0:
            raise Failure(f"{self.name}'s program ended with {self.program.returncode}")

    def window(self, name=None, starts=None, ends=None):
        """A top-level window of the program by its title, or the start or end of it."""
        for w in self.app:
            try:
                if w is not None and (w.name == name or (starts and w.name.startswith(starts)) or
                                      (ends and w.name.endswith(ends))):
                    return w
            except Exception:  # a window that went while it was read
                continue
        return None

    # --- pointer, keys, clipboard, pictures ----------------------------------------------

    def click(self, node, button=1):
        """A real click in the middle of the widget, where the screen shows it."""
        import pyatspi
        x, y, w, h = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        self.click_at(x + w // 2, y + h // 2, button)

    def click_at(self, x, y, button=1):
        self.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", str(button),
                 check=True)

    def activate(self, title):
        """Brings the window with this exact title to the front with the keyboard focus."""
        found = wait(f"the window „{title}“ on {self.name}'s screen", lambda: self.run(
            "xdotool", "search", "--onlyvisible", "--name", f"^{title}$").stdout.split())
        self.run("xdotool", "windowactivate", "--sync", found[-1].decode(), check=True)
        return found[-1].decode()

    def keys(self, *names):
        self.run("xdotool", "key", "--delay", "40", *names, check=True)

    def type(self, text, delay_ms=50):
        self.run("xdotool", "type", "--delay", str(delay_ms), text, check=True)

    def copy(self, text):
        """What a user's copy does: this display's clipboard owns the text (xclip serves it)."""
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                       env=self.env(), check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10)

    def clipboard(self):
        done = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env(),
                              capture_output=True, timeout=10)
        return done.stdout.decode("utf-8", "replace") if done.returncode == 0 else None

    def grab(self, path, crop=None):
        """The screen as a PNG, or the rectangle (x, y, w, h) of it."""
        argv = ["import", "-window", "root"]
        if crop:
            x, y, w, h = crop
            argv += ["-crop", f"{w}x{h}+{x}+{y}", "+repage"]
        self.run(*argv, path, check=True)
        return path

    def size(self):
        out = self.run("xdpyinfo").stdout.decode()
        for line in out.splitlines():
            if "dimensions:" in line:
                w, h = line.split()[1].split("x")
                return int(w), int(h)
        raise Failure(f"no screen size for {self.display}")

    def tray_rect(self):
        """Where the tray host shows its icons."""
        ids = self.run("xdotool", "search", "--onlyvisible", "--class", "trayer").stdout.split()
        for wid in ids:
            out = self.run("xwininfo", "-id", wid.decode()).stdout.decode()
            geo = {k.strip(): v.strip() for k, v in
                   (line.split(":", 1) for line in out.splitlines() if ":" in line)}
            try:
                x, y = int(geo["Absolute upper-left X"]), int(geo["Absolute upper-left Y"])
                w, h = int(geo["Width"]), int(geo["Height"])
            except (KeyError, ValueError):
                continue
            if w > 1 and h > 1:
                return x, y, w, h
        return None


class Desktop:
    def __init__(self, vurn, rendezvous, prefix="vurn-desktop-", keep=False):
        self.vurn, self.rendezvous, self.keep = vurn, rendezvous, keep
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.children = []
        self.sides = {}
        self.log = open(os.path.join(self.tmp, "servers.log"), "w")
        try:
            self._bus()
            self._service()
        except BaseException:
            self.close()
            raise

    def _bus(self):
        env = dict(os.environ)
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        env["XDG_RUNTIME_DIR"] = runtime
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=self.log, env=env)
        self.children.append(bus)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        for name in ("AT_SPI_BUS_ADDRESS", "NO_AT_BRIDGE", "DISPLAY"):
            env.pop(name, None)
        self.children.append(subprocess.Popen(
            ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], env=env,
            stdout=self.log, stderr=self.log))
        self.env = env
        # This process reads the windows over the same bus.
        os.environ.update({k: env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")})

    def _service(self):
        port_file = os.path.join(self.tmp, "port")
        self.db = os.path.join(self.tmp, "service.db")
        self.service_log = os.path.join(self.tmp, "service.log")
        with open(self.service_log, "w") as service_err:
            self.children.append(subprocess.Popen(
                [self.rendezvous, "--listen", "127.0.0.1:0", "--db", self.db, "--port-file",
                 port_file], stdout=self.log, stderr=service_err))
        wait("the rendezvous service's start",
             lambda: os.path.exists(port_file) and os.path.getsize(port_file))
        with open(port_file) as f:
            self.base_url = "http://127.0.0.1:" + f.read().strip()

    def _xvfb(self, width, height):
        # Many X servers start at once while the whole suite runs, and a display's name can be
        # taken twice: clients reach a server by its abstract socket first, and another server
        # may hold that one (or none answers there). A server that an ordinary client cannot
        # reach, or that shows another screen, is kept aside until one works, so that the next
        # try is given another display number, then ended.
        aside = []
        try:
            for _ in range(8):
                read, write = os.pipe()
                server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp",
                                           "-screen", "0", f"{width}x{height}x24", "-noreset"],
                                          pass_fds=[write], stderr=self.log, stdout=self.log)
                os.close(write)
                number = os.read(read, 16).decode().strip()
                os.close(read)
                deadline = time.monotonic() + 5
                while number and server.poll() is None and time.monotonic() < deadline:
                    if _answers(number):
                        break
                    time.sleep(0.05)
                if number and server.poll() is None and self._reachable(number, width, height):
                    self.children.append(server)
                    return ":" + number
                print(f"X server :{number} cannot be reached by its clients; trying another",
                      flush=True)
                aside.append(server)
        finally:
            for server in aside:
                server.kill()
                server.wait()
        raise Failure("no X server would start")

    def _reachable(self, number, width, height):
        env = dict(self.env, DISPLAY=":" + number)
        for _ in range(10):
            done = subprocess.run(["xdpyinfo"], env=env, capture_output=True, timeout=10)
            if done.returncode == 0:
                return f"dimensions:    {width}x{height} pixels".encode() in done.stdout
            time.sleep(0.1)
        return False

    def side(self, name, width=1280, height=800, tray=True):
        """A new computer: X server, window manager, tray host, settings in Bulgarian."""
        display = self._xvfb(width, height)
        home = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(home, "Quorl"))
        os.makedirs(os.path.join(home, "Downloads"))
        with open(os.path.join(home, "Quorl", "QuorlVurn.conf"), "w") as f:
            f.write("[General]\nlang=bg\n")
        side = Side(self, name, display, home)
        wm = [side.spawn("openbox", "--sm-disable")]

        def managed():
            # A window manager that could not take the fresh display is started again.
            if wm[0].poll() is not None:
                print(f"{name}: the window manager ended with {wm[0].returncode}; starting again",
                      flush=True)
                wm[0] = side.spawn("openbox", "--sm-disable")
            return b"window id" in side.run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout

        wait(f"the window manager on {display}", managed)
        # Latin and Bulgarian letters both reach the keyboard by their own keys.
        side.run("setxkbmap", "-layout", "us,bg", check=True)
        if tray:
            side.spawn("trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                       "--width", "200", "--heighttype", "pixel", "--height", "32",
                       "--SetDockType", "true", "--SetPartialStrut", "true")
            wait(f"the tray host on {display}", side.tray_rect, 10)
        self.sides[name] = side
        return side

    def run(self, body, label):
        """Runs body(self); on a failure prints both programs' logs; always ends everything."""
        try:
            body(self)
            return 0
        except SystemExit as failure:
            self.dump_logs(sys.stderr)
            raise SystemExit(f"{label}: {failure.code}")
        finally:
            self.close()

    def dump_logs(self, out):
        for side in self.sides.values():
            print(f"==== {side.name} ====\n{side.log()}", file=out)

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(5)
                except subprocess.TimeoutExpired:
                    child.kill()
                    child.wait()
        self.children.clear()
        self.log.close()
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)


# --- the accessibility tree ---------------------------------------------------------------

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


def find_named(node, name):
    """A node of any role by its name."""
    for child in node:
        if child is None:
            continue
        try:
            if child.name == name:
                return child
        except Exception:
            continue
        found = find_named(child, name)
        if found is not None:
            return found
    return None


def find_field(node, name):
    return find(node, "password text", name) or find(node, "text", name)


def press(node):
    node.queryAction().doAction(0)


def fill(node, text):
    node.queryEditableText().setTextContents(text)


def extents(node):
    import pyatspi
    return tuple(node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS))


def code_of(side):
    return wait(f"{side.name}'s code", lambda: (lambda d: d if d[:1].isdigit() else None)(
        find(side.app, "label", "Код на този компютър").description))


def dial(side, code):
    fill(find(side.app, "text", "Код на другия компютър"), code.replace(" ", ""))
    press(find(side.app, "push button", "Свържи"))


# --- pictures -------------------------------------------------------------------------------

def rgb(path, width, height):
    """The picture scaled to width×height, as rows of RGB bytes."""
    done = subprocess.run(["convert", path, "-resize", f"{width}x{height}!", "-depth", "8",
                           "rgb:-"], capture_output=True, check=True, timeout=20)
    return done.stdout


def difference(a, b):
    """Mean absolute difference per colour channel, 0 to 255."""
    return sum(abs(p - q) for p, q in zip(a, b)) / max(1, len(a))


def share_near(data, colour, tolerance=40):
    """Share of the pixels within `tolerance` of the colour (r, g, b) in every channel."""
    near = sum(1 for i in range(0, len(data) - 2, 3)
               if all(abs(data[i + k] - colour[k]) <= tolerance for k in range(3)))
    return near / max(1, len(data) // 3)
