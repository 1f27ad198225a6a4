#!/usr/bin/env python3
"""The Debian package seen from outside: what it holds and depends on, what lintian and
appstreamcli say of it, and its programs, manual pages and completion unpacked from it
(dpkg -x) into a temporary root and run from there.

    test_package.py --build BUILD --source SOURCE --debdir DIR CASE

The case "build" makes the package into DIR (the other cases' fixture); --list prints the
cases. Exit code 77 means skipped, with the reason on standard output.
"""
import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

SKIP_CODE = 77
PACKAGE = "rupelo"
METAINFO = "usr/share/metainfo/io.github.rupelo.rupelo.metainfo.xml"
FONTS = ("fonts-ipafont-gothic", "fonts-ipafont-mincho", "fonts-liberation2")
SOUNDS = ("undo.wav", "scratch.wav", "dedasi.wav", "error.wav")
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
PROGRAMS = ("rupelo", "rupelo-render")
# Qt loads these at run time, so no library check sees them: the X platform, and the ICO
# reader for the error window's icon.
QT_PLUGINS = ("platforms/libqxcb.so", "imageformats/libqico.so", "imageformats/libqwebp.so",
              "imageformats/libqtiff.so")
PICTURE_EXTENSIONS = ("bmp", "dib", "png", "jpg", "jpeg", "jpe", "gif", "webp", "tif", "tiff", "heic", "heif",
                      "hif", "avif")


class Skip(Exception):
    pass


class Fail(AssertionError):
    pass


def check(cond, message):
    if not cond:
        raise Fail(message)


