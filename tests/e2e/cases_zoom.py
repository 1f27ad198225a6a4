# Pictures bigger than the screen: the window fitted to the screen, the whole picture shown
# scaled down, drags on the scaled view in picture pixels, zoom by keys and by the wheel.
# Run by suite.py in its own namespace: case, ctx and the helpers come from there.
import os
import random
import subprocess
import time

BLOCK = 8            # the picture is made of uniform blocks of this many pixels a side
SCREEN = (1024, 768)


def view_bound(screen):
    """The largest canvas whose window, by the fitting rule, fits the screen (no panels)."""
    return int((screen[0] * 15.0 - 320) / 15.1), int((screen[1] * 15.0 - 1250) / 15.1)


def blocks_picture(bw, bh, seed):
    """bw × bh blocks of BLOCK pixels, each of one random colour: every view pixel of a
    scaled view over whole blocks is exactly a block's colour."""
    rnd = random.Random(seed)
    colours = [[bytes(rnd.getrandbits(8) for _ in range(3)) for _ in range(bw)] for _ in range(bh)]
    rows = []
    for row in colours:
        line = b"".join(c * BLOCK for c in row)
        rows.extend([line] * BLOCK)
    return Image(bw * BLOCK, bh * BLOCK, b"".join(rows)), colours


def write_bmp_fast(img, path):
    """A 24-bit bottom-up BMP, row by row (the harness's writer goes pixel by pixel)."""
    import struct
    stride = (img.width * 3 + 3) & ~3
    pad = b"\0" * (stride - img.width * 3)
    rows = []
    for y in range(img.height - 1, -1, -1):
        rgb = img.rgb[y * img.width * 3:(y + 1) * img.width * 3]
        bgr = bytearray(len(rgb))
        bgr[0::3], bgr[1::3], bgr[2::3] = rgb[2::3], rgb[1::3], rgb[0::3]
        rows.append(bytes(bgr) + pad)
    pixels = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, img.width, img.height, 1, 24, 0, len(pixels), 3780, 3780, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + pixels)
    return path


def differing(a, b):
    """How many pixels differ; None when the sizes do."""
    if (a.width, a.height) != (b.width, b.height):
        return None
    return 0 if a.rgb == b.rgb else a.diff_count(b)


def scaled_view(colours, factor):
    """What a view of the blocks picture scaled down `factor` times shows (factor divides
    BLOCK): each block becomes BLOCK / factor view pixels a side."""
    k = BLOCK // factor
    rows = []
    for row in colours:
        line = b"".join(c * k for c in row)
        rows.extend([line] * k)
    return Image(len(colours[0]) * k, len(colours) * k, b"".join(rows))


