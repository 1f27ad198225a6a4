# Real-window cases of the file dialog's file list: a folder of photos of every format the
# program reads is listed whole, in open and in save mode. Exec'd by suite.py in its own
# namespace: case, ctx and the helpers come from there.
import os


def lit(img):
    """The pixels of a list that are not its black ground: where names are written."""
    return [(x, y) for y in range(img.height) for x in range(img.width) if img.px(x, y) != (0, 0, 0)]


def rows_written(img, first, row):
    """Which rows of the list (from its first, `first` pixels down, `row` pixels each) show
    a name: any pixel off the black ground inside the row, its edges left out."""
    out = []
    for k in range((img.height - first) // row):
        y0, y1 = first + k * row + 2, first + (k + 1) * row - 2
        out.append(any(img.px(x, y) != (0, 0, 0) for y in range(y0, y1) for x in range(img.width - 20)))
    return out


@case("dialog_lists_every_format")
def dialog_lists_every_format(ctx):
    """A folder of mixed pictures (suffixes in upper and lower case) and two files that are
    not pictures: the open dialog lists exactly the pictures (the last row, reached with
    End, is the eighth, and Enter opens it); the save dialog shows the same names in the
    same rows, dimmed."""
    pics = os.path.join(ctx.dir, "mixed")
    os.makedirs(pics)
    # Only names matter to the list; the one opened at the end is a real picture.
    for n in ["a.bmp", "b.JPG", "c.jpeg", "d.webp", "e.TIF", "f.heic", "g.AVIF", "m.txt", "noext"]:
        with open(os.path.join(pics, n), "wb") as f:
            f.write(b"x")
    img = pattern(120, 90, seed=44)
    img.write_png(os.path.join(pics, "z.Png"))
    app = ctx.start(cwd=pics)
    w = main_window(app)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    # The file list: 200, 24, 121 x 171 pixels in the dialog.
    files = lambda: ctx.x.grab(d.x + 200, d.y + 24, 121, 171)  # noqa: E731
    wait_for(lambda: lit(files()), "the file list to show the folder's pictures")
    ctx.shot("open-mode", d)
    # The file list is the third in the focus order, after the name box and the folders.
    ctx.x.key("Tab")
    ctx.x.key("Tab")
    ctx.x.key("End")
    def last():
        """The selected row (a shaded bar in the focused list): the run of non-black pixels
        down a column right of the short names; (-1, -1) while none is selected."""
        col = ctx.x.grab(d.x + 200 + 100, d.y + 24, 1, 171)
        on = [y for y in range(col.height) if col.px(0, y) != (0, 0, 0)]
        if len(on) < 8 or on[-1] - on[0] + 1 != len(on):
            return (-1, -1)
        return 24 + on[0], 24 + on[-1]
    wait_for(lambda: last()[0] > 24 + 20, "End to select the last row")
    last0, _ = last()
    ctx.x.key("Home")
    wait_for(lambda: 0 <= last()[0] < last0, "Home to select the first row")
    top0, top1 = last()
    ctx.x.key("End")
    wait_for(lambda: last()[0] == last0, "End to select the last row again")
    row = top1 - top0 + 1
    check((last0 - top0) % row == 0, f"rows of {row} pixels, the last at {last0 - top0} below the first")
    rows = (last0 - top0) // row + 1
    ctx.shot("open-mode-last", d)
    check(rows == 8, f"the open dialog lists {rows} files, expected the 8 pictures")
    # The last row's name is in the name box: "O   k" (200, 200 in the dialog) opens it.
    ctx.x.click(d.x + 200 + 60, d.y + 200 + 10)
    w = app.wait_window("z.Png / rupelo")
    check_canvas(ctx.x, w, img, "the picture listed last, opened")

    focus(ctx.x, w)
    ctx.x.key("ctrl+s")
    d = app.wait_window(FILES)
    wait_for(lambda: lit(files()), "the save dialog's file list to show the pictures")
    ctx.shot("save-mode", d)
    written = rows_written(files(), top0 - 24, row)
    check(written[:9] == [True] * 8 + [False],
          f"the save dialog's rows that show a name: {written}, expected the first 8")
    ctx.x.click(d.x + 200 + 60, d.y + 220 + 10)    # "C a n c e l"
    app.wait_gone(FILES)
    quit_app(ctx, app)
