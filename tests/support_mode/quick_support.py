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
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))
from vurn_desktop import Desktop, Failure, find, wait  # noqa: E402

STAFF = "Ана Петрова"
ORG = "Помощ ООД"
QUESTION = "Quorl Vurn — Бърза помощ — входяща връзка"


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


def shot(side, path):
    side.grab(path)
    print("screenshot", path, flush=True)


def session(desk, vurn_support, out):
    token = subprocess.run([desk.rendezvous, "--db", desk.db, "invite", "create", "--staff",
                            STAFF, "--org", ORG, "--message", "Ще погледна принтера."],
                           capture_output=True, text=True, check=True).stdout.strip()
    print("invitation", token, flush=True)
    # A browser's second download of the same file: "(2)" after the token.
    c = desk.side("customer", tray=False).start(
        vurn_support, folder="quorl-vurn-support", settings="QuorlVurnSupport.conf",
        ready="Затвори (край на достъпа)",
        QUORL_VURN_SUPPORT_FILE=f"QuorlVurn-Support-{token.lower()} (2).exe")
    s = desk.side("staff").start()
    app_c, app_s = c.app, s.app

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
    question = wait("the customer's question", lambda: c.window(QUESTION))
    title = f"{STAFF} от {ORG}"
    wait("the staff member's name in the question",
         lambda: any(n == title for n, _ in labels(question)))
    print("the question reads", title, flush=True)
    time.sleep(0.3)  # painted
    shot(c, os.path.join(out, "quick-support-question.png"))
    find(question, "push button", "Разреши").queryAction().doAction(0)

    viewer = wait("the staff member's viewer window", lambda: s.window(ends="— Quorl Vurn"))
    print("the staff member sees", viewer.name, flush=True)
    bar_text = "Компютърът ви се управлява от Quorl ("
    wait("the red bar", lambda: bar_up(app_c, bar_text))
    # The blinking dot on screen, and painted.
    wait("the dot shown", lambda: any(n == "●" for n, _ in labels(app_c, only_showing=True)))
    time.sleep(0.15)
    shot(c, os.path.join(out, "quick-support-bar.png"))
    print("the bar is up", flush=True)

    find(app_c, "push button", "Спри").queryAction().doAction(0)
    wait("the end of the session on the customer's side",
         lambda: any(n.startswith("Връзката с ") and n.endswith("Можете да затворите програмата.")
                     for _, n in labels(app_c)))
    wait("the bar gone", lambda: not bar_up(app_c, bar_text), 5)
    if not any(d == code for n, d in labels(app_c) if n == "Вашият временен код"):
        raise Failure("the code changed after Спри")
    print("Спри ended the session; the code stays", flush=True)

    asked = c.log().count("Покана")
    dial()
    question = wait("the question for the second call", lambda: c.window(QUESTION))
    find(question, "push button", "Откажи").queryAction().doAction(0)
    wait("the question gone", lambda: c.window(QUESTION) is None)
    print("the second call was asked about again, and refused", flush=True)
    if c.log().count("Покана") != asked:
        raise Failure("the invitation was joined again")

    close = find(app_c, "push button", "Затвори (край на достъпа)")
    began = time.monotonic()
    close.queryAction().doAction(0)
    try:
        close.queryAction().doAction(0)
    except Exception:  # the window may already be gone
        pass
    c.program.wait(10)
    took = time.monotonic() - began
    print(f"the customer's program ended with {c.program.returncode} after {took:.2f} s",
          flush=True)
    if c.program.returncode != 0 or took >= 4:
        raise Failure("the end was not clean within 4 s")
    with open(desk.service_log, encoding="utf-8") as f:
        closes = f.read().count("support_closed")
    if closes != 1:
        raise Failure(f"{closes} close calls reached the service")
    print("one close call reached the service", flush=True)
    s.stop()


def main():
    vurn, vurn_support, rendezvous = sys.argv[1:4]
    keep = len(sys.argv) > 4
    desk = Desktop(vurn, rendezvous, prefix="quick-support-", keep=keep)
    out = sys.argv[4] if keep else desk.tmp
    os.makedirs(out, exist_ok=True)
    return desk.run(lambda d: session(d, vurn_support, out), "quick_support")


if __name__ == "__main__":
    sys.exit(main())
