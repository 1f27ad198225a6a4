"""The one place the suites and the benchmarks get an X server from: Xvfb on a free display
of the range RUPELO_TEST_DISPLAYS gives ("FIRST-LAST"), so that machines running several
checkouts' suites can give each a range of its own.

A display that is taken is waited for, up to a deadline, rather than given up: with fewer
displays than cases running at once a case is slower, never left out. Under ctest with the
resource file this file writes (--ctest-resources; each build tree's displays.cmake has
ctest write it anew at the start of every run), ctest hands each case the display it may
take and starts no more cases than there are displays.

Imported by the real-window suite; run as a program by the C++ suites and benchmarks
(tests/support/xdisplay.h):
    xdisplay.py [--screen WxHxD] [--log FILE]   the server's display (":N") on a line of its
                                                 own once it is ready; the server ends with
                                                 this process (SIGTERM, or its standard
                                                 input closed when that is a pipe)
    xdisplay.py --ctest-resources               ctest's resource file for the range
"""
import json
import os
import select
import signal
import stat
import subprocess
import sys
import time

DEFAULT_RANGE = (90, 159)
# Long enough for the cases ahead to end and free a display, short of a case's time-out.
DEFAULT_WAIT = 180.0


class NoDisplay(Exception):
    """No server could be had; the message says why."""


def display_range():
    """The displays that may be taken: RUPELO_TEST_DISPLAYS's "FIRST-LAST", else the default."""
    text = os.environ.get("RUPELO_TEST_DISPLAYS", "")
    try:
        first, last = (int(v) for v in text.split("-"))
    except ValueError:
        if text:
            raise NoDisplay(f"RUPELO_TEST_DISPLAYS={text!r} is not FIRST-LAST")
        return DEFAULT_RANGE
    if not 0 <= first <= last:
        raise NoDisplay(f"RUPELO_TEST_DISPLAYS={text!r} is not FIRST-LAST with FIRST <= LAST")
    return first, last


def ctest_display():
    """The display ctest gave this case from the resource file, if it gave one."""
    for k in range(int(os.environ.get("CTEST_RESOURCE_GROUP_COUNT", "0") or 0)):
        for part in os.environ.get(f"CTEST_RESOURCE_GROUP_{k}_DISPLAYS", "").split(";"):
            fields = dict(f.split(":", 1) for f in part.split(",") if ":" in f)
            if fields.get("id", "").isdigit():
                return int(fields["id"])
    return None


def ctest_resources():
    first, last = display_range()
    return {"version": {"major": 1, "minor": 0},
            "local": [{"displays": [{"id": str(n), "slots": 1} for n in range(first, last + 1)]}]}


def _taken(n):
    """Another server has the display: its lock names a live process. A lock left by a
    server that died is not a taking (Xvfb clears it); a refusal settles any race."""
    try:
        with open(f"/tmp/.X{n}-lock") as f:
            pid = int(f.read().strip() or "0")
    except FileNotFoundError:
        return False
    except (OSError, ValueError):
        return True
    if pid <= 0:
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _try(n, screen, log):
    """Xvfb on :n, once it says it is ready; None when the display is taken."""
    # -displayfd: the server writes its display number once it is ready, and closes the pipe
    # unwritten when the display is taken, so a server that someone else started on the same
    # display at the same moment is never mistaken for ours.
    rfd, wfd = os.pipe()
    p = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                          "-displayfd", str(wfd)],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(wfd,),
                         start_new_session=True)
    os.close(wfd)
    ready = b""
    try:
        deadline = time.monotonic() + 15
        while not ready.endswith(b"\n"):
            if not select.select([rfd], [], [], max(0.0, deadline - time.monotonic()))[0]:
                break
            chunk = os.read(rfd, 16)
            if not chunk:
                break
            ready += chunk
    except BaseException:
        # Ended meanwhile (a signal): the server it started goes with it.
        stop(p)
        raise
    finally:
        os.close(rfd)
    if ready.strip() == str(n).encode() and p.poll() is None:
        return p
    stop(p)
    return None


def start_xvfb(screen="1024x768x24", log_path=os.devnull, wait=None):
    """Xvfb on a free display of the range: (its process, ":N"). Waits for one to come free
    for `wait` seconds (RUPELO_TEST_DISPLAY_WAIT, else DEFAULT_WAIT); raises NoDisplay then."""
    first, last = display_range()
    if wait is None:
        wait = float(os.environ.get("RUPELO_TEST_DISPLAY_WAIT", DEFAULT_WAIT))
    given = ctest_display()
    order = list(range(first, last + 1))
    if given is not None and first <= given <= last:
        order.remove(given)
        order.insert(0, given)
    deadline = time.monotonic() + wait
    with open(log_path, "ab") as log:
        while True:
            for n in order:
                if _taken(n):
                    continue
                p = _try(n, screen, log)
                if p:
                    return p, f":{n}"
            if time.monotonic() >= deadline:
                break
            time.sleep(0.25)
    raise NoDisplay(f"no display of :{first}..:{last} (RUPELO_TEST_DISPLAYS) came free within {wait:g} s")


def stop(p, grace=3.0):
    """End a process we started, and everything it started, by its own process group."""
    if p.poll() is not None:
        return
    try:
        os.killpg(p.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        p.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        p.wait()


def main(argv):
    if argv[1:] == ["--ctest-resources"]:
        try:
            print(json.dumps(ctest_resources(), indent=1))
        except NoDisplay as e:
            print(f"xdisplay: {e}", file=sys.stderr)
            return 1
        return 0
    screen, log_path, args = "1024x768x24", os.devnull, argv[1:]
    while args:
        if args[0] == "--screen" and len(args) > 1:
            screen, args = args[1], args[2:]
        elif args[0] == "--log" and len(args) > 1:
            log_path, args = args[1], args[2:]
        else:
            print(f"xdisplay: unknown argument {args[0]!r}", file=sys.stderr)
            return 2

    def end(signum, frame):
        raise SystemExit(0)
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, end)
    server = None
    try:
        server, name = start_xvfb(screen, log_path)
        print(name, flush=True)
        # Standard input closed (a pipe whose writer has gone) ends the server too, so one
        # left by a caller that died does not keep its display.
        watch = [0] if stat.S_ISFIFO(os.fstat(0).st_mode) else []
        while server.poll() is None:
            r = select.select(watch, [], [], 0.5)[0]
            if r and not os.read(0, 4096):
                break
        return 0 if server.poll() is None else 1
    except NoDisplay as e:
        print(f"xdisplay: {e}", file=sys.stderr)
        return 1
    except FileNotFoundError:
        print("xdisplay: Xvfb is not installed", file=sys.stderr)
        return 1
    finally:
        if server:
            stop(server)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