class Axis:
    """One axis of the view as the program maps it: n picture pixels on c view pixels."""

    def __init__(self, n, c):
        self.n, self.c = n, c

    def first(self, v):
        return -((-v * self.n) // self.c) if self.c < self.n else (v * self.n) // self.c

    def end(self, v):
        return -((-(v + 1) * self.n) // self.c) if self.c < self.n else self.first(v) + 1

    def pick(self, v):
        """The picture pixel a pointer on view pixel v selects: the middle of those it shows."""
        return (self.first(v) + self.end(v) - 1) // 2

    def cell(self, x):
        return (x * self.c) // self.n if self.c < self.n else -((-x * self.c) // self.n)


def rupelo_render(ctx, path, rect, degree=75):
    out = os.path.join(ctx.dir, f"render-{time.monotonic_ns()}.png")
    r = subprocess.run([os.path.join(ctx.build, "rupelo-render"), "--rect", ",".join(map(str, rect)),
                        "--degree", str(degree), "-o", out, path], capture_output=True)
    check(r.returncode == 0, f"rupelo-render failed: {r.stderr.decode(errors='replace')}")
    return Image.load(out)


def big_window(ctx, factor=4):
    """rupelo started on a blocks picture `factor` times the biggest view the screen allows,
    its window checked to lie on the screen with the whole picture in its canvas."""
    bw, bh = view_bound(SCREEN)
    bw, bh = bw - bw % (BLOCK // factor), bh - bh % (BLOCK // factor)
    img, colours = blocks_picture(bw * factor // BLOCK, bh * factor // BLOCK, seed=120)
    path = write_bmp_fast(img, os.path.join(ctx.dir, "big.bmp"))
    app = ctx.start(path)
    w = main_window(app)
    ctx.shot("fitted", w)
    check(w.outer_x >= 0 and w.outer_y >= 0 and w.outer_x + w.outer_w <= SCREEN[0]
          and w.outer_y + w.outer_h <= SCREEN[1],
          f"the window {w} is not on the {SCREEN[0]}x{SCREEN[1]} screen")
    want = scaled_view(colours, factor)
    return app, w, img, path, want


def canvas_grab(ctx, w, width, height):
    cx, cy = canvas_origin(ctx.x, w)
    return ctx.x.grab(cx, cy, width, height)


@case("zoom_big_picture_fitted", screen=SCREEN)
def zoom_big_picture_fitted(ctx):
    """A picture four times bigger than the screen: the window on the screen, the whole
    picture in the canvas scaled to a quarter, each view pixel the mean of its 4 × 4
    picture pixels; copy still gives the whole picture at full size."""
    app, w, img, path, want = big_window(ctx)
    seen = canvas_grab(ctx, w, want.width, want.height)
    diff = differing(seen, want)
    check(diff == 0, f"the canvas does not show the whole picture scaled down ({diff} pixels differ)")
    # Nothing of the picture beyond: the window's grey to the right of and below the canvas.
    cx, cy = canvas_origin(ctx.x, w)
    check(ctx.x.grab(cx + want.width + 2, cy + 10, 1, 1).px(0, 0) == GREY, "the canvas is wider than the view")
    got = copy_canvas(ctx, app)
    check((got.width, got.height) == (img.width, img.height) and got.rgb == img.rgb,
          "copy does not give the picture at full size")
    quit_app(ctx, app)


@case("zoom_drag_on_scaled_view", screen=SCREEN)
def zoom_drag_on_scaled_view(ctx):
    """A drag on the scaled view selects the picture pixels under it, the rubber band shows
    while dragging, and the rendered picture equals rupelo-render --rect of that rectangle."""
    app, w, img, path, want = big_window(ctx)
    cx, cy = canvas_origin(ctx.x, w)
    ax, ay = Axis(img.width, want.width), Axis(img.height, want.height)
    v0, v1 = (300, 150), (500, 330)
    rect = (ax.pick(v0[0]), ay.pick(v0[1]), ax.pick(v1[0]), ay.pick(v1[1]))
    ctx.x.move(cx + v0[0], cy + v0[1])
    time.sleep(0.05)
    ctx.x.xdotool("mousedown", 1)
    for i in range(1, 9):
        ctx.x.move(cx + v0[0] + (v1[0] - v0[0]) * i // 8, cy + v0[1] + (v1[1] - v0[1]) * i // 8)
        time.sleep(0.03)
    time.sleep(0.3)
    # The band: one view pixel wide on the view pixels that show the rectangle's edges,
    # each inverted; the rest of the view as it was.
    band = canvas_grab(ctx, w, want.width, want.height)
    ctx.shot("band", w)
    l, t, r, b = ax.cell(rect[0]), ay.cell(rect[1]), ax.cell(rect[2]), ay.cell(rect[3])
    outline = {(x, y) for x in range(l, r + 1) for y in (t, b)} | {(x, y) for y in range(t, b + 1) for x in (l, r)}
    wrong = [(x, y) for (x, y) in outline
             if band.px(x, y) != tuple(255 - c for c in want.px(x, y))]
    check(not wrong, f"the rubber band is not shown inverted at {len(wrong)} of {len(outline)} view pixels, "
                     f"e.g. {wrong[:3]}")
    others = band.diff_count(want) - len(outline)
    check(others == 0, f"{others} view pixels off the band differ during the drag")
    ctx.x.xdotool("mouseup", 1)
    # About 0.8 s at a column a millisecond: the progress window comes, and goes at the end.
    try:
        wait_for(lambda: find_stts(app), "the progress window", timeout=5)
    except Fail:
        pass  # already gone again on a fast run; the pixels below say whether it rendered
    wait_for(lambda: find_stts(app) is None, "the rendering to end", timeout=60)
    focus(ctx.x, ctx.x.window(w.id))
    ctx.shot("rendered", w)
    got = copy_canvas(ctx, app)
    ref = rupelo_render(ctx, path, rect)
    diff = differing(got, ref)
    check(diff == 0, f"the rendered picture differs from rupelo-render --rect {rect} in {diff} pixels")
    check(got.rgb != img.rgb, "nothing was rendered")
    quit_app(ctx, app)


@case("zoom_keys_and_wheel", screen=SCREEN)
def zoom_keys_and_wheel(ctx):
    """Ctrl+0 shows the picture at 100 % around the view's centre, Ctrl+minus steps back
    down to the whole picture, Ctrl+plus and Ctrl+wheel zoom in, Ctrl+wheel down out again."""
    app, w, img, path, want = big_window(ctx)
    cx, cy = canvas_origin(ctx.x, w)
    grab = lambda: canvas_grab(ctx, w, want.width, want.height)

    ctx.x.key("ctrl+0")
    # At 100 % the centre of the view stays the picture's centre.
    ox, oy = img.width // 2 - want.width // 2, img.height // 2 - want.height // 2
    part = img.crop(ox, oy, 400, 300)
    wait_for(lambda: ctx.x.grab(cx, cy, 400, 300).rgb == part.rgb, "the picture at 100 % around its centre",
             timeout=10, interval=0.2)
    ctx.shot("100", w)
    for _ in range(4):            # 2/3, 1/2, 1/3, then the whole picture (a quarter)
        ctx.x.key("ctrl+minus")
        time.sleep(0.2)
    wait_for(lambda: grab().rgb == want.rgb, "the whole picture again after Ctrl+minus", timeout=10,
             interval=0.2)
    ctx.x.key("ctrl+plus")
    wait_for(lambda: grab().rgb != want.rgb, "Ctrl+plus to zoom in", timeout=10, interval=0.2)
    ctx.shot("plus", w)
    ctx.x.key("ctrl+minus")
    wait_for(lambda: grab().rgb == want.rgb, "Ctrl+minus to the whole picture", timeout=10, interval=0.2)

    ctx.x.move(cx + 200, cy + 200)
    ctx.x.xdotool("keydown", "ctrl")
    ctx.x.xdotool("click", 4)
    ctx.x.xdotool("keyup", "ctrl")
    wait_for(lambda: grab().rgb != want.rgb, "Ctrl+wheel up to zoom in", timeout=10, interval=0.2)
    ctx.shot("wheel", w)
    # The picture point under the pointer stays under it: the block there keeps its colour.
    check(ctx.x.grab(cx + 200, cy + 200, 1, 1).px(0, 0) == want.px(200, 200),
          "Ctrl+wheel did not zoom around the pointer")
    ctx.x.xdotool("keydown", "ctrl")
    ctx.x.xdotool("click", 5)
    ctx.x.xdotool("keyup", "ctrl")
    wait_for(lambda: grab().rgb == want.rgb, "Ctrl+wheel down to the whole picture", timeout=10, interval=0.2)
    quit_app(ctx, app)
