"""Two real programs, each on an X server of its own with a window manager and a tray host,
against a real rendezvous service, driven only through their windows as a person or a screen
reader would (AT-SPI, xdotool, xclip). Prints each step; exits non-zero on the first that fails.

    two_programs.py password VURN RENDEZVOUS
        B types A's code and presses "Свържи", A answers "Позволи", B's viewer window opens, and
        when B is asked by the system to end, A tells of the end. Then A's user sets an access
        password in its dialog: B is asked for it, types it with "Запомни за този код", gets in
        without anyone at A, and the next time gets in with the remembered one without being
        asked; once A's password changed, the remembered one is wrong, B says "Грешна парола."
        and forgets it, so the next dial asks again.

    two_programs.py session VURN RENDEZVOUS
        During one approved session: B's viewer shows A's screen; B's click lands where it was
        aimed on A and B's typed Bulgarian text arrives in A's text field; the clipboard goes both
        ways; B asks for a file and A sends one, B sends one and A accepts it, each arriving
        whole; both tray icons are busy while the session lasts; B disconnects and both show the end.
"""

import hashlib
import os
import subprocess
import sys
import time

import pyatspi

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))

from vurn_desktop import (Desktop, Failure, code_of, dial, difference, extents, fill,  # noqa: E402
                          find, find_field, find_named, press, rgb, share_near, wait)

PASSWORD = "сиво-небе-42"
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe_window.py")
BUSY_GREEN = (0x16, 0xA3, 0x4A)  # the busy badge of the tray icon


def step(text):
    print(text, flush=True)


def set_password_in_dialog(a, password):
    """A's user opens the password dialog from the main window and saves a new password. The
    dialog runs its own loop, so the button is clicked on the screen rather than pressed over
    the accessibility bus (that call would only return when the dialog closes)."""
    button = (find(a.app, "push button", "Парола без одобрение…") or
              find(a.app, "push button", "Парола: зададена"))
    a.click(button)
    dialog = wait("A's password dialog", lambda: a.window("Достъп без одобрение"))
    notices = a.log().count("Паролата е зададена.")
    fill(find_field(dialog, "Нова парола"), password)
    fill(find_field(dialog, "Още веднъж"), password)
    press(find(dialog, "push button", "Запази"))
    wait("A telling that the password is set",
         lambda: a.log().count("Паролата е зададена.") > notices)
    wait("A's main window showing the password",
         lambda: find(a.app, "push button", "Парола: зададена"))


def password_scenario(desk):
    a, b = desk.side("a", tray=False), desk.side("b", tray=False)
    a.start()
    b.start()
    step("both main windows are there")
    code = code_of(a)
    step(f"A's code reads {code}")
    dial(b, code)
    step("B pressed Свържи")
    press(wait("A's question", lambda: find(a.app, "push button", "Позволи")))
    step("A answered Позволи")
    wait("A telling that B sees the screen", lambda: "вижда този екран" in a.log())
    window = wait("B's viewer window", lambda: b.window(ends="— Quorl Vurn"))
    step(f"B shows {window.name}")
    b.stop()
    wait("A telling of the end", lambda: "приключи." in a.log())
    step("B ended and A told of it")

    # With an access password on A, nobody there answers anything.
    set_password_in_dialog(a, PASSWORD)
    step("A's user set the access password in its dialog")
    b.start()
    seen = a.log().count("вижда този екран")
    dial(b, code)
    prompt = wait("B's password question", lambda: b.window("Quorl Vurn — парола"))
    fill(find_field(prompt, "Парола"), PASSWORD)
    press(find(prompt, "check box", "Запомни за този код"))
    press(find(prompt, "push button", "Свържи"))
    step("B answered the password question and asked to remember it")
    wait("B in with the password", lambda: a.log().count("вижда този екран") > seen)
    if find(a.app, "push button", "Позволи") is not None:
        raise Failure("A asked although a password is set")
    step("B is in without a question at A")
    b.stop()
    wait("A telling of the end", lambda: a.log().count("приключи.") >= 2)

    b.start()
    seen = a.log().count("вижда този екран")
    dial(b, code)
    wait("B in with the remembered password", lambda: a.log().count("вижда този екран") > seen)
    if b.window("Quorl Vurn — парола") is not None:
        raise Failure("B asked again for a remembered password")
    step("B got in with the remembered password")
    b.stop()
    wait("A telling of the end", lambda: a.log().count("приключи.") >= 3)

    # A's password changed: the remembered one is wrong, B's main window says so, and it is
    # forgotten, so the next dial asks again.
    set_password_in_dialog(a, "ново-небе-7")
    step("A's user changed the password")
    b.start()
    dial(b, code)
    wait("B telling of the wrong password", lambda: find(b.app, "label", "Грешна парола."))
    step("B says the remembered password is wrong")
    dial(b, code)
    wait("B asking for the password again", lambda: b.window("Quorl Vurn — парола"))
    step("B asks again: the wrong one was forgotten")
    b.stop()
    a.stop()


