#!/usr/bin/env python3
"""rupelo in a real X session: each case starts Xvfb and openbox, starts the built program as
a user would, works it with real input and judges only what can be seen from outside.

    suite.py --build BUILD --source SOURCE CASE     run one case (exit 77: skipped)
    suite.py --list                                 the case names, one a line

Screenshots of every window a case sees go to BUILD/e2e-shots/.
"""
import argparse
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import (SKIP_CODE, Fail, Image, Rupelo, Skip, XSession, check, near, pattern,  # noqa: E402
                     stop, wait_for, workdir)

TW = 15.0  # twips a pixel
GREY = (128, 128, 128)
MAIN = "rupelo"
ERRRET = "エラー復帰"
FILES = "files"
HELP = " h  e  l  p "
ABOUT = ("about it", "about it!", "about it!!")

CASES = {}


def case(name, screen=(1024, 768), x=True):
    def register(fn):
        CASES[name] = dict(fn=fn, screen=screen, x=x)
        return fn
    return register


class Ctx:
    def __init__(self, args, name):
        self.name = name
        self.build = os.path.abspath(args.build)
        self.source = os.path.abspath(args.source)
        self.exe = os.path.join(self.build, "rupelo")
        self.shots = os.path.join(self.build, "e2e-shots")
        os.makedirs(self.shots, exist_ok=True)
        self.dir = workdir()
        self.x = None
        # Where the README's before/after shots go (relative to the source tree), if anywhere.
        self.readme_dir = os.environ.get("RUPELO_E2E_README_SHOTS")
        if self.readme_dir:
            self.readme_dir = os.path.join(self.source, self.readme_dir)
        self.cmake = args.cmake
        self.failure_shot = None

    def start(self, *args, cwd=None, **kw):
        return Rupelo(self.x, self.exe, args, cwd=cwd or self.dir, **kw)

    def shot(self, label, win=None, client=False):
        path = os.path.join(self.shots, f"{self.name}-{label}.png")
        self.x.screenshot(path, win, client=client)
        return path

    def picture(self, name, img):
        path = os.path.join(self.dir, name)
        img.write_bmp(path)
        return path


# ---------------------------------------------------------------------------------------
# The main window, as seen from outside.

def fitted_outer(w, h):
    """The outer size in pixels that the fitting rule (full form) gives a W × H picture."""
    width = 4600.0
    if w > 280:
        width = w * 15.1 + 320
    return width / TW, (h * 15.1 + 1250) / TW


def client_top(x, win):
    """Where the main window's client area (below the menu bar) starts on the screen: the
    first row of the window's grey left margin."""
    strip = x.grab(win.x + 2, win.y, 1, min(win.h, 80))
    for y in range(strip.height - 3):
        if all(strip.px(0, y + k) == GREY for k in range(3)):
            return win.y + y
    raise Fail(f"no grey client area found at the left edge of {win}")


def main_window(app, name=MAIN):
    w = app.wait_window(name)
    focus(app.x, w)
    return w


