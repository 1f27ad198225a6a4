# Photos as people have them, tried in real windows: what a first trial of the fitted and
# zoomed view found. Run by suite.py in its own namespace: case, ctx and the helpers come
# from there.
import struct as _struct

TRIAL_SCREEN = (1024, 768)


def solid_bmp(path, width, height, colour):
    """A 24-bit BMP of one colour, written a row at a time."""
    stride = (width * 3 + 3) & ~3
    row = bytes((colour[2], colour[1], colour[0])) * width + b"\0" * (stride - width * 3)
    header = _struct.pack("<2sIHHI", b"BM", 54 + stride * height, 0, 0, 54)
    info = _struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, stride * height, 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + row * height)
    return path


def canvas_extent(x, w):
    """The canvas's width and height on the screen: up to the grey margin right of it and
    below it."""
    cx, cy = canvas_origin(x, w)
    row = x.grab(cx, cy + 5, w.x + w.w - cx, 1)
    width = next(i for i in range(row.width) if row.px(i, 0) == GREY)
    col = x.grab(cx + 5, cy, 1, w.y + w.h - cy)
    height = next(i for i in range(col.height) if col.px(0, i) == GREY)
    return width, height


@case("trial_fitted_view_has_no_blank_edge", screen=TRIAL_SCREEN)
def trial_fitted_view_has_no_blank_edge(ctx):
    """Pictures bigger than the screen whose fitted view's size was rounded: the canvas
    shows the picture to its last column and row, with no white line of nothing beside or
    below it (a one-colour picture scaled down is that colour everywhere)."""
    colour = (40, 90, 160)
    # Rounding that once lost the view's last column, and one that lost its last row.
    for pw, ph in [(1016, 686), (1000, 1065)]:
        path = solid_bmp(os.path.join(ctx.dir, f"solid-{pw}x{ph}.bmp"), pw, ph, colour)
        app = ctx.start(path)
        w = main_window(app)
        ctx.shot(f"{pw}x{ph}", w)
        check(w.outer_y + w.outer_h <= TRIAL_SCREEN[1] and w.outer_x + w.outer_w <= TRIAL_SCREEN[0],
              f"{pw}x{ph}: the window {w} is not on the screen")
        vw, vh = canvas_extent(ctx.x, w)
        check(vw < pw and vh < ph, f"{pw}x{ph}: the canvas is {vw}x{vh}, not scaled down")
        cx, cy = canvas_origin(ctx.x, w)
        seen = ctx.x.grab(cx, cy, vw, vh)
        wrong = [] if seen.rgb == bytes(colour) * (vw * vh) else \
            [(x, y) for y in range(vh) for x in range(vw) if seen.px(x, y) != colour]
        check(not wrong, f"{pw}x{ph}: {len(wrong)} of the {vw}x{vh} canvas pixels are not the "
                         f"picture's colour, e.g. {wrong[:3]} showing {[seen.px(*p) for p in wrong[:3]]}")
        quit_app(ctx, app)


@case("trial_scroll_bar_corner", screen=TRIAL_SCREEN)
def trial_scroll_bar_corner(ctx):
    """Zoomed in on a picture bigger than the screen, both scroll bars show: the square
    where they meet shows nothing of the picture, before and after a scroll."""
    colour = (200, 30, 30)
    path = solid_bmp(os.path.join(ctx.dir, "red.bmp"), 3000, 2000, colour)
    app = ctx.start(path)
    w = main_window(app)
    vw, vh = canvas_extent(ctx.x, w)
    cx, cy = canvas_origin(ctx.x, w)
    ctx.x.key("ctrl+0")
    # At 100 % the scroll bars come: the canvas's bottom-right corner is no longer red.
    bar = lambda: ctx.x.grab(cx + vw // 2, cy + vh - 3, 1, 1).px(0, 0) != colour
    wait_for(bar, "the scroll bars at 100 %", timeout=10, interval=0.2)
    for step in ("100", "scrolled"):
        time.sleep(0.3)
        ctx.shot(step, w)
        corner = ctx.x.grab(cx + vw - 6, cy + vh - 6, 6, 6)
        shown = {corner.px(x, y) for x in range(6) for y in range(6)}
        check(colour not in shown, f"{step}: the square between the scroll bars shows the picture {shown}")
        ctx.x.move(cx + vw // 2, cy + vh // 2)
        ctx.x.xdotool("click", 5)
    quit_app(ctx, app)