def tray_green(side, path):
    # On a loaded machine a search once missed the tray host's window right after a session
    # ended: look again for a while.
    rect = wait("the tray host's window", side.tray_rect, 10)
    side.grab(path, rect)
    return share_near(rgb(path, rect[2], rect[3]), BUSY_GREEN)


def fitted(canvas, screen):
    """Where the canvas shows the other screen: its picture scaled to fit, centred."""
    x, y, w, h = canvas
    s = min(w / screen[0], h / screen[1])
    fw, fh = screen[0] * s, screen[1] * s
    return x + (w - fw) / 2, y + (h - fh) / 2, fw, fh, s


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pick_file(side, title, path):
    """Qt's file chooser, opened by a click: the path typed into its name field, then Return."""
    side.activate(title)
    side.type(path, 20)
    side.keys("Return")


def landed(side, name):
    """The received file, once it has its final name in the download folder."""
    path = os.path.join(side.downloads, "Quorl Vurn", name)
    return path if os.path.exists(path) else None


def session_scenario(desk):
    a, b = desk.side("a"), desk.side("b")
    screen = a.size()
    probe_dir = os.path.join(desk.tmp, "probe")
    os.mkdir(probe_dir)
    a.start()
    b.start()
    # The probe on A's screen, below the tray host, on top of A's own main window.
    a.spawn("/usr/bin/python3", PROBE, probe_dir, "0", "60", str(screen[0]), str(screen[1] - 60))
    ready = os.path.join(probe_dir, "ready")
    wait("the probe window on A", lambda: os.path.exists(ready) and os.path.getsize(ready))
    with open(ready) as f:
        entry = tuple(map(int, f.read().split()))
    wait("A's tray icon docked", lambda: a.run("xdotool", "search", "--class", "trayer"))
    wait("B's tray icon docked", lambda: b.run("xdotool", "search", "--class", "trayer"))
    idle_green = tray_green(a, os.path.join(desk.tmp, "tray-idle.png"))
    idle_green_b = tray_green(b, os.path.join(desk.tmp, "tray-idle-b.png"))
    step(f"both programs are there, both tray icons idle (busy green {idle_green:.3f}, "
         f"{idle_green_b:.3f})")

    code = code_of(a)
    dial(b, code)
    press(wait("A's question", lambda: find(a.app, "push button", "Позволи")))
    window = wait("B's viewer window", lambda: b.window(ends="— Quorl Vurn"))
    title = window.name
    step(f"B dialled {code}, A allowed it, B shows „{title}“")

    # B's canvas shows A's screen: a grab of the canvas, scaled, matches a grab of A's screen.
    canvas = find_named(window, "Екранът на другия компютър")
    fx, fy, fw, fh, scale = fitted(extents(canvas), screen)
    small = (160, 100)

    def picture_matches():
        a_pic = rgb(a.grab(os.path.join(desk.tmp, "a-screen.png")), *small)
        b_pic = rgb(b.grab(os.path.join(desk.tmp, "b-canvas.png"),
                           (round(fx), round(fy), round(fw), round(fh))), *small)
        return difference(a_pic, b_pic), difference(a_pic, bytes(len(a_pic)))

    seen = wait("B's canvas showing A's screen", lambda: (lambda d: d if d[0] < 12 else None)(
        picture_matches()), 30)
    step(f"B's canvas shows A's screen (mean difference {seen[0]:.1f} of 255; "
         f"{seen[1]:.1f} to a black picture)")

    green = wait("A's tray icon busy", lambda: (lambda g: g if g > 0.002 else None)(
        tray_green(a, os.path.join(desk.tmp, "tray-busy.png"))), 10)
    if idle_green > 0.001:
        raise Failure(f"A's tray icon was green before the session ({idle_green:.3f})")
    step(f"A's tray icon is busy (green {green:.3f})")
    # The viewing side is busy too: a session in either direction.
    green_b = wait("B's tray icon busy", lambda: (lambda g: g if g > 0.002 else None)(
        tray_green(b, os.path.join(desk.tmp, "tray-busy-b.png"))), 10)
    if idle_green_b > 0.001:
        raise Failure(f"B's tray icon was green before the session ({idle_green_b:.3f})")
    step(f"B's tray icon is busy (green {green_b:.3f})")

    # A click on B's canvas lands where it was aimed on A: the middle of A's text field.
    aim = (entry[0] + entry[2] // 2, entry[1] + entry[3] // 2)
    b.click_at(round(fx + aim[0] * scale), round(fy + aim[1] * scale))
    clicks = os.path.join(probe_dir, "clicks")
    wait("B's click arriving on A", lambda: os.path.exists(clicks) and os.path.getsize(clicks))
    with open(clicks) as f:
        hit = tuple(map(int, f.read().split()[:2]))
    if abs(hit[0] - aim[0]) > 3 or abs(hit[1] - aim[1]) > 3:
        raise Failure(f"B's click aimed at {aim} on A landed at {hit}")
    step(f"B's click aimed at {aim} on A landed at {hit}")

    # Typed on B's keyboard into the canvas, it arrives in A's text field.
    typed = "Здравей, Жоро"
    b.activate(title)
    b.type(typed)
    text_file = os.path.join(probe_dir, "text")

    def text_on_a():
        try:
            with open(text_file, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # A wrong text fails the test at its end; the steps after it need the session, not the text.
    faults = []
    try:
        wait("B's typing arriving in A's text field", lambda: text_on_a() == typed, 15)
        step(f"B typed „{typed}“ and A's text field holds it")
    except Failure:
        faults.append(f"A's text field holds {text_on_a()!r}, B typed {typed!r}")
        step("FAILED: " + faults[-1])

    # The clipboard, both ways.
    to_a = "Копирано на Б: ябълка, ёж, 42"
    b.copy(to_a)
    wait("B's clipboard on A", lambda: a.clipboard() == to_a, 10)
    step("B's copied text is on A's clipboard")
    # What A just received keeps A from reading its own clipboard for a moment, so that it does
    # not send it straight back; a copy on A after that goes to B.
    time.sleep(2)
    to_b = "Копирано на А: круша — 7"
    a.copy(to_b)
    wait("A's clipboard on B", lambda: b.clipboard() == to_b, 10)
    step("A's copied text is on B's clipboard")

    # B asks for a file; A's user picks one in the host's file window; B accepts it.
    outbox = os.path.join(desk.tmp, "outbox")
    os.mkdir(outbox)
    from_a = os.path.join(outbox, "from-a.bin")
    with open(from_a, "wb") as f:
        f.write(os.urandom(700_000))
    press(find(window, "push button", "Поискай файл от другия компютър"))
    files = wait("A's file window with B's request", lambda: (lambda w: w if w is not None and find(
        w, "push button", "Избери файл…") is not None else None)(a.window(starts="Файлове с ")))
    pick = find(files, "push button", "Избери файл…")
    wait("the request shown in A's file window",
         lambda: pick.getState().contains(pyatspi.STATE_SHOWING))
    a.click(pick)
    viewer_name = files.name.removeprefix("Файлове с ").removesuffix(" — Quorl Vurn")
    pick_file(a, "Изпрати файл на " + viewer_name, from_a)
    offer = wait("B's question about the incoming file",
                 lambda: b.window(ends="— входящ файл"))
    press(find(offer, "push button", "Приеми"))
    got = wait("A's file in B's download folder", lambda: landed(b, "from-a.bin"))
    wait("the whole file", lambda: os.path.getsize(got) == 700_000 and sha256(got) == sha256(from_a))
    step(f"B asked, A sent from-a.bin, it is in B's download folder with SHA-256 "
         f"{sha256(got)[:16]}…")

    # B sends a file with the viewer's file control; A's user accepts it.
    from_b = os.path.join(outbox, "from-b.bin")
    with open(from_b, "wb") as f:
        f.write(os.urandom(400_000))
    b.click(find(window, "push button", "Изпрати файл (или пуснете файл върху картината)"))
    pick_file(b, "Изпрати файл на " + title.removesuffix(" — Quorl Vurn"), from_b)
    offer = wait("A's question about the incoming file", lambda: a.window(ends="— входящ файл"))
    press(find(offer, "push button", "Приеми"))
    got = wait("B's file in A's download folder", lambda: landed(a, "from-b.bin"))
    wait("the whole file", lambda: os.path.getsize(got) == 400_000 and sha256(got) == sha256(from_b))
    step(f"B sent from-b.bin, A accepted it, it is in A's download folder with SHA-256 "
         f"{sha256(got)[:16]}…")

    # B disconnects: B's window says the session ended, A tells of the end, the tray goes idle.
    press(find(window, "push button", "Прекъсни"))
    wait("B's viewer window showing the end", lambda: b.window(ends="— приключена"))
    wait("A telling of the end", lambda: "приключи." in a.log())
    wait("A's tray icon idle again",
         lambda: tray_green(a, os.path.join(desk.tmp, "tray-after.png")) < 0.001, 10)
    wait("B's tray icon idle again",
         lambda: tray_green(b, os.path.join(desk.tmp, "tray-after-b.png")) < 0.001, 10)
    step("B disconnected, both show the end, both tray icons are idle again")
    b.stop()
    a.stop()
    if faults:
        raise Failure("; ".join(faults))


def shown(side, title):
    return bool(side.run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$").stdout.split())


def no_tray_scenario(desk):
    """One program on a desktop without a tray host: the window is the way in, also when started
    in the background, and closing it ends the program instead of leaving it running unseen."""
    a = desk.side("a", tray=False)
    a.start(args=["--background"])
    step("started in the background, its main window is on the screen all the same")
    said = a.log().count("Няма системна лента")
    if said != 1:
        raise Failure(f"the missing tray is said {said} times in the log, not once")
    code = code_of(a)
    step(f"A's code reads {code}")
    # The window manager's close; a press lost on the fresh server is pressed again, as a person
    # would, while the window is still there.
    for _ in range(3):
        a.activate("Quorl Vurn")
        a.keys("alt+F4")
        deadline = time.monotonic() + 3
        while shown(a, "Quorl Vurn") and time.monotonic() < deadline:
            time.sleep(0.05)
        if not shown(a, "Quorl Vurn"):
            break
        print("the close did not arrive; pressing again", flush=True)
    else:
        raise Failure("the main window did not close")
    step("A's user closed the main window")
    try:
        status = a.program.wait(15)
    except subprocess.TimeoutExpired:
        raise Failure("the program still runs, unseen, after its only window closed")
    if status != 0:
        raise Failure(f"the program ended with {status}")
    step("the program ended with its window")


def main():
    scenario, vurn, rendezvous = sys.argv[1], sys.argv[2], sys.argv[3]
    run = {"password": password_scenario, "session": session_scenario,
           "no_tray": no_tray_scenario}[scenario]
    return Desktop(vurn, rendezvous, prefix="two-programs-").run(run, "two_programs")

if __name__ == "__main__":
    sys.exit(main())