def run(*args, ok=True, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("timeout", 120)
    r = subprocess.run([str(a) for a in args], **kw)
    if ok and r.returncode != 0:
        raise Fail(f"{' '.join(map(str, args))} ended with {r.returncode}:\n"
                   f"{r.stdout.decode(errors='replace')}{r.stderr.decode(errors='replace')}")
    return r


def need_tool(name, package):
    path = shutil.which(name)
    if not path:
        raise Skip(f"{name} is not installed (Debian package {package}); ./run test installs it")
    return path


CASES = {}


def case(name, x=False):
    def register(fn):
        CASES[name] = (fn, x)
        return fn
    return register


class Ctx:
    def __init__(self, args):
        self.build, self.source, self.debdir = args.build, args.source, args.debdir
        self.tmp = tempfile.mkdtemp(prefix="rupelo-package-")
        self._root = None

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    @property
    def deb(self):
        debs = sorted(f for f in os.listdir(self.debdir) if f.endswith(".deb")) \
            if os.path.isdir(self.debdir) else []
        check(len(debs) == 1, f"expected one package in {self.debdir}, found {debs}")
        return os.path.join(self.debdir, debs[0])

    @property
    def root(self):
        """The package unpacked as dpkg would install it, under a temporary folder."""
        if self._root is None:
            self._root = os.path.join(self.tmp, "root")
            run("dpkg-deb", "-x", self.deb, self._root)
        return self._root

    def installed(self, path):
        return os.path.join(self.root, path)

    def version(self):
        """The version the built program reports: every version the package states agrees."""
        out = run(os.path.join(self.build, "rupelo-render"), "--version").stdout.decode()
        m = re.fullmatch(r"rupelo-render (\S+)\n", out)
        check(m, f"--version printed {out!r}")
        return m.group(1)

    def help_options(self):
        """{option: value name or None} as rupelo-render --help lists them, from the unpacked
        program: a line "  --opt VALUE  text", "  -o OUT  text" or "  -j, --jobs N  text"."""
        out = run(self.installed("usr/bin/rupelo-render"), "--help").stdout.decode()
        opts = {}
        for line in out.splitlines():
            m = re.match(r"  (-\S.*?)(?:\s{2,}|$)", line)
            if not m:
                continue
            for alt in m.group(1).split(", "):
                words = re.split(r"[ =]", alt, maxsplit=1)
                check(words[0] not in opts, f"--help lists {words[0]} twice")
                opts[words[0]] = words[1] if len(words) > 1 else None
        check("--help" in opts and "--rect" in opts, f"no option list found in --help:\n{out}")
        return opts


def control(ctx):
    out = run("dpkg-deb", "-f", ctx.deb).stdout.decode()
    fields, key = {}, None
    for line in out.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        else:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def depends_names(fields):
    """Package names in Depends, versions and alternatives aside."""
    names = set()
    for item in fields.get("Depends", "").split(","):
        for alt in item.split("|"):
            names.add(alt.strip().split(" ")[0].split(":")[0])
    names.discard("")
    return names


def owner(path):
    """The Debian package that installed a file, trying both sides of the merged /usr."""
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for p in candidates:
        r = run("dpkg", "-S", p, ok=False)
        if r.returncode == 0:
            return r.stdout.decode().split(":")[0].strip()
    raise Fail(f"no Debian package owns {path}")


# ---------------------------------------------------------------------------------------

@case("build")
def build(ctx):
    """The package, made by cpack from the build tree into its own folder."""
    shutil.rmtree(ctx.debdir, ignore_errors=True)
    os.makedirs(ctx.debdir)
    cpack = os.environ.get("CPACK", "cpack")
    run(cpack, "-G", "DEB", "--config", os.path.join(ctx.build, "CPackConfig.cmake"),
        "-B", ctx.debdir, timeout=600)
    # cpack leaves its staging tree beside the package.
    shutil.rmtree(os.path.join(ctx.debdir, "_CPack_Packages"), ignore_errors=True)
    print("made", ctx.deb)


@case("contents")
def contents(ctx):
    """dpkg-deb -c holds the programs, sounds, launcher, icons, metainfo, manual pages,
    completion, copyright and changelog; all of it under /usr, owned by root, with the
    usual modes."""
    arch = run("dpkg", "--print-architecture").stdout.decode().strip()
    want_name = f"{PACKAGE}_{ctx.version()}_{arch}.deb"
    check(os.path.basename(ctx.deb) == want_name, f"the package is {os.path.basename(ctx.deb)}, "
                                                  f"expected {want_name}")
    listing = run("dpkg-deb", "-c", ctx.deb).stdout.decode().splitlines()
    entries = {}
    for line in listing:
        mode, owner_, _size, _date, _time, name = line.split(None, 5)
        name = name.split(" -> ")[0]
        entries[name.lstrip(".").rstrip("/")] = (mode, owner_)
    files = {n for n, (m, _) in entries.items() if not m.startswith("d")}
    want = {f"/usr/bin/{p}" for p in PROGRAMS}
    want |= {f"/usr/share/rupelo/sounds/{s}" for s in SOUNDS}
    want |= {f"/usr/share/icons/hicolor/{s}x{s}/apps/rupelo.png" for s in ICON_SIZES}
    want |= {"/usr/share/applications/rupelo.desktop", "/" + METAINFO,
             "/usr/share/man/man1/rupelo.1.gz", "/usr/share/man/man1/rupelo-render.1.gz",
             "/usr/share/bash-completion/completions/rupelo-render",
             "/usr/share/doc/rupelo/copyright", "/usr/share/doc/rupelo/changelog.gz"}
    missing = sorted(want - files)
    check(not missing, f"missing from the package: {missing}")
    check(files == want, f"unexpected files in the package: {sorted(files - want)} (when they "
                         f"belong there, add them to the list above)")
    for name, (mode, who) in sorted(entries.items()):
        if not name:
            continue
        check((name == "/usr" or name.startswith("/usr/")) and not name.startswith("/usr/local"),
              f"{name} is outside /usr")
        check(who == "root/root", f"{name} belongs to {who}")
        expected = "drwxr-xr-x" if mode.startswith("d") else (
            "-rwxr-xr-x" if name.startswith("/usr/bin/") else "-rw-r--r--")
        check(mode == expected, f"{name} has mode {mode}, expected {expected}")
    # The sounds are the repository's own, byte for byte.
    for s in SOUNDS:
        with open(ctx.installed(f"usr/share/rupelo/sounds/{s}"), "rb") as a, \
                open(os.path.join(ctx.source, "assets", "sounds", s), "rb") as b:
            check(a.read() == b.read(), f"the packaged {s} differs from assets/sounds/{s}")


@case("depends")
def depends(ctx):
    """Depends names the package of every library the programs link, the packages of the Qt
    plugins they load, and the fonts."""
    fields = control(ctx)
    arch = run("dpkg", "--print-architecture").stdout.decode().strip()
    check(fields.get("Package") == PACKAGE, f"Package: {fields.get('Package')}")
    check(fields.get("Architecture") == arch, f"Architecture: {fields.get('Architecture')}")
    names = depends_names(fields)
    for f in FONTS:
        check(f in names, f"Depends lacks the font package {f}: {fields.get('Depends')}")
    for prog in PROGRAMS:
        exe = ctx.installed(f"usr/bin/{prog}")
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]",
                            run("readelf", "-d", exe).stdout.decode())
        check(needed, f"readelf found no libraries in {prog}")
        resolved = {}
        for line in run("ldd", exe).stdout.decode().splitlines():
            m = re.match(r"\s*(\S+) => (/\S+)", line)
            if m:
                resolved[m.group(1)] = m.group(2)
            # The dynamic loader, named outright (a program with thread-local data links it).
            m = re.match(r"\s*(/\S+) \(0x", line)
            if m:
                resolved[os.path.basename(m.group(1))] = m.group(1)
        for lib in needed:
            check(lib in resolved, f"ldd cannot find {lib} of {prog}")
            pkg = owner(resolved[lib])
            check(pkg in names, f"{prog} links {lib} from {pkg}, which Depends lacks: "
                                f"{fields.get('Depends')}")
    qtcore = next(p for l, p in resolved.items() if l.startswith("libQt6Core"))
    plugins = os.path.join(os.path.dirname(os.path.realpath(qtcore)), "qt6", "plugins")
    for plugin in QT_PLUGINS:
        pkg = owner(os.path.join(plugins, plugin))
        check(pkg in names, f"the Qt plugin {plugin} comes from {pkg}, which Depends lacks")
    # Every name and version in Depends is one apt can satisfy (a simulation installs nothing).
    if shutil.which("apt-get"):
        r = run("apt-get", "install", "-s", "--no-install-recommends", ctx.deb, ok=False,
                env=dict(os.environ, LC_ALL="C"))
        out = (r.stdout + r.stderr).decode(errors="replace")
        check(r.returncode == 0 and re.search(r"^Inst rupelo ", out, re.M),
              f"apt cannot install the package's Depends:\n{out}")


