# The program as a process: it ends as soon as its window is gone, however the window is
# closed, and the error windows that name no file say which and why on standard error.
import signal  # noqa: E402  (the only module suite.py does not bring)

# (Executed by suite.py in its own namespace: its helpers are used directly.)


def close_button(x, w):
    """Where the window manager's close button is: the right end of the title bar."""
    l, r, t, b = w.frame
    return w.outer_x + w.outer_w - max(r, 1) - t // 2, w.outer_y + t // 2


def ended_after_gone(ctx, app, w, what):
    """Seconds from the window's going (as the X server sees it) to the process's end."""
    wait_for(lambda: ctx.x.window(w.id) is None, f"the main window to go ({what})", timeout=20)
    gone = time.monotonic()
    rc = app.wait_exit(timeout=30, what=f"rupelo to end after {what}")
    return time.monotonic() - gone, rc


def some_use(ctx, app, w, path):
    """What a new user does first: a rendering, the about windows with their music to
    the end, undo with its sound, the help window."""
    drag_on_canvas(ctx, w, 60, 60, 200, 160)
    wait_for(lambda: find_stts(app) is None, "the rendering to end", timeout=30)
    focus(ctx.x, w)
    ctx.x.key("ctrl+a")
    wins = about_windows(ctx, app)
    focus(ctx.x, wins[ABOUT[2]])
    ctx.x.key("Return")
    for name in ABOUT:
        app.wait_gone(name, timeout=20)
    w = ctx.x.window(w.id)
    focus(ctx.x, w)
    undo = (w.x + 240 + 24, client_top(ctx.x, w) + 4 + 10)
    ctx.x.click(*undo)
    ctx.x.key("ctrl+h")
    h = app.wait_window(HELP)
    focus(ctx.x, h)
    ctx.x.key("Return")
    app.wait_gone(HELP)
    w = ctx.x.window(w.id)
    focus(ctx.x, w)
    return w


@case("ends_when_closed")
def ends_when_closed(ctx):
    """Closed by its frame's close button or by the window manager's close (Alt+F4), on a
    fresh start and after some use, the process ends at once when the window goes (it
    used to linger for about two seconds)."""
    path = ctx.picture("face.bmp", pattern(300, 220, seed=90))
    for used in (False, True):
        for how in ("close button", "alt+F4"):
            app = ctx.start(path)
            w = main_window(app)
            if used:
                w = some_use(ctx, app, w, path)
            if how == "alt+F4":
                focus(ctx.x, w)
                ctx.x.key("alt+F4")
                # A busy window manager may drop the key; the window still up gets it again.
                try:
                    wait_for(lambda: ctx.x.window(w.id) is None, "the main window to go", timeout=10)
                except Fail:
                    focus(ctx.x, ctx.x.window(w.id) or w)
                    ctx.x.key("alt+F4")
            else:
                ctx.x.click(*close_button(ctx.x, w))
            what = f"the {how}{' after some use' if used else ''}"
            took, rc = ended_after_gone(ctx, app, w, what)
            print(f"{what}: ended {took * 1000:.0f} ms after the window went")
            check(rc == 0, f"{what}: exit status {rc}\n{app.log()}")
            # Well clear of a loaded machine's scheduling, well below the old linger.
            check(took < 0.7, f"{what}: the process lingered {took:.2f} s after its window went")



def said_on_stderr(app, line):
    """Until the program's standard error holds this line."""
    wait_for(lambda: line in app.log().splitlines(), f"{line!r} on standard error", timeout=10)


def close_errret(ctx, app):
    e = app.wait_window(ERRRET)
    focus(ctx.x, e)
    ctx.x.key("Return")
    app.wait_gone(ERRRET)


@case("errors_on_stderr")
def errors_on_stderr(ctx):
    """The dialog's open and a drop that fail show their error windows as before, and say
    on standard error which file and why."""
    notes = os.path.join(ctx.dir, "notes.bmp")
    with open(notes, "w") as f:
        f.write("just some words\n")
    app = ctx.start()
    w = main_window(app)

    focus(ctx.x, w)
    ctx.x.key("ctrl+o")
    d = app.wait_window(FILES)
    focus(ctx.x, d)
    ctx.x.key("End")
    ctx.x.key(*["BackSpace"] * 12)
    ctx.x.type("missing.bmp")
    ctx.x.key("Return")
    close_errret(ctx, app)
    said_on_stderr(app, "rupelo: missing.bmp: No such file or directory")
    d = app.wait_window(FILES)
    ctx.x.click(d.x + 200 + 60, d.y + 220 + 10)    # "C a n c e l"
    app.wait_gone(FILES)

    w = ctx.x.window(w.id)
    # The drop is finished once the error window is closed: the dropping client waits.
    drop = subprocess.Popen([os.path.join(ctx.build, "e2e_xdnd_drop"), str(w.id), str(w.x + 150),
                             str(w.y + 200), notes], env=ctx.x.env(), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        close_errret(ctx, app)
        wait_for(lambda: any(l.startswith(f"rupelo: {notes}: ") and len(l) > len(notes) + 10
                             for l in app.log().splitlines()),
                 "the dropped file's failure on standard error", timeout=10)
    finally:
        stop(drop)
    w = ctx.x.window(w.id)
    focus(ctx.x, w)
    quit_app(ctx, app)


def sound_server(ctx):
    """A PulseAudio server of its own with a null sink; its process and the environment
    that leads a client to it. Skips when PulseAudio is not installed."""
    if not shutil.which("pulseaudio"):
        raise Skip("pulseaudio is not installed")
    runtime = os.path.join(ctx.dir, ".pulse-runtime")
    home = os.path.join(ctx.dir, ".pulse-home")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime, HOME=home)
    log = open(os.path.join(ctx.dir, "pulseaudio.log"), "ab")
    p = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                          "-L", "module-null-sink", "-L", "module-native-protocol-unix"],
                         env=env, stdout=log, stderr=log, start_new_session=True)
    ctx.x.procs.append(p)
    sock = os.path.join(runtime, "pulse", "native")
    wait_for(lambda: os.path.exists(sock), "the sound server's socket", timeout=15)
    return p, {"XDG_RUNTIME_DIR": runtime, "HOME": home, "SDL_AUDIODRIVER": "pulseaudio"}


@case("ends_with_sound_server_stalled")
def ends_with_sound_server_stalled(ctx):
    """A sound played through a sound server that then stops answering (stalled, as a busy
    or hung server is): the window's close ends the process at once all the same (it used
    to wait for the server for as long as it stalled)."""
    server, env = sound_server(ctx)
    app = ctx.start(ctx.picture("face.bmp", pattern(300, 220, seed=91)), env=env)
    w = main_window(app)
    ctx.x.click(w.x + 240 + 24, client_top(ctx.x, w) + 4 + 10)   # undo, with its sound
    time.sleep(0.5)
    os.kill(server.pid, signal.SIGSTOP)
    try:
        ctx.x.click(*close_button(ctx.x, w))
        took, rc = ended_after_gone(ctx, app, w, "the close button, the sound server stalled")
    finally:
        os.kill(server.pid, signal.SIGCONT)
    print(f"ended {took * 1000:.0f} ms after the window went")
    check(rc == 0, f"exit status {rc}\n{app.log()}")
    check(took < 0.7, f"the process waited {took:.2f} s for the stalled sound server")
