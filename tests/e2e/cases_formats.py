# Real-window cases of the picture formats: "save as" writes the format the name asks for,
# and a photo stored on its side opens upright. Exec'd by suite.py in its own namespace.

SIGNATURES = [(b"\x89PNG\r\n\x1a\n", "png"), (b"\xff\xd8\xff", "jpeg"), (b"BM", "bmp"),
              (b"II*\x00", "tiff"), (b"MM\x00*", "tiff")]


def signature_of(path):
    with open(path, "rb") as f:
        head = f.read(16)
    if head.startswith(b"RIFF") and head[8:12] == b"WEBP":
        return "webp"
    if head[4:8] == b"ftyp":
        return head[8:12].decode(errors="replace")
    for magic, kind in SIGNATURES:
        if head.startswith(magic):
            return kind
    return "?"


def mean_difference(a, b):
    check(a.width == b.width and a.height == b.height,
          f"sizes differ: {a.width}x{a.height} against {b.width}x{b.height}")
    return sum(abs(p - q) for p, q in zip(a.rgb, b.rgb)) / len(a.rgb)


@case("formats_save_as")
def formats_save_as(ctx):
    """"save as" under .png, .jpg, .webp, .tif, .tiff, .heic and .avif writes those formats
    (read back by ImageMagick, not by the program: exactly the picture for the lossless ones,
    close to it for the lossy ones); an unknown suffix writes BMP under exactly that name;
    .gif, which is not written, is refused with the save's error window, its reason on
    standard error, and no file."""
    src = os.path.join(ctx.source, "assets", "astronaut.bmp")
    shutil.copy(src, os.path.join(ctx.dir, "face.bmp"))
    original = Image.load(src)
    app = ctx.start("face.bmp")
    w = main_window(app)
    for name, kind, lossless in [("r.png", "png", True), ("r.jpg", "jpeg", False),
                                 ("r.webp", "webp", False), ("r.tif", "tiff", True),
                                 ("R.TIFF", "tiff", True), ("r.heic", "heic", False),
                                 ("r.avif", "avif", False), ("r.picture", "bmp", True)]:
        saved = save_by_name(ctx, app, w, name, f"save-{name}")
        # The file is renamed into place whole: once it is there, it is complete.
        got_kind = signature_of(saved)
        check(got_kind == kind, f"saved as {name}: the bytes are {got_kind}, not {kind}")
        got = Image.load(saved)
        if lossless:
            diff = got.diff_count(original)
            check(diff == 0, f"{name}: {diff} pixels differ from the picture")
        else:
            mean = mean_difference(got, original)
            check(mean < 4, f"{name}: off by {mean:.2f} on average")
        w = ctx.x.window(w.id)
    check(not [n for n in os.listdir(ctx.dir) if n.endswith(".tmp")], "a temporary file was left")
    focus(ctx.x, w)
    ctx.x.key("ctrl+s")
    d = app.wait_window(FILES)
    enter_name(ctx, app, d, "r.gif")
    e = app.wait_window(ERRRET)
    ctx.shot("save-gif-refused", e)
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    check(not os.path.exists(os.path.join(ctx.dir, "r.gif")), "r.gif was written")
    check("r.gif: GIF is not written by this program" in app.log(),
          f"standard error does not say why r.gif was refused: {app.log()[-300:]}")
    quit_app(ctx, app)


def exif_orientation(jpeg, value):
    """The JPEG with an Exif block of one orientation tag right after its start marker."""
    tiff = b"MM\x00*\x00\x00\x00\x08" + b"\x00\x01" + b"\x01\x12\x00\x03\x00\x00\x00\x01" \
        + bytes([0, value, 0, 0]) + b"\x00\x00\x00\x00"
    app1 = b"Exif\x00\x00" + tiff
    return jpeg[:2] + b"\xff\xe1" + (len(app1) + 2).to_bytes(2, "big") + app1 + jpeg[2:]