@case("versions")
def versions(ctx):
    """The package, its changelog, the metainfo's newest release and the manual pages all
    state the version the programs report."""
    v = ctx.version()
    check(control(ctx).get("Version") == v, f"Version: {control(ctx).get('Version')}, program {v}")
    with gzip.open(ctx.installed("usr/share/doc/rupelo/changelog.gz"), "rt") as f:
        top = f.readline()
    check(top.startswith(f"{PACKAGE} ({v}) "), f"the changelog starts {top!r}, program {v}")
    tree = ET.parse(ctx.installed(METAINFO))
    releases = [r.get("version") for r in tree.getroot().iter("release")]
    check(releases and releases[0] == v, f"the metainfo's releases {releases}, program {v}")
    for page in PROGRAMS:
        with gzip.open(ctx.installed(f"usr/share/man/man1/{page}.1.gz"), "rt") as f:
            th = next(l for l in f if l.startswith(".TH"))
        check(f'"rupelo {v}"' in th, f"{page}(1) says {th.strip()!r}, program {v}")


@case("lintian")
def lintian(ctx):
    """lintian finds no error in the package (its warnings and notes are printed)."""
    need_tool("lintian", "lintian")
    r = run("lintian", "--display-info", "--fail-on", "error", ctx.deb, ok=False, timeout=300)
    out = (r.stdout + r.stderr).decode(errors="replace")
    print(out)
    errors = [l for l in out.splitlines() if l.startswith("E: ")]
    check(r.returncode == 0 and not errors, f"lintian reports errors (exit {r.returncode}):\n"
                                            + "\n".join(errors))


