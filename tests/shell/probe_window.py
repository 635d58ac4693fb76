"""A window to look at and type into on the host's screen: four coloured blocks with large text
(easy to recognise in a scaled picture), a text field whose content is written to OUT/text on
every change, and every left click's screen position appended to OUT/clicks. OUT/ready holds the
text field's screen rectangle once the window is mapped.

    probe_window.py OUT X Y WIDTH HEIGHT
"""

import os
import sys
import tkinter

out, x, y, width, height = sys.argv[1], *map(int, sys.argv[2:6])

root = tkinter.Tk()
root.title("Проба")
root.geometry(f"{width}x{height}+{x}+{y}")
canvas = tkinter.Canvas(root, width=width, height=height, highlightthickness=0)
canvas.place(x=0, y=0)
half_w, half_h = width // 2, height // 2
for (cx, cy), colour in zip([(0, 0), (1, 0), (0, 1), (1, 1)],
                            ["#d62828", "#2a9d8f", "#1d3557", "#f4a261"]):
    canvas.create_rectangle(cx * half_w, cy * half_h, (cx + 1) * half_w, (cy + 1) * half_h,
                            fill=colour, width=0)
canvas.create_text(half_w // 2, half_h // 2, text="ПРОБА", fill="white", font=("DejaVu Sans", 48))
canvas.create_oval(half_w + 80, half_h + 60, width - 80, height - 60, fill="black", width=0)

text = tkinter.StringVar()


def written(*_):
    with open(os.path.join(out, "text.new"), "w", encoding="utf-8") as f:
        f.write(text.get())
    os.replace(os.path.join(out, "text.new"), os.path.join(out, "text"))


text.trace_add("write", written)
entry = tkinter.Entry(root, textvariable=text, font=("DejaVu Sans", 20), width=24)
entry.place(x=half_w // 2, y=half_h + half_h // 2, anchor="center")


def clicked(event):
    with open(os.path.join(out, "clicks"), "a") as f:
        f.write(f"{event.x_root} {event.y_root}\n")


root.bind_all("<ButtonPress-1>", clicked, add="+")


def ready():
    # Once mapped and placed by the window manager, so the rectangle is where the screen shows it.
    root.update_idletasks()
    if not entry.winfo_ismapped() or root.winfo_rootx() < x or root.winfo_rooty() < y:
        root.after(100, ready)
        return
    with open(os.path.join(out, "ready"), "w") as f:
        f.write(f"{entry.winfo_rootx()} {entry.winfo_rooty()} {entry.winfo_width()} "
                f"{entry.winfo_height()}\n")


root.after(300, ready)
root.mainloop()
