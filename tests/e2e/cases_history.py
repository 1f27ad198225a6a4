# Real-window cases of the undo history: real keys step a rendering back and forward, and
# 復活!! is a step of its own. Exec'd by suite.py in its own namespace: case, ctx and the
# helpers come from there.
import os
import shutil


@case("undo_redo_keys")
def undo_redo_keys(ctx):
    """A face dragged and rendered; Ctrl+Z shows the picture as opened, Ctrl+Shift+Z the
    rendering again, 復活!! the opened picture, Ctrl+Z the rendering once more, Ctrl+Y
    (after another Ctrl+Z) the opened picture: each against the renderer's plain function."""
    src = os.path.join(ctx.source, "assets", "astronaut.bmp")
    shutil.copy(src, os.path.join(ctx.dir, "face.bmp"))
    original = Image.load(src)
    app = ctx.start("face.bmp")
    w = main_window(app)
    want = reference(ctx, src, FACE, 0.75)
    check(want.rgb != original.rgb, "the reference rendering changed nothing")
    drag_on_canvas(ctx, w, *FACE)
    wait_rendered(ctx, w, want)

    def step(key, img, what):
        win = ctx.x.window(w.id)
        focus(ctx.x, win)
        ctx.x.key(key)
        wait_for(lambda: canvas_shows(ctx.x, win, img)[0], what, timeout=30, interval=0.1)
        ctx.shot(what.replace(" ", "-"), win)

    step("ctrl+z", original, "undo to the opened picture")
    step("ctrl+shift+z", want, "redo to the rendering")
    # 復活!! (240, 4 in the client area, 49 x 21).
    win = ctx.x.window(w.id)
    focus(ctx.x, win)
    ctx.x.click(win.x + 240 + 24, client_top(ctx.x, win) + 4 + 10)
    wait_for(lambda: canvas_shows(ctx.x, win, original)[0], "復活!! to put back the opened picture",
             timeout=30)
    step("ctrl+z", want, "undo of the revival")
    step("ctrl+z", original, "undo of the rendering")
    step("ctrl+y", want, "Ctrl+Y forward to the rendering")
    check(ctx.x.window(w.id).name == MAIN, f"the caption changed to {ctx.x.window(w.id).name!r}")
    quit_app(ctx, app)