@case("appstream")
def appstream(ctx):
    """appstreamcli accepts the metainfo; it launches the packaged desktop file, provides
    both programs and shows the README's screenshots."""
    need_tool("appstreamcli", "appstream")
    path = ctx.installed(METAINFO)
    r = run("appstreamcli", "validate", "--no-net", "--explain", path, ok=False)
    out = (r.stdout + r.stderr).decode(errors="replace")
    print(out)
    check(r.returncode == 0, f"appstreamcli validate failed:\n{out}")
    root = ET.parse(path).getroot()
    launch = [l.text for l in root.iter("launchable")]
    check(launch and all(os.path.exists(ctx.installed(f"usr/share/applications/{d}"))
                         for d in launch), f"launchables {launch} are not in the package")
    binaries = {b.text for b in root.iter("binary")}
    check(binaries == set(PROGRAMS), f"the metainfo provides {binaries}")
    check(root.find("project_license") is not None and root.find("content_rating") is not None,
          "no licence or content rating")
    with open(os.path.join(ctx.source, "README.md"), encoding="utf-8") as f:
        readme_shots = set(re.findall(r"\((docs/screenshots/[^)]+\.png)\)", f.read()))
    shots = {i.text for i in root.iter("image")}
    check(readme_shots, "the README shows no screenshots")
    for s in readme_shots:
        check(any(u.endswith("/" + s) for u in shots), f"the metainfo lacks the README's {s}")
        check(os.path.exists(os.path.join(ctx.source, s)), f"{s} is not in the repository")


def rendered_man(path, env_extra=None):
    """A manual page as man shows it, 80 columns, and what groff warned on the way."""
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80", MAN_KEEP_FORMATTING="")
    env.update(env_extra or {})
    r = run("man", "--warnings", "-E", "UTF-8", "-l", path, env=env, ok=False)
    text = re.sub(r".\x08", "", r.stdout.decode("utf-8", errors="replace"))
    return r, text


@case("man")
def man(ctx):
    """Both manual pages render with no warning and have a whatis line; rupelo-render(1)
    documents exactly the options of --help, each with the same value name."""
    need_tool("man", "man-db")
    for page in PROGRAMS:
        path = ctx.installed(f"usr/share/man/man1/{page}.1.gz")
        r, text = rendered_man(path)
        warnings = r.stderr.decode(errors="replace").strip()
        check(r.returncode == 0 and not warnings, f"man -l {page}.1.gz warns:\n{warnings}")
        check(text.startswith(f"{page.upper()}(1)"), f"{page}(1) begins {text[:40]!r}")
        r = run("lexgrog", path, ok=False)
        check(r.returncode == 0 and f'"{page} - ' in r.stdout.decode(),
              f"no whatis line in {page}(1): {r.stdout.decode()}{r.stderr.decode()}")
        # `man NAME` finds it where the package puts it.
        r = run("man", "-M", ctx.installed("usr/share/man"), "-w", page, ok=False)
        check(r.returncode == 0, f"man -M ... -w {page} finds nothing")

    _, text = rendered_man(ctx.installed("usr/share/man/man1/rupelo-render.1.gz"))
    m = re.search(r"^OPTIONS\n(.*?)^\S", text, re.S | re.M)
    check(m, "rupelo-render(1) has no OPTIONS section")
    documented = {}
    lines = m.group(1).splitlines()
    for i, line in enumerate(lines):
        if re.match(r" {7}-", line):
            words = line.split()
            documented[words[0].rstrip(",")] = words[1] if len(words) > 1 else None
            # Its words follow at once (help2man splits an entry it misreads with a gap).
            check(len(words) > 2 or (i + 1 < len(lines) and re.match(r" {14}\S", lines[i + 1])),
                  f"rupelo-render(1): {words[0]} is not followed by its description")
    helped = ctx.help_options()
    undocumented = sorted(set(helped) - set(documented))
    check(not undocumented, f"rupelo-render(1) does not document {undocumented}")
    extra = sorted(set(documented) - set(helped))
    check(not extra, f"rupelo-render(1) documents {extra}, which --help does not list")
    for opt, value in helped.items():
        if value:
            check(documented[opt] == value, f"rupelo-render(1) gives {opt} the value "
                                            f"{documented[opt]!r}, --help {value!r}")


