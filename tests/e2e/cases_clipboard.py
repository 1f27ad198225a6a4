# Cases: paste from owners that flood, offer several formats or one huge property; the
# program's own clipboard; a dropped file that is no picture.
# Run inside suite.py's namespace (see the end of suite.py): @case and its helpers are here.
import struct as _struct
import zlib as _zlib


def serve_clipboard(ctx, *args):
    """e2e_clip_owner serving the clipboard: serve [--flood N] TYPE FILE ...; once it owns it."""
    return clip_owner_args(ctx, ["serve", *args])


def clip_owner_args(ctx, args):
    exe = os.path.join(ctx.build, "e2e_clip_owner")
    check(os.access(exe, os.X_OK), "e2e_clip_owner is not built")
    p = subprocess.Popen([exe, *args], env=ctx.x.env(), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    ctx.x.procs.insert(0, p)
    check(p.stdout.readline().strip() == b"ready", f"the clipboard owner ({args}) did not start")
    return p


def paste_within_bound(ctx, app, w, what, img=None):
    """Ctrl+V; within PASTE_FREEZE_BOUND the canvas shows img, or (img None) the error window
    comes, which is then closed. Gives the seconds it took."""
    focus(ctx.x, w)
    t0 = time.monotonic()
    ctx.x.key("ctrl+v")
    if img is None:
        e = app.wait_window(ERRRET, timeout=20, settle=False)
        waited = time.monotonic() - t0
        ctx.shot(f"paste-error-{what}", e)
        focus(ctx.x, e)
        ctx.x.key("Return")
        app.wait_gone(ERRRET)
    else:
        wait_for(lambda: canvas_shows(ctx.x, ctx.x.window(w.id), img)[0], f"{what}: the pasted picture",
                 timeout=20, interval=0.1)
        waited = time.monotonic() - t0
        ctx.shot(f"pasted-{what}", ctx.x.window(w.id))
    print(f"{what}: {waited:.2f} s")
    check(waited <= PASTE_FREEZE_BOUND,
          f"{what}: the paste took {waited:.1f} s (bound {PASTE_FREEZE_BOUND} s)")
    return waited


@case("paste_targets_flood")
def paste_targets_flood(ctx):
    """An owner whose list of formats runs to a million entries: the paste still takes the
    picture it offers first within the paste's deadline, and a list with no picture in it
    gives the paste error just as soon; the window keeps answering."""
    keep = pattern(200, 150, seed=80)
    app = ctx.start(ctx.picture("keep.bmp", keep))
    w = main_window(app)
    offered = pattern(160, 120, seed=81)
    png = os.path.join(ctx.dir, "offered.png")
    offered.write_png(png)
    owner = serve_clipboard(ctx, "--flood", "1000000", "image/png", png)
    paste_within_bound(ctx, app, w, "flood with a picture", offered)
    stop(owner)
    w = app.settled(ctx.x.window(w.id))
    owner = serve_clipboard(ctx, "--flood", "1000000")
    paste_within_bound(ctx, app, w, "flood without a picture")
    check_canvas(ctx.x, ctx.x.window(w.id), offered, "canvas after the flood without a picture")
    stop(owner)
    quit_app(ctx, app)


def png_with_chunk(img, path, kind, data):
    """img as a PNG with one more ancillary chunk before its pixels (metadata, as a camera's
    can be large), which every reader passes over."""
    raw = b"".join(b"\0" + img.rgb[y * img.width * 3:(y + 1) * img.width * 3] for y in range(img.height))

    def chunk(k, d):
        return _struct.pack(">I", len(d)) + k + d + _struct.pack(">I", _zlib.crc32(k + d) & 0xFFFFFFFF)
    ihdr = _struct.pack(">IIBBBBB", img.width, img.height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(kind, data)
                + chunk(b"IDAT", _zlib.compress(raw)) + chunk(b"IEND", b""))


@case("paste_formats_and_sizes")
def paste_formats_and_sizes(ctx):
    """An owner offering the picture as BMP, GIF and PNG (each a different picture, PNG
    listed last) is pasted from its PNG; a picture sent as one property of more than 4 MiB
    (read in several requests, its pixels beyond the first 4 MiB) pastes whole."""
    app = ctx.start()
    w = main_window(app)
    as_bmp, as_gif, as_png = (pattern(150, 110, seed=s) for s in (82, 83, 84))
    bmp = ctx.picture("offered.bmp", as_bmp)
    gif = os.path.join(ctx.dir, "offered.gif")
    subprocess.run(["convert", ctx.picture("for-gif.bmp", as_gif), gif], check=True)
    png = os.path.join(ctx.dir, "offered.png")
    as_png.write_png(png)
    owner = serve_clipboard(ctx, "image/bmp", bmp, "image/gif", gif, "image/png", png)
    paste_within_bound(ctx, app, w, "bmp, gif and png offered", as_png)
    stop(owner)

    big = pattern(180, 130, seed=85)
    path = os.path.join(ctx.dir, "big.png")
    png_with_chunk(big, path, b"ruTa", os.urandom(5 << 20))
    check(os.path.getsize(path) > 4 << 20, "the picture is too small to need several requests")
    owner = serve_clipboard(ctx, "image/png", path)
    w = app.settled(ctx.x.window(w.id))
    paste_within_bound(ctx, app, w, "one property over 4 MiB", big)
    stop(owner)
    quit_app(ctx, app)


@case("paste_own_copy")
def paste_own_copy(ctx):
    """What the program copied itself pastes back at once, after another picture has been
    opened meanwhile: no error window, no wait on itself."""
    first = pattern(200, 150, seed=86)
    app = ctx.start(ctx.picture("first.bmp", first))
    w = main_window(app)
    copied = copy_canvas(ctx, app)
    check(copied.rgb == first.rgb, "the copy is not the picture shown")
    second = pattern(240, 170, seed=87)
    path = ctx.picture("second.bmp", second)
    rc, err = xdnd_drop(ctx, w, w.x + 150, w.y + 200, path)
    check(rc == 0, f"the drop did not complete (exit {rc}): {err}")
    w = app.wait_window(f"{path} / rupelo")
    check_canvas(ctx.x, w, second, "dropped picture")
    paste_within_bound(ctx, app, w, "own copy", first)
    check(not any(v.name == ERRRET for v in app.windows()), "an error window came with the own paste")
    quit_app(ctx, app)


@case("drop_error_after_finish")
def drop_error_after_finish(ctx):
    """A dropped file that is no picture: the drop is finished (the dragging program gets
    XdndFinished) while the error window is still up, then the error window is shown; the
    picture and the caption stay."""
    img = pattern(200, 150, seed=88)
    app = ctx.start(ctx.picture("keep.bmp", img))
    w = main_window(app)
    caption = w.name
    notes = os.path.join(ctx.dir, "notes.bmp")
    with open(notes, "w") as f:
        f.write("not a picture\n")
    rc, err = xdnd_drop(ctx, w, w.x + 150, w.y + 200, notes)
    check(rc == 0, f"the drop was not finished before the error was reported (exit {rc}): {err}")
    # Nothing has closed it: the error window comes (or is up already) after the finish.
    e = app.wait_window(ERRRET)
    ctx.shot("drop-error", e)
    check_errret_place(e, "drop error window")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    w = ctx.x.window(w.id)
    check(w.name == caption, f"the caption changed to {w.name!r} after a failed drop")
    check_canvas(ctx.x, w, img, "canvas after the failed drop")
    quit_app(ctx, app)