@case("formats_exif_upright")
def formats_exif_upright(ctx):
    """A photo stored on its side (turned a quarter to the left, orientation 6: "turn right
    to view") opened from the command line: the window is fitted to the upright picture and
    the canvas shows it upright."""
    src = os.path.join(ctx.source, "assets", "astronaut.bmp")
    sideways = os.path.join(ctx.dir, "sideways-plain.jpg")
    r = subprocess.run(["convert", src, "-rotate", "-90", "-quality", "95", sideways],
                       capture_output=True)
    check(r.returncode == 0, f"convert failed: {r.stderr.decode(errors='replace')}")
    with open(sideways, "rb") as f:
        data = f.read()
    photo = os.path.join(ctx.dir, "photo.jpg")
    with open(photo, "wb") as f:
        f.write(exif_orientation(data, 6))
    # The upright picture as ImageMagick decodes the stored one and turns it.
    upright = os.path.join(ctx.dir, "upright.png")
    r = subprocess.run(["convert", sideways, "-rotate", "90", upright], capture_output=True)
    check(r.returncode == 0, f"convert failed: {r.stderr.decode(errors='replace')}")
    want = Image.load(upright)
    check((want.width, want.height) == (300, 330), f"upright is {want.width}x{want.height}")

    app = ctx.start("photo.jpg")
    w = main_window(app)
    ctx.shot("upright", w)
    check_main_geometry(ctx.x, w, 300, 330, "EXIF-rotated photo")
    cx, cy = canvas_origin(ctx.x, w)
    seen = ctx.x.grab(cx, cy, want.width, want.height)
    mean = mean_difference(seen, want)
    check(mean < 3, f"the canvas is not the upright photo (off by {mean:.2f} on average)")
    quit_app(ctx, app)


# What the window may take to answer while a save is written.
SAVE_ANSWER_BOUND_MS = 100


@case("formats_save_answers")
def formats_save_answers(ctx):
    """A 48 MP photo saved as PNG: it is encoded off the window's thread, so the program
    answers the window manager's ping within 100 ms all the while (it froze for seconds
    before); the file appears only when it is whole."""
    width, height = 8000, 6000
    row = width * 3
    big = os.path.join(ctx.dir, "big.bmp")
    with open(big, "wb") as f:
        f.write(b"BM" + (54 + row * height).to_bytes(4, "little") + bytes(4) + (54).to_bytes(4, "little"))
        f.write((40).to_bytes(4, "little") + width.to_bytes(4, "little") + height.to_bytes(4, "little")
                + (1).to_bytes(2, "little") + (24).to_bytes(2, "little") + bytes(24))
        # Noise: deflate works for seconds on it.
        for _ in range(height // 500):
            f.write(os.urandom(row * 500))
    pinger = os.path.join(ctx.build, "e2e_pinger")
    check(os.access(pinger, os.X_OK), "e2e_pinger is not built")
    app = ctx.start("big.bmp")
    w = main_window(app)
    focus(ctx.x, w)
    ctx.x.key("ctrl+s")
    d = app.wait_window(FILES)
    enter_name(ctx, app, d, "big.png")
    saved = os.path.join(ctx.dir, "big.png")
    r = subprocess.run([pinger, str(w.id), saved, "120"], capture_output=True, env=ctx.x.env(), timeout=180)
    check(r.returncode == 0, f"big.png did not appear: {r.stdout.decode()} {r.stderr.decode()}")
    words = r.stdout.decode().split()
    pings, slowest, waited = int(words[1]), float(words[3]), float(words[5])
    print(f"saving 48 MP as PNG: {pings} pings answered in {waited:.1f} s, the slowest in {slowest:.0f} ms")
    check(pings >= 3, f"the save was over before the window could be asked ({pings} pings): was it written "
                      "on the window's thread?")
    check(slowest <= SAVE_ANSWER_BOUND_MS,
          f"the window took {slowest:.0f} ms to answer while the picture was written (bound {SAVE_ANSWER_BOUND_MS})")
    # Whole the moment it is there: its header's size and its last chunk.
    with open(saved, "rb") as f:
        data = f.read()
    check(data[:8] == b"\x89PNG\r\n\x1a\n" and data[16:24] == width.to_bytes(4, "big") + height.to_bytes(4, "big"),
          "big.png is not the 8000 x 6000 PNG")
    check(data[-8:-4] == b"IEND", "big.png appeared before it was whole")
    quit_app(ctx, app)