COMPLETE = r'''
source /usr/share/bash-completion/bash_completion
# Found as bash-completion finds it on Tab: by the command's name under $XDG_DATA_DIRS.
__load_completion rupelo-render
complete -p rupelo-render >/dev/null || { echo "no completion registered"; exit 3; }
line=$1
COMP_LINE=$line
COMP_POINT=${#line}
eval "COMP_WORDS=($line)"
[[ $line == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_rupelo_render rupelo-render "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''


@case("completion")
def completion(ctx):
    """Tab after rupelo-render offers exactly the options of --help, folders after
    --out-dir, any file after -o, pictures and folders where a picture goes, and nothing
    where a number or rectangle goes."""
    need_tool("bash", "bash")
    if not os.path.exists("/usr/share/bash-completion/bash_completion"):
        raise Skip("bash-completion is not installed; ./run test installs it")
    helped = ctx.help_options()
    work = os.path.join(ctx.tmp, "work")
    os.makedirs(os.path.join(work, "sub"))
    files = ["a.bmp", "b.PNG", "c.jpg", "d.webp", "e.HEIC", "f.avif", "g.tif", "notes.txt", "-x.bmp"]
    for f in files:
        open(os.path.join(work, f), "wb").close()
    pictures = {f for f in files if f.rsplit(".", 1)[1].lower() in PICTURE_EXTENSIONS}
    everything = set(files) | {"sub"}
    exe = ctx.installed("usr/bin/rupelo-render")
    cases = [
        ("-", set(helped)),
        ("--", {o for o in helped if o.startswith("--")}),
        ("--de", {o for o in helped if o.startswith("--de")}),
        ("--force --q", {o for o in helped if o.startswith("--q")}),
        ("--rect ", set()),
        ("--degree ", set()),
        ("--jobs ", set()),
        ("--format ", {"bmp", "png", "jpg", "webp", "tif", "heic", "avif"}),
        ("--format w", {"webp"}),
        ("--format a", {"avif"}),
        ("--out-dir ", {"sub"}),
        ("--out-dir=", {"sub"}),
        ("-o ", everything),
        ("--rect 1,1,5,5 ", pictures | {"sub"}),
        ("--rect 1,1,5,5 -- -", {"-x.bmp"}),
    ]
    script = os.path.join(ctx.tmp, "complete.sh")
    with open(script, "w") as f:
        f.write(COMPLETE)
    env = dict(os.environ, XDG_DATA_DIRS=ctx.installed("usr/share"),
               BASH_COMPLETION_USER_DIR=os.path.join(ctx.tmp, "no-user-completions"))
    for line, want in cases:
        r = run("bash", "--norc", "--noprofile", script, f"{exe} {line}", cwd=work, env=env,
                ok=False, timeout=60)
        got_list = [w for w in r.stdout.decode().split("\n") if w]
        got = set(got_list)
        check(r.returncode == 0, f"completing {line!r} failed: {r.stdout.decode()}"
                                 f"{r.stderr.decode()}")
        check(len(got) == len(got_list), f"completing {line!r} offers duplicates: {got_list}")
        check(got == want, f"completing {line!r}: offered {sorted(got)}, expected {sorted(want)}")


def render_env():
    env = dict(os.environ)
    env.pop("LD_LIBRARY_PATH", None)
    env.pop("QT_PLUGIN_PATH", None)
    return env


@case("installed_render")
def installed_render(ctx):
    """The unpacked rupelo-render, started from elsewhere, renders what the build tree's
    rendering does, and the batch with GNU parallel, as the README shows it, gives the same
    files as one run."""
    exe = ctx.installed("usr/bin/rupelo-render")
    v = ctx.version()
    r = run(exe, "--version", env=render_env())
    check(r.stdout.decode() == f"rupelo-render {v}\n", f"--version: {r.stdout.decode()!r}")
    work = os.path.join(ctx.tmp, "work")
    pics = os.path.join(work, "photos")
    os.makedirs(pics)
    portrait = os.path.join(ctx.source, "assets", "astronaut.bmp")
    names = [f"p{i}.bmp" for i in range(6)]
    for n in names:
        shutil.copy(portrait, os.path.join(pics, n))
    rect = "100,125,170,170"
    run(os.path.join(ctx.build, "rupelo-render"), "--rect", rect, "--degree", "-60", "--quiet",
        "--out-dir", os.path.join(ctx.tmp, "want"), *[os.path.join(pics, n) for n in names])
    run(exe, "--rect", rect, "--degree", "-60", "--quiet", "--out-dir", "out",
        *[os.path.join("photos", n) for n in names], cwd=work, env=render_env())

    def same(folder, what):
        for n in names:
            with open(os.path.join(folder, n), "rb") as a, \
                    open(os.path.join(ctx.tmp, "want", n), "rb") as b:
                check(a.read() == b.read(), f"{what}: {n} differs from the build tree's")
    same(os.path.join(work, "out"), "the unpacked program")

    if shutil.which("parallel"):
        shutil.rmtree(os.path.join(work, "out"))
        r = run("sh", "-c", f"ls photos/*.bmp | parallel -j 3 {exe} --rect {rect} --degree -60 "
                            f"--jobs 1 --quiet --out-dir out {{}}", cwd=work, env=render_env())
        same(os.path.join(work, "out"), "parallel -j 3")
    else:
        print("GNU parallel is not installed: the batch with it was not tried")


# ssh to HOST, as parallel and rsync call it, runs the command in HOSTS/HOST with that
# folder as home: each "machine" has its own files, and nothing needs a network. Like sshd,
# it sets SHELL to the login shell: parallel's remote wrapper runs the job with $SHELL, and
# without it (CI starts us with no SHELL) the job silently does nothing and "succeeds".
FAKE_SSH = r'''#!/bin/sh
while [ $# -gt 0 ]; do case $1 in -*) shift;; *) break;; esac; done
host=$1; shift
[ "$1" = "--" ] && shift
echo "$host" >> "$FAKE_SSH_HOSTS/used"
SHELL=$(getent passwd "$(id -u)" | cut -d: -f7)
[ -x "$SHELL" ] || SHELL=/bin/sh
export SHELL
cd "$FAKE_SSH_HOSTS/$host" && HOME=$PWD exec sh -c "$*"
'''


def readme_command(source, marker):
    """The README's shell command that contains marker, its continuation lines joined."""
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        text = f.read()
    for block in re.findall(r"^```\n(.*?)^```", text, re.S | re.M):
        joined = re.sub(r"\\\n\s*", "", block)
        for line in joined.splitlines():
            if marker in line:
                return line.strip()
    raise Fail(f"the README shows no command with {marker!r}")


@case("parallel_sshlogin")
def parallel_sshlogin(ctx):
    """The README's command that spreads a batch over machines, run as written with ssh
    replaced by a stand-in that runs each "machine" in its own folder: every picture comes
    back rendered as one local run renders it, the inputs stay, and the machines keep no
    copy."""
    for tool, package in (("parallel", "parallel"), ("rsync", "rsync")):
        need_tool(tool, package)
    command = readme_command(ctx.source, "--sshlogin")
    hosts = sorted(set(re.findall(r"\d+/(\w+)", command)))
    check(command.startswith("ls photos/*.bmp | parallel ") and hosts,
          f"the README's command is not the expected form: {command}")
    work = os.path.join(ctx.tmp, "work")
    os.makedirs(os.path.join(work, "photos"))
    farm = os.path.join(ctx.tmp, "hosts")
    for h in hosts:
        os.makedirs(os.path.join(farm, h))
    fake = os.path.join(ctx.tmp, "fakessh")
    with open(fake, "w") as f:
        f.write(FAKE_SSH)
    os.chmod(fake, 0o755)
    portrait = os.path.join(ctx.source, "assets", "astronaut.bmp")
    names = [f"p{i:02}.bmp" for i in range(24)]
    for n in names:
        shutil.copy(portrait, os.path.join(work, "photos", n))
    m = re.search(r"--rect (\S+)", command)
    run(os.path.join(ctx.build, "rupelo-render"), "--rect", m.group(1), "--quiet", "--out-dir",
        os.path.join(ctx.tmp, "want"), *[os.path.join(work, "photos", n) for n in names])

    env = render_env()
    env["PATH"] = ctx.installed("usr/bin") + os.pathsep + env.get("PATH", "")
    env["FAKE_SSH_HOSTS"] = farm
    env.pop("SHELL", None)  # as CI starts us; each "machine" gets its login shell from ssh
    run("sh", "-c", command.replace("parallel ", f"parallel --ssh {fake} ", 1), cwd=work,
        env=env, timeout=240)
    for n in names:
        check(os.path.exists(os.path.join(work, "photos", n)), f"the input photos/{n} is gone")
        out = os.path.join(work, "out", n)
        check(os.path.exists(out), f"out/{n} did not come back")
        with open(out, "rb") as a, open(os.path.join(ctx.tmp, "want", n), "rb") as b:
            check(a.read() == b.read(), f"out/{n} differs from a local rendering")
    with open(os.path.join(farm, "used")) as f:
        used = set(f.read().split())
    check(used == set(hosts), f"the batch reached {sorted(used)}, not every one of {hosts}")
    for h in hosts:
        left = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(farm, h)) for f in fs]
        check(not left, f"{h} keeps {left}")


def wav_silent(path):
    """True when SDL's disk output holds only zero samples (or nothing yet)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return True
    return not any(data)


def argb_pixels(path, frame=None):
    """A picture's pixels as 0xAARRGGBB through ImageMagick, transparent ones as 0."""
    src = f"{path}[{frame}]" if frame is not None else path
    raw = run("convert", src, "-depth", "8", "rgba:-").stdout
    px = [(raw[i + 3] << 24) | (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2]
          for i in range(0, len(raw), 4)]
    return [0 if (v >> 24) == 0 else v for v in px]


def check_window_icon(x, win, art, what):
    """The window manager gets the artwork as the window's icon, pixel for pixel."""
    size = run("identify", "-format", "%w %h\n", art).stdout.decode().split("\n")[0].split()
    w, h = int(size[0]), int(size[1])
    icons = {(iw, ih): [0 if (v >> 24) == 0 else v for v in px] for iw, ih, px in x.icons(win)}
    check((w, h) in icons, f"{what}: no {w}x{h} window icon; sizes {sorted(icons)}")
    want = argb_pixels(art, 0)
    bad = sum(1 for a, b in zip(icons[(w, h)], want) if a != b)
    check(len(icons[(w, h)]) == len(want) and bad == 0,
          f"{what}: the window icon differs from {os.path.basename(art)} in {bad} pixels")


@case("installed_rupelo", x=True)
def installed_rupelo(ctx):
    """The unpacked rupelo shows its art (the window icons) and plays its sounds from the
    unpacked tree: with the sounds taken out of the tree it stays silent, so what it played
    came from there and not from another installed copy."""
    sys.path.insert(0, os.path.join(ctx.source, "tests", "e2e"))
    import harness  # the real-window suite's X session and process handling
    need_tool("convert", "imagemagick")
    art = os.path.join(ctx.source, "assets", "art")
    exe = ctx.installed("usr/bin/rupelo")
    try:
        with harness.XSession(ctx.tmp) as x:
            app = harness.Rupelo(x, exe, [os.path.join(ctx.source, "assets", "astronaut.bmp")],
                                 cwd=ctx.tmp, env={})
            main_w = app.wait_window("rupelo")
            check_window_icon(x, main_w, os.path.join(art, "rupelo.png"), "main window")
            harness.stop(app.proc)

            def error_window(root, audio):
                prog = os.path.join(root, "usr", "bin", "rupelo")
                a = harness.Rupelo(x, prog, ["no-such-picture.bmp"], cwd=ctx.tmp,
                                   env={"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": audio})
                return a, a.wait_window("エラー復帰")

            heard = os.path.join(ctx.tmp, "heard.raw")
            app, err = error_window(ctx.root, heard)
            check_window_icon(x, err, os.path.join(art, "erricon.ico"), "error window")
            started = time.monotonic()
            harness.wait_for(lambda: not wav_silent(heard), "error.wav from the unpacked tree "
                             "to reach the audio output", timeout=15)
            took = time.monotonic() - started
            harness.stop(app.proc)

            bare = os.path.join(ctx.tmp, "bare")
            shutil.copytree(ctx.root, bare, symlinks=True)
            shutil.rmtree(os.path.join(bare, "usr", "share", "rupelo", "sounds"))
            silent = os.path.join(ctx.tmp, "silent.raw")
            app, _ = error_window(bare, silent)
            # SDL writes its output as it goes; a second of it, and as long as the real
            # tree took to sound, is silence.
            harness.wait_for(lambda: os.path.exists(silent) and os.path.getsize(silent) >= 44100 * 4,
                             "a second of audio output", timeout=15)
            time.sleep(took)
            check(wav_silent(silent), "with the sounds removed from the unpacked tree the program "
                                      "still played one: it found another copy")
            harness.stop(app.proc)
    except harness.Skip as e:
        raise Skip(str(e))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--source")
    ap.add_argument("--debdir")
    ap.add_argument("--list", action="store_true")
    ap.add_argument("case", nargs="?")
    args = ap.parse_args()
    if args.list:
        print("\n".join(CASES))
        return 0
    fn, _ = CASES[args.case]
    if args.case != "build":
        need_tool("dpkg-deb", "dpkg")
    ctx = Ctx(args)
    try:
        fn(ctx)
    except Skip as e:
        print(f"skipped: {e}")
        return SKIP_CODE
    except AssertionError as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        ctx.close()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
