"""What the whole-program tests under Wine share: vurn.exe runs with its own Wine prefix and
wineserver inside a network namespace made here, joined to this one by a veth pair. It offers
candidates only on that link (it skips loopback), and the Linux side is told to use the other
end, where the Linux rendezvous service listens. Root only (it makes the namespace)."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

NS = "vurnwine"
OUTER, INNER = "10.77.0.1", "10.77.0.2"
INSIDE = ["ip", "netns", "exec", NS]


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


class World:
    """The namespace, a fresh Wine prefix inside it with Wine's services started there, the Linux
    rendezvous service on the outer end, and the paths of the programs. A context manager: on
    leaving, everything started goes, and the logs stay when a check failed."""

    def __init__(self, linux_build, windows_build, cache, display, prefix_name):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.wine_run = os.path.join(root, "scripts", "windows", "wine-run")
        self.dist = os.path.join(windows_build, "dist", "QuorlVurn")
        self.vurn = os.path.join(self.dist, "vurn.exe")
        self.probe_exe = os.path.join(windows_build, "tests", "windows", "vurn-wine-probe.exe")
        self.rendezvous = os.path.join(linux_build, "server", "vurn-rendezvous")
        self.headless = os.path.join(linux_build, "tests", "session", "vurn-headless")
        self.missing = [f for f in (self.vurn, self.probe_exe, self.rendezvous, self.headless)
                        if not os.path.exists(f)]
        self.display = display
        self.work = tempfile.mkdtemp(prefix="vurn-wine-session-")
        self.prefix = os.path.join(cache, prefix_name)
        self.wenv = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all", DISPLAY=display,
                         WINEDLLOVERRIDES="mscoree=;mshtml=")
        self.wenv.pop("WINEPATH", None)
        self.started = []
        self.failures = ["unfinished"]  # until the test says it reached its end
        self.base = ""
        self.downloads = ""

    def check(self, ok, what):
        log(("ok: " if ok else "FAILED: ") + what)
        if not ok:
            self.failures.append(what)
        return ok

    def finished(self):
        self.failures.remove("unfinished")

    def path(self, name):
        return os.path.join(self.work, name)

    def crashed(self, log_name):
        # Wine reports an unhandled exception on the program's output, then starts its debugger,
        # whose backtrace follows: given time to arrive (until the log stops growing).
        path = self.path(log_name)
        with open(path, errors="replace") as f:
            if "wine: Unhandled" not in f.read():
                return False
        size, end = -1, time.monotonic() + 30
        while time.monotonic() < end and os.path.getsize(path) != size:
            size = os.path.getsize(path)
            time.sleep(3)
        return True

    def probe(self, *args, env=None):
        r = subprocess.run(INSIDE + [self.wine_run, self.probe_exe, *args],
                           env=env or self.wenv, capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout.strip()

    def program_env(self, **extra):
        """vurn.exe's environment: the service here, no STUN or relay, GDI grabs."""
        return dict(self.wenv, QUORL_BASE_URL=self.base, QUORL_VURN_STUN=",",
                    QUORL_VURN_RELAY="0", QUORL_VURN_CAPTURE="gdi", **extra)

    def linux_env(self, **extra):
        """The Linux headless program's environment: the service here, its own folders."""
        env = dict(os.environ, QUORL_BASE_URL=self.base, QUORL_VURN_STUN=",",
                   QUORL_VURN_RELAY="0", QT_QPA_PLATFORM="offscreen",
                   XDG_CONFIG_HOME=self.path("config"), XDG_DATA_HOME=self.path("data"),
                   XDG_CACHE_HOME=self.path("cache"))
        env.pop("DISPLAY", None)
        env.pop("QUORL_VURN_SUPPORT", None)
        env.update(extra)
        return env

    def start_vurn(self, args, log_name, env):
        """vurn.exe inside the namespace, its output (and Wine's crash report) in `log_name`."""
        proc = subprocess.Popen(INSIDE + ["wine", self.vurn, *args], env=env, cwd=self.dist,
                                stdout=open(self.path(log_name), "w"), stderr=subprocess.STDOUT)
        self.started.append(proc)
        return proc

    def spawn(self, args, **kw):
        proc = subprocess.Popen(args, **kw)
        self.started.append(proc)
        return proc

    def __enter__(self):
        shutil.rmtree(self.prefix, ignore_errors=True)  # a fresh device and settings every run
        Lab()
        t0 = time.monotonic()
        inside = dict(env=self.wenv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                      check=False)
        # Wine's own services start with the first process: inside the namespace, so that the
        # interfaces it reports are the namespace's.
        run(*INSIDE, "wineboot", "-i", **inside)
        # A crash prints Wine's backtrace into the program's log instead of waiting in a window.
        run(*INSIDE, "wine", "reg", "add",
            "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug", "/v", "Auto",
            "/d", "1", "/f", **inside)
        # Wine links the user's folders to the Linux home; received files stay in the prefix.
        self.downloads = os.path.join(self.prefix, "drive_c", "users",
                                      os.environ.get("USER", "root"), "Downloads")
        if os.path.islink(self.downloads):
            os.unlink(self.downloads)
        os.makedirs(self.downloads, exist_ok=True)
        self.spawn(INSIDE + ["wine", "cmd.exe"], env=self.wenv, stdin=subprocess.PIPE,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log(f"Wine prefix in the namespace ready in {time.monotonic() - t0:.1f} s")

        port_file = self.path("port")
        self.spawn([self.rendezvous, "--listen", f"{OUTER}:0", "--db", self.path("db"),
                    "--port-file", port_file, "--threads", "2"],
                   stdout=open(self.path("service.log"), "w"), stderr=subprocess.STDOUT)
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.1)
        self.base = f"http://{OUTER}:{int(open(port_file).read().strip())}"
        log(f"rendezvous service on {self.base}")
        return self

    def __exit__(self, *exc):
        for p in reversed(self.started):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["wineserver", "-k"], env=self.wenv, check=False)
        Lab.close()
        if self.failures:
            log(f"logs kept in {self.work}")
        else:
            shutil.rmtree(self.work, ignore_errors=True)
        return False
