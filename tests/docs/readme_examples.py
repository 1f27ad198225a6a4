"""The README's command examples, run: every command of a transcript (a code block of "$ "
lines) prints what the README shows after it, and every rupelo-render command of a plain
code block runs and prints nothing. The examples are read from the README at each run, so
they cannot drift from the program.

Each block runs in a folder of its own holding what the examples name: assets/astronaut.bmp,
build/ (the build tree), photos/ with 200 copies of the portrait (and p201.bmp, not a
picture, for the block that shows it), with the programs on PATH as once installed.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Run by the package's tests with a stand-in for ssh (package_parallel_sshlogin).
ELSEWHERE = ("--sshlogin",)


def blocks(readme):
    """The README's code blocks, each as its line number and its lines."""
    out, cur, start = [], None, 0
    for n, line in enumerate(readme.splitlines(), 1):
        if line.startswith("```"):
            if cur is None:
                cur, start = [], n + 1
            else:
                out.append((start, cur))
                cur = None
        elif cur is not None:
            cur.append(line)
    return out


def commands(lines):
    """(line index, command, shown output or None) for a block: a transcript's "$ " commands
    with the lines after them, or a plain block's rupelo-render commands. A line ending in a
    backslash goes on on the next."""
    transcript = any(l.startswith("$ ") for l in lines)
    out, i = [], 0
    while i < len(lines):
        line = lines[i]
        start = i
        if transcript and not line.startswith("$ "):
            i += 1
            continue
        cmd = line[2:] if transcript else line
        while cmd.endswith("\\") and i + 1 < len(lines):
            i += 1
            cmd = cmd[:-1] + " " + lines[i].strip()
        i += 1
        if transcript:
            shown = []
            while i < len(lines) and not lines[i].startswith("$ "):
                shown.append(lines[i])
                i += 1
            out.append((start, cmd, shown))
        elif "rupelo-render" in cmd and not cmd.lstrip().startswith("#"):
            out.append((start, cmd, None))
    return out


def folder(source, build, with_bad):
    d = tempfile.mkdtemp(prefix="readme-")
    os.makedirs(os.path.join(d, "assets"))
    portrait = os.path.join(source, "assets", "astronaut.bmp")
    shutil.copy(portrait, os.path.join(d, "assets", "astronaut.bmp"))
    os.symlink(build, os.path.join(d, "build"))
    os.makedirs(os.path.join(d, "photos"))
    for k in range(1, 201):
        os.link(os.path.join(d, "assets", "astronaut.bmp"), os.path.join(d, "photos", f"p{k:03d}.bmp"))
    if with_bad:
        with open(os.path.join(d, "photos", "p201.bmp"), "w") as f:
            f.write("not a picture\n")
    home = os.path.join(d, ".home")
    os.makedirs(os.path.join(home, ".parallel"))
    open(os.path.join(home, ".parallel", "will-cite"), "w").close()
    return d, home


def run(cmd, cwd, env, last, shown):
    """The command's standard output and error together, and its exit status. A command the
    README notes opens a window runs offscreen and is ended once it has said what it says."""
    script = f"(exit {last}); {cmd}"
    window = re.search(r"#.*\bwindow\b", cmd)
    e = dict(env)
    if window:
        e["QT_QPA_PLATFORM"] = "offscreen"
    p = subprocess.Popen(["bash", "-c", script], cwd=cwd, env=e, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, start_new_session=True)
    if not window:
        try:
            out, _ = p.communicate(timeout=300)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            out, _ = p.communicate()
        return out.decode("utf-8", errors="replace"), p.returncode
    os.set_blocking(p.stdout.fileno(), False)
    got, deadline = b"", time.monotonic() + 30
    while time.monotonic() < deadline and got.decode(errors="replace").count("\n") < len(shown):
        chunk = p.stdout.read()
        if chunk:
            got += chunk
        elif p.poll() is not None:
            break
        time.sleep(0.05)
    if p.poll() is None:
        os.killpg(p.pid, signal.SIGTERM)
    p.wait()
    return got.decode("utf-8", errors="replace"), 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    args = ap.parse_args()
    build, source = os.path.abspath(args.build), os.path.abspath(args.source)
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    failures, ran = [], 0
    for start, lines in blocks(readme):
        cmds = commands(lines)
        if not cmds:
            continue
        d, home = folder(source, build, any("p201" in l for l in lines))
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700)
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime, LC_ALL="C.UTF-8", PATH=build + os.pathsep + env.get("PATH", ""),
                   SDL_AUDIODRIVER="dummy")
        last = 0
        try:
            for i, cmd, shown in cmds:
                where = f"README.md:{start + i}"
                if any(w in cmd for w in ELSEWHERE):
                    print(f"{where}: not run here (the package's tests run it): {cmd}")
                    continue
                out, last = run(cmd, d, env, last, shown or [])
                ran += 1
                lines_out = [l.rstrip() for l in out.splitlines()]
                wanted = [l.rstrip() for l in shown] if shown is not None else []
                if lines_out != wanted:
                    failures.append(f"{where}: $ {cmd}\n--- the README shows\n" + "\n".join(wanted)
                                    + "\n--- the program printed\n" + "\n".join(lines_out))
                elif shown is None and last != 0:
                    failures.append(f"{where}: {cmd} exited {last}")
                else:
                    print(f"{where}: as shown: {cmd}")
        finally:
            shutil.rmtree(d, ignore_errors=True)
    for f in failures:
        print(f"FAIL {f}\n")
    print(f"{ran - len(failures)} passed, {len(failures)} failed")
    return 1 if failures or not ran else 0


if __name__ == "__main__":
    sys.exit(main())
