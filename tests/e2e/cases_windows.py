# Cases: the keys, places and states of the error, help, file and about windows; and a paste
# into the help text with nothing to paste.
#
# Run in suite.py's namespace: @case and the helpers there are used directly.

# ---------------------------------------------------------------------------------------
# Where windows first appear, from the X server's own record: a second client that watches
# the root window logs every frame the window manager creates, moves and maps, so the first
# place a window is seen at is known exactly, however short it stays there.

class FrameLog:
    """xev on the root window's substructure: frames created, configured, mapped."""

    EVENT = re.compile(r"^(\w+) event, serial")
    CONFIGURE = re.compile(r"window (0x[0-9a-f]+), \((-?\d+),(-?\d+)\), width (\d+), height (\d+)")
    MAP = re.compile(r"event 0x[0-9a-f]+, window (0x[0-9a-f]+), override")

    def __init__(self, ctx):
        self.ctx = ctx
        self.path = os.path.join(ctx.dir, "frames.log")
        self.proc = subprocess.Popen(["stdbuf", "-oL", "xev", "-root", "-event", "substructure",
                                      "-event", "property"],
                                     env=ctx.x.env(), stdout=open(self.path, "wb"),
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        ctx.x.procs.insert(0, self.proc)

        # Watching once it reports a change made after it started.
        def watching():
            check(self.proc.poll() is None, "xev could not watch the root window")
            ctx.x.tool("xprop", "-root", "-f", "_RUPELO_E2E_SYNC", "8s", "-set", "_RUPELO_E2E_SYNC", "x")
            return "PropertyNotify" in open(self.path, errors="replace").read()
        wait_for(watching, "xev to start watching", timeout=10, interval=0.1)

    def events(self):
        """(kind, window, x, y) in order: kind 'configure' or 'map'."""
        text = open(self.path, encoding="utf-8", errors="replace").read()
        out = []
        for block in text.split("\n\n"):
            block = " ".join(block.split())
            m = self.EVENT.match(block)
            if not m:
                continue
            if m.group(1) == "ConfigureNotify":
                c = self.CONFIGURE.search(block)
                if c:
                    out.append(("configure", int(c.group(1), 16), int(c.group(2)), int(c.group(3))))
            elif m.group(1) == "MapNotify":
                c = self.MAP.search(block)
                if c:
                    out.append(("map", int(c.group(1), 16), None, None))
        return out

    def places(self, frame):
        """The frame's places on the screen from the moment it is mapped: the first is where
        it was first seen, every later one a move."""
        pos, seen = None, []
        for kind, wid, x, y in self.events():
            if wid != frame:
                continue
            if kind == "configure":
                pos = (x, y)
                if seen and seen[-1] != pos:
                    seen.append(pos)
            elif not seen and pos is not None:
                seen.append(pos)
        return seen


def frame_of(x, wid):
    """The window manager's frame around a client window: its ancestor just below the root."""
    cur = wid
    while True:
        out = x.tool("xwininfo", "-children", "-id", str(cur)).stdout.decode(errors="replace")
        m = re.search(r"Parent window id: (0x[0-9a-f]+)", out)
        check(m, f"no parent found for window {cur}")
        parent = int(m.group(1), 16)
        if "(the root window)" in out.split("Parent window id:", 1)[1].splitlines()[0]:
            return cur
        cur = parent


# ---------------------------------------------------------------------------------------

@case("errret_ignores_escape")
def errret_ignores_escape(ctx):
    """Escape leaves the error window up: it has no cancel button; "OK" still closes it from
    the keyboard."""
    app = ctx.start("no-such-picture.bmp")
    e = app.wait_window(ERRRET)
    focus(ctx.x, e)
    ctx.x.key("Escape")
    time.sleep(1.0)
    check(app.alive() and any(v.name == ERRRET for v in app.windows()),
          "Escape closed the error window")
    ctx.shot("after-escape", ctx.x.window(e.id))
    focus(ctx.x, e)
    ctx.x.key("Return")
    rc = app.wait_exit(what="rupelo to end once OK closed its error window")
    check(rc == 1, f"the program ended with exit code {rc} after the start-up error")


def help_text_point(h):
    """A point inside the help window's text box (8, 56, 353 x 275 in the window), clear
    of its scroll bars."""
    return h.x + 8 + 150, h.y + 56 + 120


def help_text_clicked(ctx):
    """The program started, its help window open and a click given in the help text: the
    program, its main window, the help window and the point clicked."""
    app = ctx.start()
    w = main_window(app)
    ctx.x.key("ctrl+h")
    h = app.wait_window(HELP)
    focus(ctx.x, h)
    px, py = help_text_point(h)
    ctx.x.click(px, py)
    time.sleep(0.3)
    return app, w, h, (px, py)


@case("help_paste_owner_never_answers")
def help_paste_owner_never_answers(ctx):
    """A paste into the help text while another program owns the clipboard (Ctrl+V,
    Shift+Insert) or the primary selection (the middle button) and never answers: the
    window answers again within a second or so (a key typed at once shows), nothing is
    pasted, and the program lives."""
    app, w, h, (px, py) = help_text_clicked(ctx)
    text = lambda: ctx.x.grab(h.x + 8, h.y + 56, 353 - 16, 275 - 16)  # noqa: E731
    for how, mode in (("ctrl+v", "silent"), ("shift+Insert", "silent"), ("middle button", "silent-primary")):
        owner = clip_owner(ctx, mode)
        focus(ctx.x, h)
        before = text()
        t0 = time.monotonic()
        if how == "middle button":
            ctx.x.click(px, py, button=2)
        else:
            ctx.x.key(how)
        ctx.x.type("WWWW")
        wait_for(lambda: text().diff_count(before) > 40, f"the keys typed after {how}", timeout=20, interval=0.1)
        waited = time.monotonic() - t0
        check(waited <= PASTE_FREEZE_BOUND,
              f"{how}: the window answered after {waited:.1f} s (bound {PASTE_FREEZE_BOUND} s)")
        check(app.alive(), f"{how} ended the program (rc {app.proc.returncode})\n{app.log()}")
        stop(owner)
    ctx.shot("after-unanswered-pastes", ctx.x.window(h.id))
    focus(ctx.x, h)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    focus(ctx.x, ctx.x.window(w.id))
    quit_app(ctx, app)


def help_text_now(ctx, h):
    """The help text's whole content, as the program itself copies it (Ctrl+A, Ctrl+C)."""
    focus(ctx.x, h)
    ctx.x.key("ctrl+a")
    ctx.x.key("ctrl+c")
    got = wait_for(lambda: ctx.x.clipboard_get("UTF8_STRING"), "the help text copied", timeout=10)
    return got.decode("utf-8", errors="replace")


@case("help_paste_from_its_selection")
def help_paste_from_its_selection(ctx):
    """The middle button pastes the primary selection and Ctrl+V the clipboard, with two
    programs owning them with different texts; a clipboard offering only Latin-1 STRING
    pastes its accented letters as they are; one offering only a picture pastes nothing (its
    bytes are no text); and the context menu opens at once while the clipboard's owner never
    answers (its Paste finds out only when chosen)."""
    app, w, h, (px, py) = help_text_clicked(ctx)
    latin1 = "Grüße, café ÄÖ"
    with open(os.path.join(ctx.source, "assets", "art", "rupelo.png"), "rb") as f:
        picture = f.read()
    rows = [
        # how, CLIPBOARD's offer, PRIMARY's offer, the text that must come, the one that must not
        ("middle button", ("UTF8_STRING", "clipboard-CCCC"), ("UTF8_STRING", "primary-PPPP"),
         "primary-PPPP", "clipboard-CCCC"),
        ("ctrl+v", ("UTF8_STRING", "clipboard-KKKK"), ("UTF8_STRING", "primary-QQQQ"),
         "clipboard-KKKK", "primary-QQQQ"),
        ("ctrl+v", ("STRING", latin1), None, latin1, None),
        # wanted None: the text stays as it was.
        ("ctrl+v", ("image/png", picture), None, None, None),
    ]
    for i, (how, clip, primary, wanted, unwanted) in enumerate(rows):
        before = help_text_now(ctx, h) if wanted is None else None
        owners = []
        for selection, offer in (([], clip), (["--primary"], primary)):
            if offer:
                path = os.path.join(ctx.dir, f"offer-{i}-{len(owners)}.txt")
                with open(path, "wb") as f:
                    f.write(offer[1] if isinstance(offer[1], bytes)
                            else offer[1].encode("latin-1" if offer[0] == "STRING" else "utf-8"))
                owners.append(clip_owner_args(ctx, ["serve", *selection, offer[0], path]))
        focus(ctx.x, h)
        if how == "middle button":
            ctx.x.click(px, py, button=2)
        else:
            ctx.x.click(px, py)
            ctx.x.key(how)
        time.sleep(1.0)
        for o in owners:
            stop(o)
        text = help_text_now(ctx, h)
        if wanted is None:
            check(text == before, f"{how} of {clip[0]} changed the help text; it ends {text[-200:]!r}")
            continue
        check(wanted in text, f"{how}: {wanted!r} was not pasted; the help text ends {text[-200:]!r}")
        check(unwanted is None or unwanted not in text, f"{how}: {unwanted!r} was pasted, from the wrong selection")
        ctx.shot(f"pasted-{i}", ctx.x.window(h.id))

    owner = clip_owner(ctx, "silent")
    focus(ctx.x, h)
    near_click = lambda: ctx.x.grab(px + 4, py + 4, 80, 60)  # noqa: E731
    before = near_click()
    t0 = time.monotonic()
    ctx.x.click(px, py, button=3)
    wait_for(lambda: near_click().diff_count(before) > 1500, "the context menu", timeout=20, interval=0.1)
    waited = time.monotonic() - t0
    ctx.shot("menu-silent-owner", ctx.x.window(h.id))
    check(waited <= PASTE_FREEZE_BOUND,
          f"the context menu came after {waited:.1f} s with a silent owner (bound {PASTE_FREEZE_BOUND} s)")
    ctx.x.key("Escape")
    stop(owner)
    check(app.alive(), f"the pastes ended the program (rc {app.proc.returncode})\n{app.log()}")
    focus(ctx.x, h)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    focus(ctx.x, ctx.x.window(w.id))
    quit_app(ctx, app)


@case("help_enter_in_text")
def help_enter_in_text(ctx):
    """Enter with the focus in the help text presses "閉じれ", the default button: the
    window closes rather than the text taking a new line."""
    app = ctx.start()
    w = main_window(app)
    for key in ("Return", "KP_Enter"):
        focus(ctx.x, w)
        ctx.x.key("ctrl+h")
        h = app.wait_window(HELP)
        focus(ctx.x, h)
        ctx.x.click(*help_text_point(h))
        time.sleep(0.3)
        ctx.shot(f"text-focused-{key}", h)
        ctx.x.key(key)
        try:
            app.wait_gone(HELP, timeout=5)
        except Fail:
            ctx.shot(f"after-{key}", ctx.x.window(h.id))
            raise Fail(f"{key} in the help text left the help window open") from None
    quit_app(ctx, app)


@case("dialog_enter_in_directory_list")
def dialog_enter_in_directory_list(ctx):
    """Enter in the file dialog's directory list presses "O   k" on the name box's text (no
    such file: the open's error) and opens no directory; a double-click does."""
    pics = os.path.join(ctx.dir, "pics")
    os.makedirs(os.path.join(pics, "faces"))
    pattern(120, 90, seed=80).write_bmp(os.path.join(pics, "faces", "face.bmp"))
    app = ctx.start(cwd=pics)
    main_window(app)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    y0, y1 = highlighted_row(ctx.x, d, 8, 24, 177, 92)
    row = y1 - y0 + 1
    files = lambda: ctx.x.grab(d.x + 200, d.y + 24, 121, 171)  # noqa: E731
    listed = files()
    # One click on "faces", the row below the current directory, then Enter.
    ctx.x.click(d.x + 8 + 60, d.y + y1 + 1 + row // 2)
    time.sleep(0.8)
    ctx.shot("faces-picked", d)
    ctx.x.key("Return")
    e = app.wait_window(ERRRET, timeout=10)
    ctx.shot("open-error", e)
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)
    d = app.wait_window(FILES)
    check(files().rgb == listed.rgb, "the directory list opened a directory on Enter")
    ctx.x.click(d.x + 8 + 60, d.y + y1 + 1 + row // 2, repeat=2)
    wait_for(lambda: files().rgb != listed.rgb, "a double-click to open the directory")
    ctx.x.click(d.x + 200 + 60, d.y + 220 + 10)    # "C a n c e l"
    app.wait_gone(FILES)
    quit_app(ctx, app)


@case("about_first_step")
@case("about_first_step_640", screen=(640, 480))
def about_first_step(ctx):
    """Each about window is first seen on the first step of its slide, its client area at
    the layout's height; every later step keeps that height."""
    app = ctx.start()
    main_window(app)
    log = FrameLog(ctx)
    paths = about_paths(ctx.x)
    rest = about_rest(ctx.x)
    ctx.x.key("ctrl+a")
    wins = about_windows(ctx, app)
    ctx.shot("about")
    for name in ABOUT:
        v = wins[name]
        left, top = rest[name]
        places = log.places(frame_of(ctx.x, v.id))
        check(places, f"{name!r}: its frame was never seen mapped")
        lefts = [p[0] for p in places]
        client_tops = [p[1] + v.frame[2] for p in places]
        print(f"note: {name!r} outer lefts {lefts}, client tops {client_tops}; slide {paths[name]}")
        check(lefts[0] == paths[name][0],
              f"{name!r} first seen with its left edge at {lefts[0]}, not at its first step "
              f"{paths[name][0]}")
        check(lefts == paths[name][:len(lefts)],
              f"{name!r}: left edges {lefts}, expected the slide {paths[name]}")
        check(all(t == top for t in client_tops),
              f"{name!r}: client area tops {client_tops}, expected {top:g} at every step")
    focus(ctx.x, wins[ABOUT[2]])
    ctx.x.key("Return")
    for name in ABOUT:
        app.wait_gone(name, timeout=20)
    quit_app(ctx, app)


@case("help_not_minimised")
def help_not_minimised(ctx):
    """The help window minimised through the window manager comes back at once: it is
    modal, and minimised it would leave the main window blocked with nothing to restore."""
    app = ctx.start()
    w = main_window(app)
    ctx.x.key("ctrl+h")
    h = app.wait_window(HELP)
    place = (h.x, h.y)
    ctx.x.xdotool("windowminimize", h.id)
    # Long enough for the window manager to minimise it, and for the window to come back.
    time.sleep(2.0)
    back = ctx.x.window(h.id)
    check(back is not None, "the minimised help window stayed minimised")
    back = app.settled(back)
    state = ctx.x.xprop("-id", str(h.id), "_NET_WM_STATE")
    check("_NET_WM_STATE_HIDDEN" not in state, f"the help window is still hidden: {state}")
    check((back.x, back.y) == place, f"the help window came back at {back.x}, {back.y}, not {place}")
    ctx.shot("restored", back)
    focus(ctx.x, back)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    # The main window takes keys again.
    focus(ctx.x, ctx.x.window(w.id))
    quit_app(ctx, app)


@case("help_first_place")
@case("help_first_place_small_screen", screen=(480, 320))
def help_first_place(ctx):
    """The help window is first seen centred, frame included, and never moves after."""
    app = ctx.start()
    main_window(app)
    log = FrameLog(ctx)
    ctx.x.key("ctrl+h")
    h = app.wait_window(HELP)
    # Longer than the window ever took to correct itself.
    time.sleep(1.0)
    ctx.shot("help", h)
    places = log.places(frame_of(ctx.x, h.id))
    check(places, "the help window's frame was never seen mapped")
    cx, cy = (ctx.x.width - h.outer_w) / 2, (ctx.x.height - h.outer_h) / 2
    x0, y0 = places[0]
    check(abs(x0 - cx) <= 0.5 and abs(y0 - cy) <= 0.5,
          f"the help window was first seen at {x0}, {y0}; centred is {cx:g}, {cy:g}")
    check(len(places) == 1, f"the help window moved after it was first seen: {places}")
    focus(ctx.x, h)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    quit_app(ctx, app)


@case("help_paste_nothing")
def help_paste_nothing(ctx):
    """A paste into the help text while nothing owns the clipboard or the primary selection
    (Ctrl+V, Shift+Insert, the middle button) pastes nothing and the program lives; the text
    still takes what another program offers."""
    app, w, h, (px, py) = help_text_clicked(ctx)
    for how in ("ctrl+v", "shift+Insert", "middle button"):
        if how == "middle button":
            ctx.x.click(px, py, button=2)
        else:
            ctx.x.key(how)
        time.sleep(0.8)
        check(app.alive(), f"{how} with nothing to paste ended the program "
                           f"(rc {app.proc.returncode})\n{app.log()}")
        check(any(v.name == HELP for v in app.windows()), f"the help window went on {how}")
    ctx.shot("after-empty-pastes", ctx.x.window(h.id))
    # Text offered by another program still pastes: far more pixels change than the blinking
    # text cursor's.
    text = lambda: ctx.x.grab(h.x + 8, h.y + 56, 353 - 16, 275 - 16)  # noqa: E731
    before = text()
    offered = os.path.join(ctx.dir, "offered.txt")
    with open(offered, "w") as f:
        f.write("WWWWWWWW")
    owner = ctx.x.clipboard_offer(offered, "UTF8_STRING")
    focus(ctx.x, h)
    ctx.x.key("ctrl+v")
    wait_for(lambda: text().diff_count(before) > 150, "the offered text to be pasted", timeout=10)
    ctx.shot("after-text-paste", ctx.x.window(h.id))
    stop(owner)
    focus(ctx.x, h)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    focus(ctx.x, ctx.x.window(w.id))
    quit_app(ctx, app)


def about_window_names(ctx, app):
    """The about windows the program has, mapped or not: a credits window that is still
    beyond the screen's edge exists all the same, and must go too."""
    r = ctx.x.tool("xdotool", "search", "--pid", str(app.pid), "--name", "^about it")
    names = []
    for wid in r.stdout.decode().split():
        name = ctx.x.tool("xdotool", "getwindowname", wid).stdout.decode("utf-8", errors="replace")
        if name.rstrip("\n") in ABOUT:
            names.append(name.rstrip("\n"))
    return sorted(names)


def about_seen(x):
    """The about windows on the screen now: name → outer left edge."""
    seen = {}
    for name, (_, _, wid) in framed_windows(x).items():
        if name in ABOUT:
            left = viewable_left(x, wid)
            if left is not None:
                seen[name] = left
    return seen


@case("about_enter_in_slide")
@case("about_enter_in_slide_640", screen=(640, 480))
def about_enter_in_slide(ctx):
    """Enter closes all three about windows at every moment of the slide-in, from the first
    tick on: whichever about window has the focus, and while the credits window with its
    default button is still beyond the screen's edge. Keypad Enter is Enter too, and Space
    presses the button, which has the credits window's focus from the start."""
    app = ctx.start()
    w = main_window(app)
    paths = about_paths(ctx.x)
    rest = about_rest(ctx.x)
    # The moments: at once (before any window is seen), and each window first seen on its
    # slide, then half-way along it.
    moments = [(None, None, "Return")]
    for i, name in enumerate(ABOUT):
        moments.append((name, 0, "KP_Enter" if i == 1 else "Return"))
        if i < 2:
            moments.append((name, len(paths[name]) // 2, "space" if i == 1 else "Return"))
    for name, step, key in moments:
        label = "at once" if name is None else f"{name!r} at step {step + 1} of {len(paths[name])}"
        focus(ctx.x, ctx.x.window(w.id))
        check(about_window_names(ctx, app) == [], f"{label}: about windows before the command")
        ctx.x.key("ctrl+a")
        if name is None:
            wait_for(lambda: len(about_window_names(ctx, app)) == 3, "the about windows to be created",
                     timeout=10, interval=0.005)
        else:
            target = paths[name][step]
            wait_for(lambda: about_seen(ctx.x).get(name, target + 2) <= target + 1,
                     f"{label}: the window there", timeout=20, interval=0.005)
        at_press = about_seen(ctx.x)
        ctx.x.key(key)
        print(f"note: {label}: {key} with {at_press or 'no window'} on the screen")
        credits = at_press.get(ABOUT[2])
        check(credits is None or abs(credits - rest[ABOUT[2]][0]) > 1,
              f"{label}: the credits window had already come to rest ({at_press}) when {key} was "
              "pressed")
        try:
            wait_for(lambda: about_window_names(ctx, app) == [], "the about windows to go", timeout=5)
        except Fail:
            ctx.shot(f"left-open-{moments.index((name, step, key))}")
            raise Fail(f"{label}: {key} left {about_window_names(ctx, app)} open "
                       f"(on the screen at the press: {at_press})") from None
        # None comes back: no later slide step re-creates a window.
        time.sleep(0.5)
        check(about_window_names(ctx, app) == [], f"{label}: {about_window_names(ctx, app)} came back")
        check([v.name for v in app.windows()] == [MAIN], f"{label}: windows left: {app.windows()}")
    quit_app(ctx, app)
