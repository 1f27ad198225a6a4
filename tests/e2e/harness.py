"""A real X session for rupelo: Xvfb, openbox, the program, and ways to look at it from outside.

Everything here drives the program only with real input (xdotool) and reads results only
from outside: what the window manager reports about windows, the clipboard through xclip,
files, and screenshots.
"""
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import xdisplay  # noqa: E402  the displays' allocator, shared with the C++ suites and benchmarks

SKIP_CODE = 77
TWIPS_PER_PIXEL = 15


class Skip(Exception):
    """The case cannot run here; the message says why."""


class Fail(AssertionError):
    pass


def check(cond, message):
    if not cond:
        raise Fail(message)


def near(actual, expected, what, tol=1.0):
    """Geometry agrees within one pixel."""
    if abs(actual - expected) > tol:
        raise Fail(f"{what}: got {actual}, expected {expected:.2f} (±{tol:g})")


def wait_for(pred, what, timeout=20.0, interval=0.05):
    """Poll pred() until it returns something truthy; fail with `what` after the deadline."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        last = pred()
        if last:
            return last
        if time.monotonic() > deadline:
            raise Fail(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


# ---------------------------------------------------------------------------------------
# Pictures: small BMP/PNG writers and a reader through ImageMagick, so the suite needs
# nothing beyond Python's standard library and the tools ./run installs.

class Image:
    def __init__(self, width, height, rgb):
        self.width, self.height = width, height
        self.rgb = bytes(rgb)  # rows top to bottom, 3 bytes a pixel
        assert len(self.rgb) == width * height * 3

    def px(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i:i + 3])

    def crop(self, x, y, w, h):
        rows = []
        for r in range(y, y + h):
            i = (r * self.width + x) * 3
            rows.append(self.rgb[i:i + w * 3])
        return Image(w, h, b"".join(rows))

    def column(self, x):
        return [self.px(x, y) for y in range(self.height)]

    def diff_count(self, other):
        if (self.width, self.height) != (other.width, other.height):
            return None
        a, b = self.rgb, other.rgb
        return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])

    @staticmethod
    def load(path):
        """Any picture ImageMagick reads, as 8-bit RGB."""
        out = subprocess.run(["convert", str(path), "-depth", "8", "-alpha", "off", "ppm:-"],
                             check=True, capture_output=True).stdout
        # P6 <w> <h> 255, then exactly one white-space byte before the pixels (which may
        # themselves start with bytes that look like white space).
        fields, pos = [], 0
        while len(fields) < 4:
            while out[pos:pos + 1].isspace():
                pos += 1
            end = pos
            while not out[end:end + 1].isspace():
                end += 1
            fields.append(out[pos:end])
            pos = end
        check(fields[0] == b"P6", f"unexpected PPM from convert for {path}")
        w, h = int(fields[1]), int(fields[2])
        data = out[pos + 1:pos + 1 + w * h * 3]
        check(len(data) == w * h * 3, f"short PPM from convert for {path}")
        return Image(w, h, data)

    @staticmethod
    def from_png_bytes(data, path):
        with open(path, "wb") as f:
            f.write(data)
        return Image.load(path)

    def write_bmp(self, path):
        """A plain 24-bit bottom-up BMP, as every reader accepts."""
        stride = (self.width * 3 + 3) & ~3
        rows = []
        for y in range(self.height - 1, -1, -1):
            row = bytearray()
            for x in range(self.width):
                r, g, b = self.px(x, y)
                row += bytes((b, g, r))
            row += b"\0" * (stride - len(row))
            rows.append(bytes(row))
        pixels = b"".join(rows)
        header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0, len(pixels),
                           3780, 3780, 0, 0)
        with open(path, "wb") as f:
            f.write(header + info + pixels)

    def write_png(self, path):
        raw = b"".join(b"\0" + self.rgb[y * self.width * 3:(y + 1) * self.width * 3]
                       for y in range(self.height))

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data
                    + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
        ihdr = struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
                    + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pattern(width, height, seed=0):
    """A picture where every pixel differs from its neighbours, so a shifted or cropped
    copy never compares equal by accident."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            out += bytes(((x * 7 + y * 3 + seed) & 255, (y * 5 + x * 11 + 2 * seed) & 255,
                          ((x ^ y) * 13 + seed) & 255))
    return Image(width, height, out)


