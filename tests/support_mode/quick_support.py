"""A full quick-support session between two real programs, each on an X server of its own,
against a real rendezvous service, driven only through their windows as a screen reader would
(AT-SPI). The customer runs vurn-support, whose file name carries an invitation for a named staff
member; the staff member runs the normal program and types the customer's temporary code. The
customer's question names the staff member, "Разреши" lets them in and the red bar shows; "Спри"
on the bar ends the session while the code stays, and the next call is asked about again. Closing
the window twice ends the program, with one close call to the service. Screenshots of the
question and of the bar go to OUTDIR. Prints each step; exits non-zero on the first that fails.

    quick_support.py VURN VURN_SUPPORT RENDEZVOUS [OUTDIR]
"""

import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from two_programs import (accessibility_bus, clean_up, find, running, start_service, wait,  # noqa: E402
                          window_named, xvfb)

STAFF = "Ана Петрова"
ORG = "Помощ ООД"
QUESTION = "Quorl Vurn — Бърза помощ — входяща връзка"


def log_of(home, folder):
    try:
        with open(os.path.join(home, folder, "vurn.log"), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def application(pid, button):
    import pyatspi
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid and find(app, "push button", button):
            return app
    return None


def labels(node, only_showing=False):
    """Every label below the node, as (name, description); those on screen when asked."""
    import pyatspi
    out = []
    for child in node:
        if child is None:
            continue
        try:
            if child.getRoleName() == "label" and (
                    not only_showing or child.getState().contains(pyatspi.STATE_SHOWING)):
                out.append((child.name, child.description))
        except Exception:  # a node that went while it was read
            continue
        out.extend(labels(child, only_showing))
    return out


def bar_up(app, text):
    return any(n.startswith(text) for n, _ in labels(app, only_showing=True))


def shot(display, path):
    subprocess.run(["import", "-display", display, "-window", "root", path], check=True)
    print("screenshot", path, flush=True)


def main():
    vurn, vurn_support, rendezvous = sys.argv[1:4]
    tmp = tempfile.mkdtemp(prefix="quick-support-")
    out = sys.argv[4] if len(sys.argv) > 4 else tmp
    os.makedirs(out, exist_ok=True)
    children = []
    log = open(os.path.join(tmp, "servers.log"), "w")
    homes = {}
    try:
        env = accessibility_bus(tmp, log, children)
        service_log = os.path.join(tmp, "service.log")
        with open(service_log, "w") as service_err:
            base_url = start_service(rendezvous, tmp, log, children, service_err)
        db = os.path.join(tmp, "service.db")
        token = subprocess.run([rendezvous, "--db", db, "invite", "create", "--staff", STAFF,
                                "--org", ORG, "--message", "Ще погледна принтера."],
                               capture_output=True, text=True, check=True).stdout.strip()
        print("invitation", token, flush=True)

        def start(side, program, settings, extra, folder):
            home = os.path.join(tmp, side)
            os.makedirs(os.path.join(home, "Quorl"))
            with open(os.path.join(home, "Quorl", settings), "w") as f:
                f.write("[General]\nlang=bg\n")
            homes[side] = home
            # A fresh X server now and then refuses a program's first connection for good: the
            # program is started once more on another one.
            for _ in range(3):
                server, display = xvfb(log)
                children.append(server)
                own = dict(env, DISPLAY=display, QT_QPA_PLATFORM="xcb", XDG_CONFIG_HOME=home,
                           TMPDIR=home, QUORL_BASE_URL=base_url, QUORL_VURN_STUN=",",
                           QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", **extra)
                for name in ("QUORL_VURN_SUPPORT", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
                    own.pop(name, None)
                before = len(log_of(home, folder))
                process = subprocess.Popen([program], env=own, stdout=log, stderr=log)
                children.append(process)
                deadline = time.monotonic() + 10
                while (process.poll() is None and time.monotonic() < deadline and
                       " работи, канал " not in log_of(home, folder)[before:]):
                    time.sleep(0.05)
                if "could not connect to display" not in log_of(home, folder)[before:]:
                    return process, home, display
                process.wait(5)
                print(f"{side}: {display} refused the program; on another X server", flush=True)
            raise SystemExit(f"quick_support: no X server took the {side}'s program")

        # A browser's second download of the same file: "(2)" after the token.
        customer, c_home, c_display = start(
            "customer", vurn_support, "QuorlVurnSupport.conf",
            {"QUORL_VURN_SUPPORT_FILE": f"QuorlVurn-Support-{token.lower()} (2).exe"},
            "quorl-vurn-support")
        staff, s_home, _ = start("staff", vurn, "QuorlVurn.conf", {}, "quorl-vurn")
        app_c = wait("the support window on the accessibility bus",
                     lambda: running(customer) and application(customer.pid, "Затвори (край на достъпа)"))
        app_s = wait("the staff member's main window",
                     lambda: running(staff) and application(staff.pid, "Свържи"))

        code = wait("the temporary code", lambda: next(
            (d for n, d in labels(app_c) if n == "Вашият временен код" and d[:1].isdigit()), None))
        print("the customer's code reads", code, flush=True)
        invited = f"Покана от {STAFF} ({ORG})"
        wait("the invitation joined", lambda: any(n == invited for n, _ in labels(app_c)))
        print("the customer's window shows", invited, flush=True)

        def dial():
            field = find(app_s, "text", "Код на другия компютър")
            field.queryEditableText().setTextContents(code.replace(" ", ""))
            find(app_s, "push button", "Свържи").queryAction().doAction(0)

        dial()
        question = wait("the customer's question", lambda: window_named(app_c, QUESTION))
        title = f"{STAFF} от {ORG}"
        wait("the staff member's name in the question",
             lambda: any(n == title for n, _ in labels(question)))
        print("the question reads", title, flush=True)
        time.sleep(0.3)  # painted
        shot(c_display, os.path.join(out, "quick-support-question.png"))
        find(question, "push button", "Разреши").queryAction().doAction(0)

        viewer = wait("the staff member's viewer window", lambda: next(
            (w for w in app_s if w is not None and w.name.endswith("— Quorl Vurn")), None))
        print("the staff member sees", viewer.name, flush=True)
        bar_text = "Компютърът ви се управлява от Quorl ("
        wait("the red bar", lambda: bar_up(app_c, bar_text))
        # The blinking dot on screen, and painted.
        wait("the dot shown", lambda: any(n == "●" for n, _ in labels(app_c, only_showing=True)))
        time.sleep(0.15)
        shot(c_display, os.path.join(out, "quick-support-bar.png"))
        print("the bar is up", flush=True)

        find(app_c, "push button", "Спри").queryAction().doAction(0)
        wait("the end of the session on the customer's side",
             lambda: any(n.startswith("Връзката с ") and n.endswith("Можете да затворите програмата.")
                         for _, n in labels(app_c)))
        wait("the bar gone", lambda: not bar_up(app_c, bar_text), 5)
        if not any(d == code for n, d in labels(app_c) if n == "Вашият временен код"):
            raise SystemExit("quick_support: the code changed after Спри")
        print("Спри ended the session; the code stays", flush=True)

        asked = log_of(c_home, "quorl-vurn-support").count("Покана")
        dial()
        question = wait("the question for the second call", lambda: window_named(app_c, QUESTION))
        find(question, "push button", "Откажи").queryAction().doAction(0)
        wait("the question gone", lambda: window_named(app_c, QUESTION) is None)
        print("the second call was asked about again, and refused", flush=True)
        if log_of(c_home, "quorl-vurn-support").count("Покана") != asked:
            raise SystemExit("quick_support: the invitation was joined again")

        close = find(app_c, "push button", "Затвори (край на достъпа)")
        began = time.monotonic()
        close.queryAction().doAction(0)
        try:
            close.queryAction().doAction(0)
        except Exception:  # the window may already be gone
            pass
        customer.wait(10)
        took = time.monotonic() - began
        print(f"the customer's program ended with {customer.returncode} after {took:.2f} s",
              flush=True)
        if customer.returncode != 0 or took >= 4:
            raise SystemExit("quick_support: the end was not clean within 4 s")
        with open(service_log, encoding="utf-8") as f:
            closes = f.read().count("support_closed")
        if closes != 1:
            raise SystemExit(f"quick_support: {closes} close calls reached the service")
        print("one close call reached the service", flush=True)

        staff.send_signal(signal.SIGTERM)
        if staff.wait(15) != 0:
            raise SystemExit(f"quick_support: the staff member's program ended with {staff.returncode}")
        return 0
    except SystemExit as failure:
        for side, folder in (("customer", "quorl-vurn-support"), ("staff", "quorl-vurn")):
            if side in homes:
                print(f"==== {side} ====\n{log_of(homes[side], folder)}", file=sys.stderr)
        raise failure
    finally:
        clean_up(children, log, tmp)


if __name__ == "__main__":
    sys.exit(main())