def focus(x, w):
    """Keys go to the focused window: wait for the window manager to focus it, and click its
    title bar when it does not."""
    try:
        wait_for(lambda: x.active_window() == w.id, f"{w.name!r} to be focused", timeout=20)
    except Fail:
        x.click(w.outer_x + w.outer_w // 2, w.outer_y + max(w.frame[2] // 2, 2))
        wait_for(lambda: x.active_window() == w.id, f"{w.name!r} to be focused", timeout=20)


def canvas_origin(x, win):
    """The canvas's top-left corner on the screen: 8, 28 pixels into the client area."""
    return win.x + 8, client_top(x, win) + 28


def check_main_geometry(x, win, pic_w=None, pic_h=None, what="main window"):
    near(win.x, 33, f"{what}: client area left")
    near(client_top(x, win), 60, f"{what}: client area top")
    if pic_w is None:
        ew, eh = 4575 / TW, 6655 / TW
    else:
        ew, eh = fitted_outer(pic_w, pic_h)
    near(win.outer_w, ew, f"{what}: outer width")
    near(win.outer_h, eh, f"{what}: outer height")


def canvas_shows(x, win, img):
    cx, cy = canvas_origin(x, win)
    seen = x.grab(cx, cy, img.width, img.height)
    diff = seen.diff_count(img)
    return diff == 0, diff


def check_canvas(x, win, img, what):
    ok, diff = canvas_shows(x, win, img)
    check(ok, f"{what}: the canvas at 8, 28 does not show the picture ({diff} pixels differ)")


def copy_canvas(ctx, app):
    """The canvas image as the program puts it on the clipboard (copy, Ctrl+C)."""
    before = ctx.x.clipboard_get("TIMESTAMP")
    ctx.x.key("ctrl+c")
    wait_for(lambda: "image/png" in ctx.x.clipboard_targets()
             and ctx.x.clipboard_get("TIMESTAMP") != before, "the copy to reach the clipboard")
    data = ctx.x.clipboard_get("image/png")
    check(data, "the clipboard offers image/png but gives no data")
    return Image.from_png_bytes(data, os.path.join(ctx.dir, "clip.png"))


def quit_app(ctx, app):
    ctx.x.key("ctrl+q")
    rc = app.wait_exit()
    check(rc == 0, f"quit ended the program with exit code {rc}")


# ---------------------------------------------------------------------------------------
# Cases: the main window.

@case("startup_empty")
def startup_empty(ctx):
    """No argument: the window at 33, 60 with its start-up size, the canvas hidden."""
    app = ctx.start()
    w = main_window(app)
    ctx.shot("main", w)
    check(w.name == MAIN, f"caption {w.name!r}")
    check_main_geometry(ctx.x, w)
    # The hidden canvas leaves the window's grey where it would be (it is white).
    cx, cy = canvas_origin(ctx.x, w)
    area = ctx.x.grab(cx, cy, 290, 350)
    white = sum(1 for i in range(0, len(area.rgb), 3) if area.rgb[i:i + 3] == b"\xff\xff\xff")
    check(white == 0, f"{white} white pixels where the hidden canvas lies")
    check([v.name for v in app.windows()] == [MAIN], f"windows: {app.windows()}")
    check("RESIZE" in ctx.x.allowed_actions(w), "the main window cannot be resized")
    check_icon(ctx, w)
    quit_app(ctx, app)


def check_icon(ctx, w):
    """The window manager gets the program's own 32 x 32 icon."""
    art = os.path.join(ctx.source, "assets", "art", "rupelo.png")
    raw = subprocess.run(["convert", art, "-depth", "8", "rgba:-"], capture_output=True,
                         check=True).stdout
    want = [(raw[i + 3] << 24) | (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2]
            for i in range(0, len(raw), 4)]
    icons = {(iw, ih): px for iw, ih, px in ctx.x.icons(w)}
    check((32, 32) in icons, f"no 32x32 window icon; sizes {sorted(icons)}")
    # Fully transparent pixels may carry any colour.
    got = [0 if (v >> 24) == 0 else v for v in icons[(32, 32)]]
    want = [0 if (v >> 24) == 0 else v for v in want]
    bad = sum(1 for a, b in zip(got, want) if a != b)
    check(len(got) == len(want) and bad == 0, f"the window icon differs from the artwork in {bad} pixels")


FIT_SIZES = [(200, 150), (280, 120), (281, 120), (284, 120), (640, 480), (90, 400)]


@case("startup_fitting")
def startup_fitting(ctx):
    """A picture on the command line: the window fitted to it, the picture at 8, 28."""
    for i, (pw, ph) in enumerate(FIT_SIZES):
        img = pattern(pw, ph, seed=i)
        path = ctx.picture(f"p{pw}x{ph}.bmp", img)
        app = ctx.start(path)
        w = main_window(app)
        what = f"{pw}x{ph} picture"
        ctx.shot(f"{pw}x{ph}", w)
        check(w.name == MAIN, f"{what}: caption {w.name!r}, expected {MAIN!r}")
        check_main_geometry(ctx.x, w, pw, ph, what)
        check_canvas(ctx.x, w, img, what)
        quit_app(ctx, app)


@case("menu_quit_by_mouse")
def menu_quit_by_mouse(ctx):
    """file → quit with the mouse ends the program at once."""
    app = ctx.start()
    w = main_window(app)
    top = client_top(ctx.x, w)
    before = set(ctx.x.tool("xdotool", "search", "--onlyvisible", "--pid",
                            str(app.pid)).stdout.split())
    # "file" is the first menu, at the left end of the menu bar.
    ctx.x.click(w.x + 14, w.y + (top - w.y) // 2)

    def popup():
        r = ctx.x.tool("xdotool", "search", "--onlyvisible", "--pid", str(app.pid))
        new = [int(i) for i in r.stdout.split() if i not in before]
        wins = [ctx.x.window(i) for i in new]
        return next((v for v in wins if v is not None and v.h > 20), None)
    menu = wait_for(popup, "the file menu to open", timeout=30)
    ctx.shot("file-menu")
    # open, save as, a separator, quit: quit is the last item.
    ctx.x.click(menu.x + menu.w // 2, menu.y + menu.h - 10)
    rc = app.wait_exit()
    check(rc == 0, f"quit ended the program with exit code {rc}")


@case("copy_clipboard")
def copy_clipboard(ctx):
    """Copy puts the canvas image on the clipboard for other programs, as PNG among others;
    before any picture it is the blank white canvas."""
    app = ctx.start()
    main_window(app)
    blank = copy_canvas(ctx, app)
    check((blank.width, blank.height) == (305, 377),
          f"blank canvas on the clipboard is {blank.width}x{blank.height}, expected 305x377")
    check(set(blank.rgb) == {255}, "the blank canvas on the clipboard is not all white")
    quit_app(ctx, app)

    img = pattern(150, 100, seed=3)
    app = ctx.start(ctx.picture("copy.bmp", img))
    main_window(app)
    got = copy_canvas(ctx, app)
    diff = got.diff_count(img)
    check(diff == 0, f"the copied image differs from the picture ({diff} pixels, "
                     f"{got.width}x{got.height})")
    quit_app(ctx, app)


def wayland_black_hole(ctx):
    """A Wayland display socket that accepts clients and never answers them: a program that
    goes to Wayland waits there for ever and never shows an X window."""
    runtime = os.path.join(ctx.dir, ".runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.bind(os.path.join(runtime, "wayland-e2e"))
    sock.listen(16)
    return sock, {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "wayland-e2e",
                  "XDG_RUNTIME_DIR": runtime}


@case("platform_choice")
def platform_choice(ctx):
    """On a Wayland session with no platform chosen the program starts on X; a platform the
    user did choose is kept."""
    sock, wayland = wayland_black_hole(ctx)
    try:
        app = ctx.start(env=wayland)
        w = main_window(app)
        near(w.x, 33, "main window on a Wayland session: client area left")
        near(client_top(ctx.x, w), 60, "main window on a Wayland session: client area top")
        quit_app(ctx, app)

        # Chosen by the user: Wayland it is, even though it never answers (this also shows
        # the first start would have hung there had the program not chosen X itself, when
        # Qt's Wayland plugin is installed), and offscreen likewise.
        chosen_platforms = ["offscreen"]
        if glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland*.so"):
            chosen_platforms.insert(0, "wayland")
        else:
            print("note: Qt's Wayland plugin (qt6-wayland) is missing; the Wayland choice is "
                  "not checked")
        for chosen in chosen_platforms:
            app = ctx.start(env=dict(wayland, QT_QPA_PLATFORM=chosen), unset=())
            deadline = time.monotonic() + 2.0
            while time.monotonic() < deadline:
                check(app.alive(), f"rupelo ended on the {chosen} platform\n{app.log()}")
                check(not app.windows(), f"rupelo opened an X window although {chosen} was chosen")
                time.sleep(0.2)
            stop(app.proc)
    finally:
        sock.close()


# ---------------------------------------------------------------------------------------
# Cases: picture acquisition and the error window.

@case("startup_missing_file")
def startup_missing_file(ctx):
    """A missing file on the command line: only the error window, at its place; Enter ends
    the program."""
    app = ctx.start("no-such-picture.bmp")
    e = app.wait_window(ERRRET)
    ctx.shot("errret", e)
    names = [v.name for v in app.windows()]
    check(names == [ERRRET], f"windows shown: {names}, expected only {ERRRET!r}")
    near(e.x, 3075 / TW, "error window: client area left")
    near(e.y, 3225 / TW, "error window: client area top")
    near(e.w, 5790 / TW, "error window: client width")
    near(e.h, 1800 / TW, "error window: client height")
    check_fixed_size(ctx.x, e, "error window")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_exit()
    check(not app.windows(), "windows left after the error window closed")


@case("errret_closed_by_frame")
def errret_closed_by_frame(ctx):
    """Closing the start-up error window through the window manager (Alt+F4, as its system
    menu would) ends the program just as "OK" does."""
    app = ctx.start("no-such-picture.bmp")
    e = app.wait_window(ERRRET)
    focus(ctx.x, e)
    ctx.x.key("alt+F4")
    # A busy window manager may drop the key; the window still up after a while gets it again.
    try:
        app.wait_gone(ERRRET, timeout=30)
    except Fail:
        focus(ctx.x, ctx.x.window(e.id) or e)
        ctx.x.key("alt+F4")
        app.wait_gone(ERRRET, timeout=30)
    rc = app.wait_exit(what="rupelo to end once its error window was closed")
    check(rc == 1, f"the program ended with exit code {rc} after the start-up error")
    check(not app.windows(), "windows left after the error window closed")


@case("paste_clipboard")
def paste_clipboard(ctx):
    """Paste takes a picture another program put on the clipboard; text alone gives the
    paste error and changes nothing."""
    big = pattern(400, 200, seed=5)
    app = ctx.start(ctx.picture("big.bmp", big))
    w = main_window(app)
    small = pattern(120, 90, seed=6)
    png = os.path.join(ctx.dir, "small.png")
    small.write_png(png)
    owner = ctx.x.clipboard_offer(png, "image/png")
    ctx.x.key("ctrl+v")
    # The reduced fitting rule: a narrow picture keeps the width, the height follows.
    ew, _ = fitted_outer(400, 200)
    _, eh = fitted_outer(120, 90)

    def fitted():
        cur = ctx.x.window(w.id)
        return cur if cur and abs(cur.outer_h - eh) <= 1 else None
    w = app.settled(wait_for(fitted, "the window to follow the pasted picture's height"))
    ctx.shot("pasted", w)
    near(w.outer_w, ew, "outer width after pasting a narrow picture")
    check_canvas(ctx.x, w, small, "pasted picture")
    stop(owner)

    text = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard"], stdin=subprocess.PIPE,
                            env=ctx.x.env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    ctx.x.procs.insert(0, text)
    text.stdin.write(b"only words here")
    text.stdin.close()
    wait_for(lambda: "image/png" not in ctx.x.clipboard_targets()
             and ctx.x.clipboard_get("UTF8_STRING") == b"only words here", "xclip to offer text")
    focus(ctx.x, w)
    ctx.x.key("ctrl+v")
    e = app.wait_window(ERRRET)
    ctx.shot("paste-error", e)
    near(e.x, 3075 / TW, "paste error window: client area left")
    near(e.y, 3225 / TW, "paste error window: client area top")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    w2 = ctx.x.window(w.id)
    check((w2.outer_w, w2.outer_h) == (w.outer_w, w.outer_h), "the failed paste resized the window")
    check_canvas(ctx.x, w2, small, "canvas after the failed paste")
    stop(text)
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: selection, rendering, the progress window.

def find_stts(app):
    """The progress window: frameless, 281 × 99, no caption of its own."""
    for v in app.windows():
        if (v.w, v.h) == (281, 99):
            return v
    return None


def drag_on_canvas(ctx, w, left, top, right, bottom):
    cx, cy = canvas_origin(ctx.x, w)
    ctx.x.drag(cx + left, cy + top, cx + right, cy + bottom)


@case("render_cancel", screen=(3100, 700))
def render_cancel(ctx):
    """A long rendering: the progress window at its place; "cancel" stops the rendering at
    the column it reached, and the rendered columns stay."""
    # About 3 s of rendering at one column a millisecond: time enough to see the window
    # and press its button.
    pw, ph = 2950, 200
    img = pattern(pw, ph, seed=7)
    app = ctx.start(ctx.picture("wide.bmp", img))
    w = main_window(app)
    left, top, right, bottom = 10, 10, 2940, 190
    drag_on_canvas(ctx, w, left, top, right, bottom)
    s = wait_for(lambda: find_stts(app), "the progress window", timeout=30)
    ctx.shot("stts", s)
    near(s.x, 4170 / TW, "progress window left")
    near(s.y, 3780 / TW, "progress window top")
    check(s.frame == (0, 0, 0, 0), f"the progress window has a frame {s.frame}")
    ctx.x.click(s.x + 152 + 60, s.y + 59 + 9)   # "cancel"
    wait_for(lambda: find_stts(app) is None, "the progress window to close", timeout=20)
    w = ctx.x.window(w.id)
    ctx.shot("cancelled", w)
    focus(ctx.x, w)
    after = copy_canvas(ctx, app)
    time.sleep(0.5)
    again = copy_canvas(ctx, app)
    check(after.rgb == again.rgb, "the canvas still changes after cancel")
    changed = [c for c in range(left, right + 1) if after.column(c) != img.column(c)]
    check(changed, "cancel came before any column was rendered")
    untouched = range(left + (right - left) * 6 // 10, left + (right - left) * 8 // 10)
    late = sorted(set(untouched) & set(changed))
    if late:
        raise Fail(f"columns {late[0]}..{late[-1]} were rendered after cancel")
    quit_app(ctx, app)


def reference(ctx, path, rect, degree):
    """The renderer's plain function on a picture file, a drag's corners and a degree."""
    ref = os.path.join(ctx.dir, f"reference-{time.monotonic_ns()}.bmp")
    r = subprocess.run([os.path.join(ctx.build, "e2e_render_reference"), path, ref,
                        *[str(v) for v in rect], str(degree)], capture_output=True)
    check(r.returncode == 0, f"the reference renderer failed: {r.stderr.decode(errors='replace')}")
    return Image.load(ref)


def wait_rendered(ctx, w, want, timeout=30):
    """Until the canvas shows what the renderer leaves; a rendering that stops short fails,
    saying how far it got."""
    cx, cy = canvas_origin(ctx.x, w)
    seen = [None]

    def finished():
        seen[0] = ctx.x.grab(cx, cy, want.width, want.height)
        return seen[0].rgb == want.rgb
    try:
        wait_for(finished, "the rendering to reach its last column", timeout=timeout,
                 interval=0.3)
    except Fail:
        done = sum(1 for c in range(want.width) if seen[0].column(c) == want.column(c))
        raise Fail(f"the rendering stopped short: {done} of {want.width} columns are as the "
                   f"renderer leaves them") from None


@case("render_from_column_0")
def render_from_column_0(ctx):
    """A drag that begins in column 0 shows no progress window, yet the rectangle is rendered
    while the main window stays in use: nothing the window manager does in between (focus,
    activation) may stop it."""
    img = pattern(220, 160, seed=50)
    path = ctx.picture("edge.bmp", img)
    app = ctx.start(path)
    w = main_window(app)
    rect = (0, 20, 150, 140)
    want = reference(ctx, path, rect, 0.75)
    drag_on_canvas(ctx, w, *rect)
    wait_rendered(ctx, w, want)
    check(find_stts(app) is None, "a progress window is open")
    ctx.shot("rendered", w)
    got = copy_canvas(ctx, app)
    diff = got.diff_count(want)
    check(diff == 0, f"the copied canvas differs from the renderer's result in {diff} pixels")
    quit_app(ctx, app)


@case("undo_after_paste")
def undo_after_paste(ctx):
    """Undo after a paste takes whatever picture the clipboard holds at that moment: after a
    rendering and a copy, the rendered one; after another program put a picture there, that
    one."""
    app = ctx.start()
    w = main_window(app)
    first = pattern(200, 140, seed=60)
    png = os.path.join(ctx.dir, "first.png")
    first.write_png(png)
    owner = ctx.x.clipboard_offer(png, "image/png")
    ctx.x.key("ctrl+v")
    wait_for(lambda: canvas_shows(ctx.x, ctx.x.window(w.id), first)[0], "the pasted picture")
    stop(owner)
    w = app.settled(ctx.x.window(w.id))
    first_bmp = ctx.picture("first.bmp", first)
    drag_on_canvas(ctx, w, 20, 20, 180, 120)
    wait_rendered(ctx, w, reference(ctx, first_bmp, (20, 20, 180, 120), 0.75))
    focus(ctx.x, w)
    rendered = copy_canvas(ctx, app)
    check(rendered.rgb != first.rgb, "the rendering changed nothing")
    undo = (w.x + 240 + 24, client_top(ctx.x, w) + 4 + 10)
    ctx.x.click(*undo)
    time.sleep(0.5)
    check(canvas_shows(ctx.x, w, rendered)[0], "undo after the copy did not keep the rendered picture")

    other = pattern(200, 140, seed=61)
    png2 = os.path.join(ctx.dir, "other.png")
    other.write_png(png2)
    owner = ctx.x.clipboard_offer(png2, "image/png")
    ctx.x.click(*undo)
    wait_for(lambda: canvas_shows(ctx.x, w, other)[0], "undo to take the other program's picture")
    ctx.shot("undone", w)
    stop(owner)
    quit_app(ctx, app)


@case("render_survives_other_program",
      screen=(3100, 700))
def render_survives_other_program(ctx):
    """A rendering without a progress window (a drag from column 0) goes on while the user
    clicks into another program and back: only the program's own windows coming and going
    reset the main window."""
    pw, ph = 2950, 160
    img = pattern(pw, ph, seed=70)
    path = ctx.picture("wide.bmp", img)
    app = ctx.start(path)
    w = main_window(app)
    other = subprocess.Popen(["xmessage", "-name", "e2e-other", "-geometry", "+600+450",
                              "another program"], env=ctx.x.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    ctx.x.procs.insert(0, other)
    ow = wait_for(lambda: [ctx.x.window(int(i)) for i in ctx.x.tool(
        "xdotool", "search", "--onlyvisible", "--classname", "e2e-other").stdout.split()],
        "the other program's window")[0]
    focus(ctx.x, w)
    rect = (0, 10, 2940, 150)
    want = reference(ctx, path, rect, 0.75)
    drag_on_canvas(ctx, w, *rect)
    # Into the other program and back to the main window's title bar.
    ctx.x.click(ow.x + ow.w // 2, ow.y + ow.h // 2)
    wait_for(lambda: ctx.x.active_window() == ow.id, "the other program to be active", timeout=20)
    ctx.x.click(w.outer_x + w.outer_w // 2, w.outer_y + 5)
    wait_for(lambda: ctx.x.active_window() == w.id, "the main window to be active again", timeout=20)
    wait_rendered(ctx, w, want)
    ctx.shot("rendered", w)
    stop(other)
    quit_app(ctx, app)


# The sample portrait's face, in canvas pixels: top-left and bottom-right, as the help asks.
FACE = (92, 50, 196, 176)


@case("render_save")
def render_save(ctx):
    """Degree set with the scroll bar, a face dragged, rendered, saved through Ctrl+S with a
    typed name: the file equals the renderer's plain function on the same input."""
    src = os.path.join(ctx.source, "assets", "astronaut.bmp")
    shutil.copy(src, os.path.join(ctx.dir, "face.bmp"))
    original = Image.load(src)
    app = ctx.start("face.bmp")
    w = main_window(app)
    top = client_top(ctx.x, w)
    # 25 clicks on the scroll bar's left arrow: 75 % down to 50 %.
    ctx.x.click(w.x + 32 + 7, top + 4 + 9, repeat=25)
    time.sleep(0.3)
    before = ctx.shot("before", w)
    want = reference(ctx, src, FACE, 0.5)
    check(want.rgb != original.rgb, "the reference rendering changed nothing")
    drag_on_canvas(ctx, w, *FACE)
    wait_rendered(ctx, w, want)
    after = ctx.shot("after", w)
    if ctx.readme_dir:
        os.makedirs(ctx.readme_dir, exist_ok=True)
        shutil.copy(before, os.path.join(ctx.readme_dir, "main-before.png"))
        shutil.copy(after, os.path.join(ctx.readme_dir, "main-after.png"))

    saved = save_by_name(ctx, app, w, "rendered.bmp", "save-dialog")

    got = Image.load(saved)
    diff = got.diff_count(want)
    check(diff == 0, f"the saved picture differs from the renderer's result in {diff} pixels")
    # The command-line renderer, when built, promises the same result.
    cli = os.path.join(ctx.build, "rupelo-render")
    if os.access(cli, os.X_OK):
        out = os.path.join(ctx.dir, "cli.bmp")
        r = subprocess.run([cli, "--rect", ",".join(str(v) for v in FACE), "--degree", "50",
                            "--quiet", "-o", out, src], capture_output=True)
        check(r.returncode == 0, f"rupelo-render failed: {r.stderr.decode(errors='replace')}")
        diff = got.diff_count(Image.load(out))
        check(diff == 0, f"the saved picture differs from rupelo-render's in {diff} pixels")

    # 復活!! puts back the picture as it was opened; saving did not change what it reloads.
    w = ctx.x.window(w.id)
    focus(ctx.x, w)
    ctx.x.click(w.x + 240 + 24, client_top(ctx.x, w) + 4 + 10)
    wait_for(lambda: canvas_shows(ctx.x, w, original)[0], "undo to put back the opened picture",
             timeout=30)
    quit_app(ctx, app)


@case("face_by_key")
def face_by_key(ctx):
    """Ctrl+F on the sample portrait renders the face it finds, pixel for pixel as
    rupelo-render --face does; on a picture without a face it brings the error window and
    leaves the canvas as it was."""
    src = os.path.join(ctx.source, "assets", "astronaut.bmp")
    out = os.path.join(ctx.dir, "face-cli.bmp")
    r = subprocess.run([os.path.join(ctx.build, "rupelo-render"), "--face", "--quiet", "-o", out, src],
                       capture_output=True)
    check(r.returncode == 0, f"rupelo-render --face failed: {r.stderr.decode(errors='replace')}")
    want = Image.load(out)
    check(want.rgb != Image.load(src).rgb, "rupelo-render --face changed nothing")
    app = ctx.start(src)
    w = main_window(app)
    focus(ctx.x, w)
    ctx.x.key("ctrl+f")
    wait_rendered(ctx, w, want)
    ctx.shot("face-rendered", w)
    quit_app(ctx, app)

    flat = pattern(320, 240, seed=90)
    app = ctx.start(ctx.picture("pattern.bmp", flat))
    w = main_window(app)
    focus(ctx.x, w)
    ctx.x.key("ctrl+f")
    e = app.wait_window(ERRRET)
    ctx.shot("no-face", e)
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    check_canvas(ctx.x, ctx.x.window(w.id), flat, "canvas after no face was found")
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: the file dialog.

def centred(x, win, what, outer=True):
    if outer:
        near(win.outer_x, (x.width - win.outer_w) / 2, f"{what}: left edge, centred")
        near(win.outer_y, (x.height - win.outer_h) / 2, f"{what}: top edge, centred")
    else:
        near(win.x, (x.width - win.w) / 2, f"{what}: left edge, centred")
        near(win.y, (x.height - win.h) / 2, f"{what}: top edge, centred")


def open_by_name(ctx, app, w, name):
    """Ctrl+O, a name typed into the name box, Enter."""
    focus(ctx.x, w)
    ctx.x.key("ctrl+o")
    enter_name(ctx, app, app.wait_window(FILES), name)
    return app.wait_window(f"{name} / rupelo")


def enter_name(ctx, app, d, name):
    """The name box of the file dialog d emptied, name typed in, Enter; the dialog goes."""
    focus(ctx.x, d)
    ctx.x.key("End")
    ctx.x.key(*["BackSpace"] * 12)
    ctx.x.type(name)
    ctx.x.key("Return")
    app.wait_gone(FILES)


def save_by_name(ctx, app, w, name, label):
    """Ctrl+S, the dialog shot as label, name entered; waits for the file, gives its path."""
    focus(ctx.x, w)
    ctx.x.key("ctrl+s")
    d = app.wait_window(FILES)
    ctx.shot(label, d)
    enter_name(ctx, app, d, name)
    saved = os.path.join(ctx.dir, name)
    wait_for(lambda: os.path.exists(saved), f"{name} to be written")
    return saved


@case("open_fitting")
def open_fitting(ctx):
    """Opening pictures of several widths through the dialog: the caption names the file and
    the window follows the fitting rule each time, keeping its top-left corner."""
    app = ctx.start()
    w = main_window(app)
    for i, (pw, ph) in enumerate([(640, 480), (200, 150), (284, 120), (90, 400)]):
        img = pattern(pw, ph, seed=10 + i)
        path = ctx.picture(f"o{pw}x{ph}.bmp", img)
        w = open_by_name(ctx, app, w, path)
        what = f"opened {pw}x{ph} picture"
        ctx.shot(f"{pw}x{ph}", w)
        check_main_geometry(ctx.x, w, pw, ph, what)
        check_canvas(ctx.x, w, img, what)
    quit_app(ctx, app)


def highlighted_row(x, d, left, top, width, height):
    """The selected row of a list inside the dialog: the longest run of one non-black colour
    down a column near the list's right edge (text never runs that long), left of where a
    vertical scroll bar would be."""
    col = x.grab(d.x + left + width - 24, d.y + top, 1, height)
    best, run, start = (0, 0, 0), 1, 0
    for y in range(1, col.height + 1):
        if y < col.height and col.px(0, y) == col.px(0, y - 1) and col.px(0, y) != (0, 0, 0):
            run += 1
            continue
        if run > best[0] and col.px(0, y - 1) != (0, 0, 0):
            best = (run, start, y - 1)
        run, start = 1, y
    check(best[0] >= 8, "no selected row found in the directory list")
    return top + best[1], top + best[2]


@case("open_dialog")
def open_dialog(ctx):
    """Ctrl+O: the dialog centred; into a folder by double-click, a file picked, "O   k":
    the caption names the file, the window fits it."""
    pics = os.path.join(ctx.dir, "pics")
    os.makedirs(os.path.join(pics, "faces"))
    pattern(100, 100, seed=30).write_bmp(os.path.join(pics, "top.bmp"))
    img = pattern(200, 150, seed=31)
    img.write_bmp(os.path.join(pics, "faces", "face.bmp"))
    app = ctx.start(cwd=pics)
    w = main_window(app)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    ctx.shot("dialog", d)
    check(d.frame == (0, 0, 0, 0), f"the file dialog has a frame {d.frame}")
    near(d.w, 4920 / TW, "file dialog width")
    near(d.h, 3795 / TW, "file dialog height")
    centred(ctx.x, d, "file dialog")
    # The directory list (8, 24, 177 x 92 in the dialog) shows the path from the root down
    # with the current directory selected; its one subdirectory is the row below.
    y0, y1 = highlighted_row(ctx.x, d, 8, 24, 177, 92)
    row = y1 - y0 + 1
    files = lambda: ctx.x.grab(d.x + 200, d.y + 24, 121, 171)  # noqa: E731
    name_box = lambda: ctx.x.grab(d.x + 8, d.y + 220, 177, 20)  # noqa: E731
    listed = files()
    ctx.x.click(d.x + 8 + 60, d.y + y1 + 1 + row // 2, repeat=2)
    # The file list (200, 24 in the dialog) then lists face.bmp alone, in its first row.
    wait_for(lambda: files().rgb != listed.rgb, "the file list to show the folder's files")
    ctx.shot("dialog-faces", d)
    # A pause longer than a double-click, so the next click stands alone.
    time.sleep(0.8)
    named = name_box()
    ctx.x.click(d.x + 200 + 30, d.y + 24 + row // 2)
    # Selecting it puts its name into the name box.
    wait_for(lambda: name_box().rgb != named.rgb, "the name box to take the file's name")
    ctx.x.click(d.x + 200 + 60, d.y + 200 + 10)    # "O   k"
    w = app.wait_window("face.bmp / rupelo")
    ctx.shot("opened", w)
    check([v.name for v in app.windows()] == ["face.bmp / rupelo"], f"windows: {app.windows()}")
    check_main_geometry(ctx.x, w, 200, 150, "main window after the open")
    check_canvas(ctx.x, w, img, "opened picture")
    quit_app(ctx, app)


def check_errret_place(e, what):
    near(e.x, 3075 / TW, f"{what}: client area left")
    near(e.y, 3225 / TW, f"{what}: client area top")


def check_fixed_size(x, win, what):
    """A window with a fixed frame: the window manager offers neither resizing nor maximising."""
    acts = x.allowed_actions(win)
    check(acts, f"{what}: the window manager reports no allowed actions")
    for a in ("RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT"):
        check(a not in acts, f"{what}: the window manager allows {a}")


@case("dialog_errors")
def dialog_errors(ctx):
    """"O   k" at once: in open mode the error window comes and the dialog stays; in save
    mode the dialog goes, then the error window, and no file is written."""
    app = ctx.start()
    w = main_window(app)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    focus(ctx.x, d)
    ctx.x.key("Return")
    e = app.wait_window(ERRRET)
    ctx.shot("open-error", e)
    check_errret_place(e, "open error window")
    check(any(v.name == FILES for v in app.windows()), "the dialog closed after a failed open")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    d = app.wait_window(FILES)
    ctx.x.click(d.x + 200 + 60, d.y + 220 + 10)    # "C a n c e l"
    app.wait_gone(FILES)
    check(ctx.x.window(w.id).name == MAIN, "the caption changed after a failed open")

    focus(ctx.x, w)
    ctx.x.key("ctrl+s")
    d = app.wait_window(FILES)
    focus(ctx.x, d)
    ctx.x.key("Return")
    e = app.wait_window(ERRRET)
    ctx.shot("save-error", e)
    check_errret_place(e, "save error window")
    check(not any(v.name == FILES for v in app.windows()), "the dialog stayed after a save")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    left = [f for f in os.listdir(ctx.dir) if f.endswith(".bmp")]
    check(not left, f"the failed save wrote {left}")
    quit_app(ctx, app)


def xdnd_drop(ctx, win, x, y, path):
    """Drop a file onto a window through a second X client speaking XDND."""
    r = ctx.x.tool(os.path.join(ctx.build, "e2e_xdnd_drop"), str(win.id), str(x), str(y), path,
                   timeout=20)
    return r.returncode, r.stderr.decode(errors="replace")


@case("drop_on_main")
def drop_on_main(ctx):
    """A file dropped onto the main window from another program opens as the dialog's open
    does: caption, fitting, picture."""
    app = ctx.start()
    w = main_window(app)
    img = pattern(240, 180, seed=40)
    path = ctx.picture("dropped face.bmp", img)
    rc, err = xdnd_drop(ctx, w, w.x + 150, w.y + 200, path)
    check(rc == 0, f"the drop did not complete (exit {rc}): {err}")
    w = app.wait_window(f"{path} / rupelo")
    ctx.shot("dropped", w)
    check_main_geometry(ctx.x, w, 240, 180, "main window after the drop")
    check_canvas(ctx.x, w, img, "dropped picture")
    quit_app(ctx, app)


@case("drop_name_not_utf8")
def drop_name_not_utf8(ctx):
    """A file whose name is not UTF-8 dropped onto the main window opens: the URI's bytes
    name exactly that file, and the caption shows the name with a replacement character."""
    app = ctx.start()
    w = main_window(app)
    img = pattern(200, 150, seed=75)
    path = os.fsencode(ctx.dir) + b"/" + LATIN_NAME
    img.write_bmp(path)
    rc, err = xdnd_drop(ctx, w, w.x + 150, w.y + 200, path)
    check(rc == 0, f"the drop did not complete (exit {rc}): {err}")
    w = app.wait_window(path.decode("utf-8", errors="replace") + " / rupelo")
    check_canvas(ctx.x, w, img, "dropped picture named by bytes")
    quit_app(ctx, app)


@case("dialog_drag")
def dialog_drag(ctx):
    """The dialog follows its title strip under the pointer (held 100 twips below the strip's
    top), and opens centred again the next time."""
    app = ctx.start()
    main_window(app)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    # The title strip: 240, 90, 4695 x 150 twips (16, 6, 313 x 10 pixels).
    x0, y0 = d.x + 100, d.y + 9
    dx, dy = 150, 90
    ctx.x.drag(x0, y0, x0 + dx, y0 + dy, steps=10)
    moved = app.settled(ctx.x.window(d.id))
    ctx.shot("dragged", moved)
    near(moved.x, d.x + dx, "dragged dialog: left edge")
    near(moved.y, (y0 + dy) - (90 + 100) / TW, "dragged dialog: top edge")
    ctx.x.click(moved.x + 200 + 60, moved.y + 220 + 10)    # "C a n c e l"
    app.wait_gone(FILES)
    ctx.x.key("ctrl+o")
    again = app.wait_window(FILES)
    centred(ctx.x, again, "file dialog opened again")
    ctx.x.click(again.x + 200 + 60, again.y + 220 + 10)
    app.wait_gone(FILES)
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: help and about.

@case("help_window")
@case("help_window_small_screen", screen=(480, 320))
def help_window(ctx):
    """Ctrl+H: the help window centred on the screen; Enter closes it."""
    app = ctx.start()
    w = main_window(app)
    ctx.x.key("ctrl+h")
    h = app.wait_window(HELP)
    ctx.shot("help", h)
    near(h.w, 7455 / TW, "help window: client width")
    near(h.h, 5070 / TW, "help window: client height")
    centred(ctx.x, h, "help window")
    check_fixed_size(ctx.x, h, "help window")
    focus(ctx.x, h)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    quit_app(ctx, app)


def about_rest(x):
    """Where each about window comes to rest: outer left in pixels, client top in pixels."""
    sw = x.width * TW
    out = {}
    for name, offset, cw, top in ((ABOUT[0], 10, 5790, 5025), (ABOUT[1], 510, 5805, 3570),
                                  (ABOUT[2], 1010, 5745, 1785)):
        # The window system keeps positions in whole pixels: each step starts from where the
        # window really is (none of these quotients ends in a half).
        left = round((sw + offset) / TW) * TW
        while left > (sw - cw) / 2:
            left = round((left - 2000) / TW) * TW
        out[name] = (left / TW, top / TW)
    return out


def about_windows(ctx, app, settle=True):
    wins = {}
    for name in ABOUT:
        wins[name] = app.wait_window(name, settle=False)
    if settle:
        # The slide-in is over when none of them has moved for a while.
        def still():
            a = [ctx.x.window(wins[n].id) for n in ABOUT]
            time.sleep(0.5)
            b = [ctx.x.window(wins[n].id) for n in ABOUT]
            return b if all(a) and [repr(v) for v in a] == [repr(v) for v in b] else None
        vals = wait_for(still, "the about windows to come to rest", timeout=20)
        wins = dict(zip(ABOUT, vals))
    return wins


@case("about_windows")
@case("about_windows_640", screen=(640, 480))
def about_windows_case(ctx):
    """Ctrl+A: the three about windows slide in and rest where the slide rule puts them; the
    credits button closes all three."""
    app = ctx.start()
    main_window(app)
    ctx.x.key("ctrl+a")
    wins = about_windows(ctx, app)
    ctx.shot("about")
    rest = about_rest(ctx.x)
    for name, v in wins.items():
        ctx.shot(f"about-{len(name) - 7}", v)
        left, top = rest[name]
        near(v.outer_x, left, f"{name!r}: left edge at rest")
        near(v.y, top, f"{name!r}: client area top")
        check_fixed_size(ctx.x, v, repr(name))
    focus(ctx.x, wins[ABOUT[2]])
    ctx.x.key("Return")
    for name in ABOUT:
        app.wait_gone(name, timeout=20)
    check([v.name for v in app.windows()] == [MAIN], f"windows left: {app.windows()}")
    quit_app(ctx, app)


def about_paths(x):
    """Each about window's slide as outer left edges in pixels, from its first step to its
    rest (the window system keeps positions in whole pixels, as in about_rest)."""
    sw = x.width * TW
    paths = {}
    for name, offset, cw in ((ABOUT[0], 10, 5790), (ABOUT[1], 510, 5805), (ABOUT[2], 1010, 5745)):
        left = round((sw + offset) / TW) * TW
        path = []
        while left > (sw - cw) / 2:
            left = round((left - 2000) / TW) * TW
            path.append(round(left / TW))
        paths[name] = path
    return paths


TREE_LINE = re.compile(r'^(\s*)(0x[0-9a-f]+) "([^"]*)":.*?\s(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)\s*$')


def framed_windows(x):
    """The windows the window manager has taken into a frame, by name: (outer left, client
    top, window id), from one look at the whole window tree, quick enough to see each step
    of a slide. The tree also holds a frame that is being set up and not yet mapped: see
    viewable_left()."""
    out = x.tool("xwininfo", "-root", "-tree").stdout.decode("utf-8", errors="replace")
    rows = [m for m in map(TREE_LINE.match, out.splitlines()) if m]
    if not rows:
        return {}
    top_level = min(len(m.group(1)) for m in rows)
    seen = {}
    for m in rows:
        if len(m.group(1)) > top_level:
            rel_x, abs_x, abs_y = int(m.group(6)), int(m.group(8)), int(m.group(9))
            seen[m.group(3)] = (abs_x - rel_x, abs_y, m.group(2))
    return seen


def viewable_left(x, wid):
    """The outer left edge of a framed window that is on the screen now, or None when it is
    not viewable (its frame not mapped yet, or gone)."""
    out = x.tool("xwininfo", "-id", wid).stdout.decode("utf-8", errors="replace")
    vals = dict(line.strip().split(":", 1) for line in out.splitlines() if ":" in line)
    if vals.get("Map State", "").strip() != "IsViewable":
        return None
    return int(vals["Absolute upper-left X"]) - int(vals["Relative upper-left X"])


@case("about_entrance")
def about_entrance(ctx):
    """No about window is seen before its own slide begins: each first appears on its path
    once the one before it has come to rest, never as a strip at the screen's edge; and the
    credits window is modal from the start, so the main window takes no keys meanwhile."""
    app = ctx.start()
    main_window(app)
    paths = about_paths(ctx.x)
    ctx.x.key("ctrl+a")
    # Were the main window still taking keys, this would bring up the help window.
    ctx.x.key("ctrl+h")
    first, looks = {}, 0
    deadline = time.monotonic() + 20
    while True:
        seen = framed_windows(ctx.x)
        looks += 1
        check(HELP not in seen, "the main window took Ctrl+H while the about sequence ran")
        about = {n: seen[n][0] for n in ABOUT if n in seen}
        for name in list(about):
            # Off its path in the tree: a frame being set up (not yet on the screen) shows
            # there at 0 for a moment. What counts is where it is once viewable.
            if not any(abs(about[name] - p) <= 1 for p in paths[name]):
                left = viewable_left(ctx.x, seen[name][2])
                if left is None:
                    del about[name]
                else:
                    about[name] = left
        for i, name in enumerate(ABOUT):
            if name not in about:
                continue
            left = about[name]
            check(any(abs(left - p) <= 1 for p in paths[name]),
                  f"{name!r} seen with its left edge at {left}, which is not on its slide "
                  f"{paths[name]} (all seen: {about})")
            first.setdefault(name, left)
            for before in ABOUT[:i]:
                check(before in about and abs(about[before] - paths[before][-1]) <= 1,
                      f"{name!r} is seen (left edge {left}) while {before!r} has not come "
                      f"to rest at {paths[before][-1]} (all seen: {about})")
        if len(about) == 3 and all(abs(about[n] - paths[n][-1]) <= 1 for n in ABOUT):
            break
        check(time.monotonic() < deadline, f"the about windows did not all come to rest: {about}")
    ctx.shot("about")
    print(f"note: {looks} looks; first seen at {first}; slides {paths}")
    wins = about_windows(ctx, app)
    focus(ctx.x, wins[ABOUT[2]])
    ctx.x.key("Return")
    for name in ABOUT:
        app.wait_gone(name, timeout=20)
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: the drive list's colours, Enter on focused buttons.

def check_drive_list(x, d, what, scale=1):
    """The closed drive list (8, 136, 177 x 18 in the dialog) is flat grey 128 with white
    marks, its drive and its arrow: no raised button, no gradient."""
    box = x.grab(d.x + 8 * scale, d.y + 136 * scale, 177 * scale, 18 * scale)
    grey, white, other = 0, 0, []
    for y in range(box.height):
        for xx in range(box.width):
            p = box.px(xx, y)
            if p == GREY:
                grey += 1
            elif p == (255, 255, 255):
                white += 1
            elif not (p[0] == p[1] == p[2] and p[0] > 128):   # the marks' soft edges
                other.append(p)
    total = box.width * box.height
    check(not other, f"{what}: the drive list has colours other than its grey and white: "
                     f"{sorted(set(other))[:6]}")
    check(white > 0, f"{what}: nothing white in the drive list")
    check(grey >= total * 0.9, f"{what}: only {grey} of the drive list's {total} pixels are "
                               f"its grey 128, 128, 128")
    edges = [box.px(xx, y) for xx in range(box.width) for y in (0, box.height - 1)]
    check(all(p == GREY for p in edges), f"{what}: the drive list's top and bottom rows are "
                                         f"not its grey: {sorted(set(edges))[:6]}")


@case("dialog_drive_list")
def dialog_drive_list(ctx):
    """The drive list has the lists' flat look: grey 128, 128, 128 with white text."""
    app = ctx.start()
    main_window(app)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    ctx.shot("dialog", d)
    check_drive_list(ctx.x, d, "file dialog")
    ctx.x.click(d.x + 200 + 60, d.y + 220 + 10)    # "C a n c e l"
    app.wait_gone(FILES)
    quit_app(ctx, app)


@case("enter_on_buttons", screen=(3100, 700))
def enter_on_buttons(ctx):
    """Enter presses the focused push button as Space does, and only the focused one:
    "復活!!" on the main window, "cancel" on the progress window, "C a n c e l" on the file
    dialog (its default button is "O   k")."""
    img = pattern(2950, 160, seed=80)
    path = ctx.picture("wide.bmp", img)
    app = ctx.start(path)
    w = main_window(app)
    # A rendering from column 0 (no progress window), short enough to wait for.
    rect = (0, 10, 120, 150)
    want = reference(ctx, path, rect, 0.75)
    drag_on_canvas(ctx, w, *rect)
    cx, cy = canvas_origin(ctx.x, w)

    def canvas_is(pic):
        return ctx.x.grab(cx, cy, 200, 160).rgb == pic.crop(0, 0, 200, 160).rgb
    wait_for(lambda: canvas_is(want), "the rendering to finish")
    # The drag left the focus on the canvas: Enter there presses nothing.
    ctx.x.key("Return")
    time.sleep(0.5)
    check(canvas_is(want), "Enter on the canvas undid the rendering")
    # Tab to the scroll bar and on to "復活!!": Enter presses it, and undo reloads the file.
    ctx.x.key("Tab")
    ctx.x.key("Tab")
    ctx.x.key("Return")
    wait_for(lambda: canvas_is(img), "Enter on the focused 復活!! to undo the rendering", timeout=30)
    ctx.shot("undone", w)

    # The progress window: the focus starts on its bar, where Enter does nothing; Tab takes
    # it to "cancel", and Enter there stops the rendering.
    focus(ctx.x, w)
    drag_on_canvas(ctx, w, 10, 10, 2940, 150)
    s = wait_for(lambda: find_stts(app), "the progress window", timeout=30)
    shown = time.monotonic()
    wait_for(lambda: ctx.x.active_window() == s.id, "the progress window to be focused", timeout=20)
    ctx.shot("stts-opened", s)
    # About 3 s of rendering: time to press Enter on the bar, see the window stay, Tab to
    # "cancel" and press Enter there, unless the machine was too slow to focus the window.
    if time.monotonic() - shown < 1.5:
        ctx.x.key("Return")
        time.sleep(0.3)
        check(find_stts(app) is not None, "Enter with the focus on the progress bar closed the "
                                          "progress window")
        ctx.x.key("Tab")
        ctx.shot("cancel-focused", s)
        ctx.x.key("Return")
        wait_for(lambda: find_stts(app) is None, "Enter on the focused cancel to close the "
                                                "progress window", timeout=20)
        w = ctx.x.window(w.id)
        focus(ctx.x, w)
        after = copy_canvas(ctx, app)
        check(after.column(2900) == img.column(2900), "the rendering went on after cancel by Enter")
    else:
        print("note: the progress window was focused too late to try Enter on it")
        wait_for(lambda: find_stts(app) is None, "the rendering to end", timeout=60)
        w = ctx.x.window(w.id)
        focus(ctx.x, w)

    # The file dialog: from the name box, four Tabs reach "C a n c e l"; Enter there closes
    # the dialog without opening anything (an open of "*.bmp" would report an error).
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    focus(ctx.x, d)
    ctx.x.key("Tab", "Tab", "Tab", "Tab")
    ctx.shot("dialog-cancel-focused", d)
    ctx.x.key("Return")
    app.wait_gone(FILES)
    time.sleep(0.3)
    names = [v.name for v in app.windows()]
    check(names == [MAIN], f"windows after Enter on C a n c e l: {names}")
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: a screen of twice the usual density.

HIDPI = 2


def doubled(img, s=HIDPI):
    """The picture with each pixel as an s × s block: how a sharp canvas shows it."""
    rows = []
    for y in range(img.height):
        row = b"".join(img.rgb[i:i + 3] * s for i in range(y * img.width * 3, (y + 1) * img.width * 3, 3))
        rows.extend([row] * s)
    return Image(img.width * s, img.height * s, b"".join(rows))


def halved(ctx, img, label):
    """The picture at half its size, each output pixel the mean of a 2 × 2 block."""
    src = os.path.join(ctx.dir, f"{label}-200.png")
    dst = os.path.join(ctx.dir, f"{label}-halved.png")
    img.write_png(src)
    subprocess.run(["convert", src, "-filter", "box", "-resize", "50%", dst], check=True)
    return Image.load(dst)


def unlike(a, b):
    """The share of pixels that differ clearly (by more than 96 in a channel)."""
    w, h = min(a.width, b.width), min(a.height, b.height)
    bad = 0
    for y in range(h):
        for x in range(w):
            p, q = a.px(x, y), b.px(x, y)
            if max(abs(p[0] - q[0]), abs(p[1] - q[1]), abs(p[2] - q[2])) > 96:
                bad += 1
    return bad / float(w * h)


def client_of(x, win):
    return x.grab(win.x, win.y, win.w, win.h)


def windows_at(ctx, app, s, shots):
    """The main window (started on face.bmp), the file dialog, the open error window and the
    help window, each checked for its size at scale s; their client areas go into shots."""
    w = main_window(app)
    shots["main"] = client_of(ctx.x, w)
    ctx.shot(f"{s}x-main", w)

    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    near(d.w, s * 328, f"file dialog at {s}x: width", tol=1)
    near(d.h, s * 253, f"file dialog at {s}x: height", tol=1)
    time.sleep(0.3)
    shots["dialog"] = client_of(ctx.x, d)
    ctx.shot(f"{s}x-dialog", d)
    check_drive_list(ctx.x, d, f"file dialog at {s}x", scale=s)
    # "O   k" with "*.bmp" in the name box: the open error.
    focus(ctx.x, d)
    ctx.x.key("Return")
    e = app.wait_window(ERRRET)
    near(e.w, s * 386, f"error window at {s}x: width", tol=1)
    near(e.h, s * 120, f"error window at {s}x: height", tol=1)
    near(e.x, s * 205, f"error window at {s}x: left", tol=s)
    near(e.y, s * 215, f"error window at {s}x: top", tol=s)
    time.sleep(0.3)
    shots["errret"] = client_of(ctx.x, e)
    ctx.shot(f"{s}x-errret", e)
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    d = app.wait_window(FILES)
    ctx.x.click(d.x + s * (200 + 60), d.y + s * (220 + 10))    # "C a n c e l"
    app.wait_gone(FILES)

    focus(ctx.x, w)
    ctx.x.key("ctrl+h")
    h = app.wait_window(HELP)
    near(h.w, s * 497, f"help window at {s}x: width", tol=1)
    near(h.h, s * 338, f"help window at {s}x: height", tol=1)
    time.sleep(0.3)
    shots["help"] = client_of(ctx.x, h)
    ctx.shot(f"{s}x-help", h)
    # The figures are pixel art: each of their pixels a sharp block too.
    for name, (fx, fy) in (("help_figure1.png", (376, 56)), ("help_figure2.png", (376, 212))):
        art = Image.load(os.path.join(ctx.source, "assets", "art", name))
        seen = ctx.x.grab(h.x + s * fx, h.y + s * fy, s * art.width, s * art.height)
        diff = seen.diff_count(doubled(art, s))
        check(diff == 0, f"help window at {s}x: {name} is not shown pixel for pixel "
                         f"({diff} device pixels differ)")
    ctx.x.click(h.x + s * 432, h.y + s * 26)                   # "閉じれ"
    app.wait_gone(HELP)
    return w


@case("hidpi_scale_factor", screen=(2048, 1536))
@case("hidpi_xft_dpi", screen=(2048, 1536))
def hidpi(ctx):
    """At 200 % (QT_SCALE_FACTOR=2, or the desktop's Xft.dpi: 192) every window is laid out
    as at 100 %, twice as large; the canvas shows each picture pixel as a sharp 2 × 2 block;
    a drag selects the picture pixels under the pointer, and the rendering and the saved
    file are the same pixels as at 100 %."""
    s = HIDPI
    src = os.path.join(ctx.source, "assets", "astronaut.bmp")
    shutil.copy(src, os.path.join(ctx.dir, "face.bmp"))
    original = Image.load(src)

    # The same windows at 100 %, to hold the 200 % ones against.
    plain = {}
    app = ctx.start("face.bmp")
    windows_at(ctx, app, 1, plain)
    quit_app(ctx, app)

    if ctx.name == "hidpi_xft_dpi":
        ctx.x.tool("xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                   "Xft.dpi:\t192\n", check=True)
        env = {}
    else:
        env = {"QT_SCALE_FACTOR": str(s)}
    dense = {}
    app = ctx.start("face.bmp", env=env)
    w = windows_at(ctx, app, s, dense)
    for name in plain:
        share = unlike(plain[name], halved(ctx, dense[name], name))
        print(f"note: {name}: {share:.2%} of the pixels differ clearly from the 100 % window")
        check(share < 0.05, f"{name} at {s}x, halved, differs clearly from the 100 % window in "
                            f"{share:.1%} of its pixels")

    # The main window: the fitting rule in logical pixels, the canvas inside it.
    w = app.settled(ctx.x.window(w.id))
    ew, eh = fitted_outer(original.width, original.height)
    l, r, t, b = w.frame
    near(w.w, s * ew - (l + r), f"main window at {s}x: client width", tol=2 * s)
    top = client_top(ctx.x, w)
    cx, cy = w.x + s * 8, top + s * 28
    check(cx + s * original.width <= w.x + w.w and cy + s * original.height <= w.y + w.h,
          f"the canvas is cut off by the main window {w}")
    seen = ctx.x.grab(cx, cy, s * original.width, s * original.height)
    diff = seen.diff_count(doubled(original))
    check(diff == 0, f"the canvas at {s}x does not show each picture pixel as a sharp "
                     f"{s} x {s} block ({diff} device pixels differ)")

    # 25 clicks on the scroll bar's left arrow: 75 % down to 50 %, as at 100 %.
    ctx.x.click(w.x + s * (32 + 7), top + s * (4 + 9), repeat=25)
    time.sleep(0.3)
    want = reference(ctx, src, FACE, 0.5)
    # Each corner at the last device pixel of its picture pixel (half a picture pixel in):
    # it is still that picture pixel that is under the pointer.
    left, top_, right, bottom = (v * s + (s - 1) for v in FACE)
    ctx.x.drag(cx + left, cy + top_, cx + right, cy + bottom)
    big = doubled(want)
    try:
        wait_for(lambda: ctx.x.grab(cx, cy, big.width, big.height).rgb == big.rgb,
                 "the rendering at 200 % to show the renderer's result", timeout=30, interval=0.3)
    except Fail:
        got = ctx.x.grab(cx, cy, big.width, big.height)
        bad = [(x, y) for y in range(big.height) for x in range(big.width)
               if got.px(x, y) != big.px(x, y)]
        box = (min(p[0] for p in bad) // s, min(p[1] for p in bad) // s,
               max(p[0] for p in bad) // s, max(p[1] for p in bad) // s) if bad else None
        raise Fail(f"the canvas at {s}x does not show the renderer's result for {FACE}: "
                   f"{len(bad)} device pixels differ, within picture pixels {box}") from None
    ctx.shot(f"{s}x-rendered", w)

    saved = save_by_name(ctx, app, w, "rendered.bmp", f"{s}x-save-dialog")
    got = Image.load(saved)
    diff = got.diff_count(want)
    check(diff == 0, f"the picture saved at {s}x differs from the renderer's result in {diff} pixels")

    # The about windows, each twice its size, at rest where the slide rule puts them on a
    # screen of half as many (logical) pixels.
    focus(ctx.x, ctx.x.window(w.id))
    ctx.x.key("ctrl+a")
    wins = about_windows(ctx, app)
    ctx.shot(f"{s}x-about")

    class Logical:
        width = ctx.x.width // s
    rest = about_rest(Logical)
    for name, (cw, ch) in zip(ABOUT, ((386, 118), (387, 96), (383, 118))):
        v = wins[name]
        ctx.shot(f"{s}x-about-{len(name) - 7}", v)
        near(v.w, s * cw, f"{name!r} at {s}x: client width", tol=1)
        near(v.h, s * ch, f"{name!r} at {s}x: client height", tol=1)
        near(v.outer_x, s * rest[name][0], f"{name!r} at {s}x: left edge at rest", tol=s + 1)
        near(v.y, s * rest[name][1], f"{name!r} at {s}x: client top", tol=s + 1)
    f4 = wins[ABOUT[2]]
    ctx.x.click(f4.x + s * (144 + 104), f4.y + s * (88 + 12))   # "o k ?"
    for name in ABOUT:
        app.wait_gone(name, timeout=20)

    # The progress window, over a rendering long enough to see it.
    wide = pattern(980, 60, seed=90)
    w = open_by_name(ctx, app, ctx.x.window(w.id), ctx.picture("wide.bmp", wide))
    w = app.settled(w)
    cx, cy = w.x + s * 8, client_top(ctx.x, w) + s * 28
    ctx.x.drag(cx + s * 10, cy + s * 5, cx + s * 975, cy + s * 55)

    def progress():
        return next((v for v in app.windows() if (v.w, v.h) == (s * 281, s * 99)), None)
    p = wait_for(progress, f"the progress window at {s}x", timeout=30)
    ctx.shot(f"{s}x-stts", p)
    near(p.x, s * 278, f"progress window at {s}x: left", tol=1)
    near(p.y, s * 252, f"progress window at {s}x: top", tol=1)
    ctx.x.click(p.x + s * (152 + 60), p.y + s * (59 + 9))      # "cancel"
    wait_for(lambda: progress() is None, f"cancel to close the progress window at {s}x", timeout=20)
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: desktop integration, from what `cmake --install` puts in place.

def install(ctx):
    prefix = os.path.join(ctx.dir, "inst")
    r = subprocess.run([ctx.cmake, "--install", ctx.build, "--prefix", prefix],
                       capture_output=True)
    check(r.returncode == 0, f"cmake --install failed:\n{r.stdout.decode()}{r.stderr.decode()}")
    return prefix


def desktop_entry(prefix):
    path = os.path.join(prefix, "share", "applications", "rupelo.desktop")
    check(os.path.exists(path), "no share/applications/rupelo.desktop installed")
    keys, group = {}, None
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if line.startswith("["):
            group = line
        elif "=" in line and group == "[Desktop Entry]":
            k, v = line.split("=", 1)
            keys[k.strip()] = v.strip()
    return path, keys


@case("desktop_entry", x=False)
def desktop_entry_case(ctx):
    """The installed launcher: valid, starts rupelo with the file, offers it for every format
    it reads."""
    prefix = install(ctx)
    path, keys = desktop_entry(prefix)
    check(keys.get("Type") == "Application", f"Type={keys.get('Type')}")
    check(keys.get("Exec") == "rupelo %f", f"Exec={keys.get('Exec')}")
    check(keys.get("Icon") == "rupelo", f"Icon={keys.get('Icon')}")
    mimes = set(filter(None, keys.get("MimeType", "").split(";")))
    for m in ("image/bmp", "image/png", "image/jpeg", "image/gif", "image/webp", "image/tiff",
              "image/heic", "image/avif"):
        check(m in mimes, f"MimeType lacks {m}: {sorted(mimes)}")
    check(shutil.which("desktop-file-validate"), "desktop-file-validate is not installed")
    r = subprocess.run(["desktop-file-validate", path], capture_output=True)
    check(r.returncode == 0, f"desktop-file-validate: {r.stdout.decode()}{r.stderr.decode()}")
    check(os.access(os.path.join(prefix, "bin", "rupelo"), os.X_OK), "bin/rupelo not installed")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


@case("desktop_icons", x=False)
def desktop_icons(ctx):
    """The icon in the hicolor theme at the usual sizes; the 32-pixel one is the artwork."""
    prefix = install(ctx)
    theme = os.path.join(prefix, "share", "icons", "hicolor")
    for s in ICON_SIZES:
        path = os.path.join(theme, f"{s}x{s}", "apps", "rupelo.png")
        check(os.path.exists(path), f"no {s}x{s} icon installed")
        check(png_size(path) == (s, s), f"the {s}x{s} icon is {png_size(path)}")
    # (a little fuzz: a 16-bit artwork file is written back with 8 bits a channel)
    r = subprocess.run(["compare", "-metric", "AE", "-fuzz", "0.5%", os.path.join(ctx.source, "assets", "art",
                        "rupelo.png"), os.path.join(theme, "32x32", "apps", "rupelo.png"),
                        "null:"], capture_output=True)
    check(r.returncode == 0, f"the installed 32x32 icon differs from the artwork "
                             f"({r.stderr.decode().strip()} pixels)")


def open_with(ctx, prefix, keys, pic):
    """The installed launcher's command line (keys of its desktop entry) run on pic, as a
    file manager's "Open with" does; gives the program and its main window."""
    # %f is one file name, handed over as one argument, spaces and all.
    argv = [pic if a == "%f" else a for a in keys["Exec"].split()]
    exe = shutil.which(argv[0], path=os.path.join(prefix, "bin"))
    check(exe, f"{argv[0]} is not on the installed PATH")
    app = Rupelo(ctx.x, exe, argv[1:], cwd=ctx.dir)
    return app, main_window(app)


@case("desktop_open_with")
def desktop_open_with(ctx):
    """"Open with" from a file manager: the launcher's command line with a picture whose name
    has a space starts the installed program on that picture."""
    prefix = install(ctx)
    _, keys = desktop_entry(prefix)
    img = pattern(160, 120, seed=21)
    pic = os.path.join(ctx.dir, "my face.png")
    img.write_png(pic)
    app, w = open_with(ctx, prefix, keys, pic)
    ctx.shot("main", w)
    check_canvas(ctx.x, w, img, "picture opened through the launcher")
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------
# Cases: a clipboard owner that never delivers; a big picture by incremental transfer;
# file names that are bytes, not text.

def clip_owner(ctx, mode):
    """e2e_clip_owner owning the clipboard, once it says so."""
    exe = os.path.join(ctx.build, "e2e_clip_owner")
    check(os.access(exe, os.X_OK), "e2e_clip_owner is not built")
    p = subprocess.Popen([exe, mode], env=ctx.x.env(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    ctx.x.procs.insert(0, p)
    check(p.stdout.readline().strip() == b"ready", f"the clipboard owner ({mode}) did not start")
    return p


# How long the window may stay frozen on a paste that never comes: the paste gives up after
# about a second; Qt's own clipboard waits five seconds for every single request.
PASTE_FREEZE_BOUND = 3.0


@case("paste_owner_never_answers")
def paste_owner_never_answers(ctx):
    """Paste while another program owns the clipboard and never delivers (silent, or naming
    a picture format it then never sends): the paste error comes within a second or so, the
    picture stays, and the program still answers."""
    img = pattern(200, 150, seed=70)
    app = ctx.start(ctx.picture("keep.bmp", img))
    w = main_window(app)
    for mode in ("silent", "formats"):
        owner = clip_owner(ctx, mode)
        focus(ctx.x, w)
        t0 = time.monotonic()
        ctx.x.key("ctrl+v")
        e = app.wait_window(ERRRET, timeout=20, settle=False)
        waited = time.monotonic() - t0
        check(waited <= PASTE_FREEZE_BOUND,
              f"{mode} owner: the paste error came after {waited:.1f} s (bound {PASTE_FREEZE_BOUND} s)")
        ctx.shot(f"paste-error-{mode}", e)
        focus(ctx.x, e)
        ctx.x.key("Return")
        app.wait_gone(ERRRET)
        w = ctx.x.window(w.id)
        check_canvas(ctx.x, w, img, f"canvas after the {mode} owner's paste")
        stop(owner)
    quit_app(ctx, app)


@case("paste_big_picture")
def paste_big_picture(ctx):
    """A picture bigger than one X request arrives in chunks (the INCR protocol): the paste
    reads all of it. A picture offered only as a BMP pastes too."""
    app = ctx.start()
    w = main_window(app)
    import random
    rnd = random.Random(71)
    big = Image(700, 560, bytes(rnd.getrandbits(8) for _ in range(700 * 560 * 3)))
    png = os.path.join(ctx.dir, "noise.png")
    big.write_png(png)
    check(os.path.getsize(png) > 1 << 20, "the picture is too small to need chunks")
    owner = ctx.x.clipboard_offer(png, "image/png")
    focus(ctx.x, w)
    ctx.x.key("ctrl+v")
    wait_for(lambda: canvas_shows(ctx.x, ctx.x.window(w.id), big)[0], "the pasted big picture",
             timeout=30, interval=0.3)
    stop(owner)
    # A program that offers only a BMP is read as well.
    small = pattern(150, 110, seed=74)
    owner = ctx.x.clipboard_offer(ctx.picture("offered.bmp", small), "image/bmp")
    focus(ctx.x, w)
    ctx.x.key("ctrl+v")
    wait_for(lambda: canvas_shows(ctx.x, ctx.x.window(w.id), small)[0], "the pasted BMP", timeout=30,
             interval=0.3)
    stop(owner)
    quit_app(ctx, app)


# A name that is not valid UTF-8 (Latin-1 "é"), and what a window shows of it.
LATIN_NAME = b"latin\xe9 face.bmp"


@case("startup_name_not_utf8")
def startup_name_not_utf8(ctx):
    """A picture named on the command line by bytes that are not UTF-8 opens: the name is
    the file's own bytes."""
    img = pattern(180, 130, seed=72)
    path = os.fsencode(ctx.dir) + b"/" + LATIN_NAME
    img.write_bmp(path)
    app = Rupelo(ctx.x, ctx.exe, [path], cwd=ctx.dir)
    w = main_window(app)
    check_canvas(ctx.x, w, img, "picture named by bytes on the command line")
    quit_app(ctx, app)


@case("startup_named_pipe")
def startup_named_pipe(ctx):
    """A named pipe on the command line (nothing ever writes to it): the start-up error
    window at once, not a program waiting for ever; Enter ends it."""
    fifo = os.path.join(ctx.dir, "pipe.bmp")
    os.mkfifo(fifo)
    app = ctx.start(fifo)
    e = app.wait_window(ERRRET)
    names = [v.name for v in app.windows()]
    check(names == [ERRRET], f"windows shown: {names}, expected only {ERRRET!r}")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_exit()


@case("desktop_open_with_name_not_utf8")
def desktop_open_with_name_not_utf8(ctx):
    """"Open with" on a picture whose name is not UTF-8: the launcher's %f hands the bytes
    over, and the installed program opens exactly that file."""
    prefix = install(ctx)
    _, keys = desktop_entry(prefix)
    img = pattern(160, 120, seed=73)
    pic = os.fsencode(ctx.dir) + b"/" + LATIN_NAME
    img.write_bmp(pic)
    app, w = open_with(ctx, prefix, keys, pic)
    check_canvas(ctx.x, w, img, "picture opened through the launcher by its bytes")
    quit_app(ctx, app)


# ---------------------------------------------------------------------------------------

# Cases of a topic of their own live beside this file as cases_TOPIC.py. Each is run in this
# module's namespace, so it uses @case and the helpers above as the cases here do.
for _f in sorted(glob.glob(os.path.join(os.path.dirname(os.path.abspath(__file__)), "cases_*.py"))):
    with open(_f, encoding="utf-8") as _fh:
        exec(compile(_fh.read(), _f, "exec"), globals())


def run_case(args, name):
    case = CASES[name]
    ctx = Ctx(args, name)
    # A failure shot from an earlier run would mislead whoever looks at the shots.
    stale = os.path.join(ctx.shots, f"{name}-FAILED.png")
    if os.path.exists(stale):
        os.remove(stale)
    try:
        if case["x"]:
            w, h = case["screen"]
            with XSession(ctx.dir, w, h) as x:
                ctx.x = x
                check(os.access(ctx.exe, os.X_OK), f"{ctx.exe} is not built")
                try:
                    case["fn"](ctx)
                except Exception:
                    # What the screen showed when the case failed, for a person to look at.
                    try:
                        ctx.failure_shot = ctx.shot("FAILED")
                    except Exception:
                        pass
                    raise
        else:
            case["fn"](ctx)
    except Skip as e:
        print(f"SKIPPED {name}: {e}")
        shutil.rmtree(ctx.dir, ignore_errors=True)
        return SKIP_CODE
    except Fail as e:
        print(f"FAILED {name}: {e}")
        if ctx.failure_shot:
            print(f"(the screen at the failure: {ctx.failure_shot})")
        print(f"(work files and logs in {ctx.dir})")
        return 1
    except Exception:
        traceback.print_exc()
        print(f"(work files and logs in {ctx.dir})")
        return 1
    print(f"passed {name}; screenshots in {ctx.shots}")
    shutil.rmtree(ctx.dir, ignore_errors=True)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--source", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("cases", nargs="*")
    args = ap.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    rc = 0
    for name in args.cases or list(CASES):
        r = run_case(args, name)
        if r == 1 or (r == SKIP_CODE and rc == 0 and len(args.cases) == 1):
            rc = r
    return rc


if __name__ == "__main__":
    sys.exit(main())
