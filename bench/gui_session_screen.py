"""What the host's screen shows during bench_gui_session: the whole screen covered by cells of
distinct solid colours (their centres are easy to compare in a scaled, lossy picture) above a
text field with a steady insertion cursor, so that nothing on the screen changes unless a key
arrives. Each key press's time (time.monotonic(), the same clock as the benchmark's) is appended
to OUT/keys; OUT/ready gets, once the window is mapped, a JSON object with the text field's screen
rectangle and every cell's centre and colour.

    gui_session_screen.py OUT COLUMNS ROWS
"""

import colorsys
import json
import os
import sys
import time
import tkinter

out, columns, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

root = tkinter.Tk()
root.title("Картина за измерване")
root.attributes("-fullscreen", True)
width, height = root.winfo_screenwidth(), root.winfo_screenheight()
strip = 140  # the text field's band at the bottom
canvas = tkinter.Canvas(root, width=width, height=height - strip, highlightthickness=0,
                        background="#000000")
canvas.place(x=0, y=0)
cells = []
cell_w, cell_h = width // columns, (height - strip) // rows
for row in range(rows):
    for column in range(columns):
        i = row * columns + column
        # Hues spread over the circle, lightness alternating, so that neighbours differ a lot.
        r, g, b = (round(c * 255) for c in colorsys.hls_to_rgb(
            (i * 0.618) % 1.0, 0.35 if (row + column) % 2 else 0.6, 0.9))
        x0, y0 = column * cell_w, row * cell_h
        canvas.create_rectangle(x0, y0, x0 + cell_w, y0 + cell_h, fill=f"#{r:02x}{g:02x}{b:02x}",
                                width=0)
        cells.append({"x": x0 + cell_w // 2, "y": y0 + cell_h // 2, "rgb": [r, g, b]})

band = tkinter.Frame(root, background="#ffffff", width=width, height=strip)
band.place(x=0, y=height - strip)
entry = tkinter.Entry(band, font=("DejaVu Sans Mono", 22), relief="flat", highlightthickness=0,
                      borderwidth=0, insertofftime=0, background="#ffffff", foreground="#000000")
entry.place(x=40, y=strip // 2, anchor="w", width=width - 80)
entry.focus_set()

keys = open(os.path.join(out, "keys"), "a", buffering=1)


def pressed(_event):
    keys.write(f"{time.monotonic():.6f}\n")


entry.bind("<KeyPress>", pressed, add="+")


def ready():
    root.update_idletasks()
    if not entry.winfo_ismapped() or root.winfo_width() < width:
        root.after(100, ready)
        return
    entry.focus_force()
    with open(os.path.join(out, "ready.new"), "w") as f:
        json.dump({"field": [entry.winfo_rootx(), entry.winfo_rooty(), entry.winfo_width(),
                             entry.winfo_height()], "cells": cells}, f)
    os.replace(os.path.join(out, "ready.new"), os.path.join(out, "ready"))


root.after(300, ready)
root.mainloop()