# ---------------------------------------------------------------------------------------
# Windows as the window manager reports them.

class Win:
    """A snapshot of one top-level client window."""

    def __init__(self, wid, name, x, y, w, h, frame):
        self.id, self.name = wid, name
        self.x, self.y, self.w, self.h = x, y, w, h          # the client window on the screen
        self.frame = frame                                     # left, right, top, bottom
        l, r, t, b = frame
        self.outer_x, self.outer_y = x - l, y - t
        self.outer_w, self.outer_h = w + l + r, h + t + b

    def __repr__(self):
        return (f"<{self.name!r} client {self.w}x{self.h}+{self.x}+{self.y}, "
                f"outer {self.outer_w}x{self.outer_h}+{self.outer_x}+{self.outer_y}>")


class XSession:
    """Xvfb on a free display (xdisplay's) with openbox on it."""

    def __init__(self, workdir, width=1024, height=768):
        self.workdir = workdir
        self.width, self.height = width, height
        self.procs = []
        self.display = None

    # -- set-up and tear-down --

    def __enter__(self):
        try:
            self._start_xvfb()
            self._start_openbox()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start_xvfb(self):
        if not shutil.which("Xvfb"):
            raise Skip("Xvfb is not installed, so no real X session can be started")
        try:
            p, self.display = xdisplay.start_xvfb(f"{self.width}x{self.height}x24",
                                                  os.path.join(self.workdir, "xvfb.log"))
        except xdisplay.NoDisplay as e:
            raise Fail(str(e))
        self.procs.append(p)

    def _start_openbox(self):
        home = os.path.join(self.workdir, ".home")
        os.makedirs(home, exist_ok=True)
        env = self.env()
        # A private home, so openbox reads only the system's default configuration.
        env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        log = open(os.path.join(self.workdir, "openbox.log"), "ab")
        p = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=log, stderr=log,
                             start_new_session=True)
        self.procs.append(p)

        def wm_up():
            out = self.xprop("-root", "_NET_SUPPORTING_WM_CHECK")
            return "window id" in out
        wait_for(wm_up, "openbox to take the display", timeout=15)
        # openbox announces itself before it frames windows: a window mapped in between can
        # stay unmapped for good. A throw-away window that it frames shows it is ready; one
        # lost in that gap is simply tried again.
        deadline = time.monotonic() + 30
        while True:
            probe = subprocess.Popen(["xmessage", "-name", "e2e-wm-probe", "-geometry", "+0+0", "."],
                                     env=self.env(), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                def framed():
                    r = self.tool("xdotool", "search", "--onlyvisible", "--classname", "e2e-wm-probe")
                    return any("=" in self.xprop("-id", wid.decode(), "_NET_FRAME_EXTENTS")
                               for wid in r.stdout.split())
                wait_for(framed, "openbox to frame a first window",
                         timeout=max(0.5, min(5.0, deadline - time.monotonic())))
                return
            except Fail:
                if time.monotonic() >= deadline:
                    raise
            finally:
                stop(probe)
                # Gone from the screen before the program's first window comes.
                wait_for(lambda: not self.tool("xdotool", "search", "--onlyvisible", "--classname",
                                               "e2e-wm-probe").stdout.split(),
                         "the probe window to go", timeout=10)

    def close(self):
        for p in reversed(self.procs):
            stop(p)
        self.procs = []

    # -- tools --

    def env(self, **extra):
        env = dict(os.environ)
        env["DISPLAY"] = self.display or ""
        env.update(extra)
        return env

    def tool(self, *args, input=None, check=False, timeout=15):
        r = subprocess.run(list(args), env=self.env(), input=input, capture_output=True,
                           timeout=timeout)
        if check and r.returncode != 0:
            raise Fail(f"{' '.join(args)} failed: {r.stderr.decode(errors='replace')}")
        return r

    def xprop(self, *args):
        r = self.tool("xprop", *args)
        return r.stdout.decode("utf-8", errors="replace")

    def xdotool(self, *args):
        return self.tool("xdotool", *[str(a) for a in args], check=True)

    # -- windows --

    def window(self, wid):
        """The window's state, or None when it has gone away meanwhile."""
        info = self.tool("xwininfo", "-id", str(wid))
        if info.returncode != 0:
            return None
        vals = {}
        for line in info.stdout.decode(errors="replace").splitlines():
            line = line.strip()
            for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height",
                        "Map State"):
                if line.startswith(key + ":"):
                    vals[key] = line.split(":", 1)[1].strip()
        if vals.get("Map State") != "IsViewable":
            return None
        name = self.tool("xdotool", "getwindowname", str(wid)).stdout.decode(
            "utf-8", errors="replace").rstrip("\n")
        frame = (0, 0, 0, 0)
        fe = self.xprop("-id", str(wid), "_NET_FRAME_EXTENTS")
        if "=" in fe:
            frame = tuple(int(v) for v in fe.split("=", 1)[1].split(","))
        return Win(wid, name, int(vals["Absolute upper-left X"]), int(vals["Absolute upper-left Y"]),
                   int(vals["Width"]), int(vals["Height"]), frame)

    def windows(self, pid):
        """The visible top-level windows of a process."""
        r = self.tool("xdotool", "search", "--onlyvisible", "--pid", str(pid))
        wins = []
        for line in r.stdout.decode().split():
            w = self.window(int(line))
            if w is not None:
                wins.append(w)
        return wins

    def allowed_actions(self, win):
        """What the window manager lets the user do with a window (_NET_WM_ALLOWED_ACTIONS)."""
        out = self.xprop("-id", str(win.id), "_NET_WM_ALLOWED_ACTIONS")
        if "=" not in out:
            return set()
        return {a.strip().replace("_NET_WM_ACTION_", "") for a in out.split("=", 1)[1].split(",")}

    def icons(self, win):
        """The window's icons as the window manager gets them (_NET_WM_ICON): a list of
        (width, height, [0xAARRGGBB, ...])."""
        out = self.xprop("-id", str(win.id), "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        if "=" not in out:
            return []
        vals = [int(v) for v in out.split("=", 1)[1].split(",")]
        icons, i = [], 0
        while i + 2 <= len(vals):
            w, h = vals[i], vals[i + 1]
            icons.append((w, h, vals[i + 2:i + 2 + w * h]))
            i += 2 + w * h
        return icons

    def active_window(self):
        r = self.tool("xdotool", "getactivewindow")
        return int(r.stdout) if r.returncode == 0 and r.stdout.strip() else None

    # -- input --

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", *keys)

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)

    def move(self, x, y):
        self.xdotool("mousemove", int(x), int(y))

    def click(self, x, y, button=1, repeat=1):
        self.xdotool("mousemove", int(x), int(y))
        time.sleep(0.05)
        self.xdotool("click", "--repeat", repeat, "--delay", 80, button)

    def drag(self, x0, y0, x1, y1, steps=8):
        """Press at one point, move in steps, release at the other: a person's drag."""
        self.xdotool("mousemove", int(x0), int(y0))
        time.sleep(0.05)
        self.xdotool("mousedown", 1)
        for i in range(1, steps + 1):
            self.xdotool("mousemove", int(x0 + (x1 - x0) * i / steps),
                         int(y0 + (y1 - y0) * i / steps))
            time.sleep(0.03)
        time.sleep(0.05)
        self.xdotool("mouseup", 1)

    # -- screen --

    def screenshot(self, path, win=None, outer=True, client=False):
        """The whole screen, or one window with (outer) or without (client) its frame."""
        args = ["import", "-window", "root"]
        if win is not None:
            if client:
                args += ["-crop", f"{win.w}x{win.h}+{win.x}+{win.y}"]
            else:
                args += ["-crop", f"{win.outer_w}x{win.outer_h}+{win.outer_x}+{win.outer_y}"]
            args += ["+repage"]
        self.tool(*args, str(path), check=True, timeout=30)
        return path

    def grab(self, x, y, w, h):
        """The screen's pixels in a rectangle."""
        path = os.path.join(self.workdir, "grab.png")
        self.tool("import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path,
                  check=True, timeout=30)
        return Image.load(path)

    # -- clipboard, through a second client --

    def clipboard_targets(self):
        r = self.tool("xclip", "-o", "-selection", "clipboard", "-t", "TARGETS")
        return r.stdout.decode(errors="replace").split() if r.returncode == 0 else []

    def clipboard_get(self, target):
        r = self.tool("xclip", "-o", "-selection", "clipboard", "-t", target)
        return r.stdout if r.returncode == 0 else None

    def clipboard_offer(self, path, target):
        """xclip owns the clipboard with one file in one format, until stopped."""
        p = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                              str(path)], env=self.env(), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.insert(0, p)
        # xclip owns the selection once it answers for it.
        wait_for(lambda: target in self.clipboard_targets(), f"xclip to offer {target}", timeout=10)
        return p


