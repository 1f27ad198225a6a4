# Cases: the writer under resource limits, in the real program.
# Run by suite.py in its own namespace: case, Rupelo, check, pattern, ... come from there.


@case("save_under_file_size_limit")
def save_under_file_size_limit(ctx):
    """Under ulimit -f, "save as" of a picture larger than the limit brings the save-error
    window instead of ending the program: the picture stays in the window, nothing is
    written, and no temporary is left."""
    big = pattern(800, 600, seed=31)  # 1.4 MB as a BMP
    ctx.picture("big.bmp", big)
    limit = 256 * 1024
    app = Rupelo(ctx.x, shutil.which("prlimit") or "/usr/bin/prlimit",
                 [f"--fsize={limit}", "--", ctx.exe, "big.bmp"], cwd=ctx.dir)
    w = main_window(app)
    focus(ctx.x, w)
    ctx.x.key("ctrl+s")
    d = app.wait_window(FILES)
    enter_name(ctx, app, d, "copy.bmp")
    e = app.wait_window(ERRRET)
    ctx.shot("save-error", e)
    check(app.alive(), "the program ended")
    left = [n for n in os.listdir(ctx.dir) if "copy" in n]
    check(not left, f"the failed save left {left}")
    # The window names neither the file nor the reason; standard error does.
    said_on_stderr(app, "rupelo: copy.bmp: File too large")
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    w = ctx.x.window(w.id)
    check_canvas(ctx.x, w, big, "canvas after the failed save")
    quit_app(ctx, app)