# End a process we started, and everything it started, by its own process group.
stop = xdisplay.stop


class Rupelo:
    """The built program, started as a user would start it."""

    def __init__(self, x, exe, args=(), cwd=None, env=None, unset=("QT_QPA_PLATFORM",)):
        self.x = x
        e = x.env()
        for k in unset:
            e.pop(k, None)
        for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS"):
            e.pop(k, None)
        e["SDL_AUDIODRIVER"] = "dummy"
        e.update(env or {})
        self.log_path = os.path.join(x.workdir, f"rupelo-{len(x.procs)}.log")
        log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([exe, *args], cwd=cwd, env=e, stdout=log, stderr=log,
                                     start_new_session=True)
        x.procs.insert(0, self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def log(self):
        try:
            return open(self.log_path, errors="replace").read()[-2000:]
        except OSError:
            return ""

    def diagnosis(self):
        """What the process is doing and which windows the X server has, for a report."""
        lines = []
        try:
            status = open(f"/proc/{self.pid}/status").read()
            lines.append(" ".join(l for l in status.splitlines() if l.startswith(("State", "Threads"))))
            lines.append("wchan: " + open(f"/proc/{self.pid}/wchan").read())
        except OSError:
            pass
        tree = self.x.tool("xwininfo", "-root", "-tree").stdout.decode(errors="replace")
        lines.append("X windows:\n" + "\n".join(tree.splitlines()[:40]))
        return "\n".join(lines)

    def alive(self):
        return self.proc.poll() is None

    def windows(self):
        return self.x.windows(self.pid)

    def wait_window(self, name, timeout=30, settle=True):
        """The visible window of this name; with settle, once its geometry stops changing
        (the window manager frames and places a window in several steps)."""
        seen = []

        def find():
            if not self.alive():
                raise Fail(f"rupelo ended (rc {self.proc.returncode}) while waiting for "
                           f"{name!r}\n{self.log()}")
            seen[:] = self.windows()
            for w in seen:
                if w.name == name:
                    return w
            return None
        try:
            w = wait_for(find, f"a window {name!r}", timeout=timeout)
        except Fail as e:
            raise Fail(f"{e}; windows seen: {seen}\nprogram's log:\n{self.log()}"
                       f"\n{self.diagnosis()}") from None
        if not settle:
            return w
        return self.settled(w)

    def settled(self, w, quiet=0.3, timeout=10):
        deadline = time.monotonic() + timeout
        last, since = repr(w), time.monotonic()
        while time.monotonic() < deadline:
            time.sleep(0.05)
            cur = self.x.window(w.id)
            if cur is None:
                return w
            if repr(cur) != last:
                last, since, w = repr(cur), time.monotonic(), cur
            elif time.monotonic() - since >= quiet:
                return cur
        return w

    def wait_gone(self, name, timeout=20):
        wait_for(lambda: not any(w.name == name for w in self.windows()),
                 f"the window {name!r} to close", timeout=timeout)

    def wait_exit(self, timeout=60, what="rupelo to end"):
        # A generous deadline: a passing run never waits for it, a loaded machine may need it.
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            left = ", ".join(repr(w.name) for w in self.windows()) or "none"
            raise Fail(f"waited {timeout} s for {what}; windows still shown: {left}") from None


def workdir(prefix="re2e-"):
    return tempfile.mkdtemp(prefix=prefix)
