#!/usr/bin/env python3
"""The Debian package as a user meets it. Needs root: it installs and purges the package, in
a throwaway root (a private mount namespace with a tmpfs overlay over the whole system, entered
with chroot), so the machine's own packages are never changed: a board installed on it is
neither a failure nor touched. Where no such root can be made, the test is skipped.

From a built tree: packs it with CPack (DEB), checks the package's dependencies (worked out by
dpkg-shlibdeps), its files, desktop entry, icons, copyright, and runs lintian and
appstreamcli on it; installs it; starts `clapdeck` as the unprivileged user nobody, with a
HOME whose name has a space, quotes, "$" and "*", under a private Xvfb and a private
PulseAudio null sink:
  - the first start makes ~/.local/share/clapdeck/ with the program and the 49 demo effects and
    runs that copy; a click sounds on the sink; closing writes Config.ini there;
  - a second start puts back a stale executable, but keeps the user's own Sound/1.mp3 (its
    tone is heard), a deleted demo effect and Config.ini;
  - a third start leaves an up-to-date executable as it is;
then purges the package: none of the files it installed remain.

The checks share one package, packed once and installed once (one CTest entry); each can run
alone by name, on a package packed and installed for it.

Usage: package_test.py --build BUILD_FOLDER [--list] [--check NAME]...   (exits 77, skipped,
when not root or when no throwaway root can be made)
"""
import argparse
import contextlib
import glob
import os
import pwd
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import child_process as cp  # noqa: E402
import board_ui as ui  # noqa: E402  (the board's window, clicks and sound judging)
from named_checks import SKIPPED, Group, add_arguments, run  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from xvfb import Xvfb  # noqa: E402

PACKAGE = "clapdeck"
PROGRAM_DIR = "/usr/lib/clapdeck"
METAINFO = "/usr/share/metainfo/org.clapdeck.Clapdeck.metainfo.xml"
DESKTOP = "/usr/share/applications/org.clapdeck.Clapdeck.desktop"
ICON_SIZES = (16, 32, 48, 256)
USER, GROUP = "nobody", "nogroup"
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
Failure = ui.Failure


def expected_files():
    files = {"/usr/bin/clapdeck", "/usr/bin/clapdeck-remote", PROGRAM_DIR + "/Clapdeck",
             PROGRAM_DIR + "/modules/clapdeck-strip.so",
             DESKTOP, METAINFO,
             "/usr/share/man/man1/clapdeck.1.gz", "/usr/share/man/man1/clapdeck-remote.1.gz",
             "/usr/share/doc/clapdeck/copyright",
             "/usr/share/doc/clapdeck/changelog.gz"}
    files |= {"%s/Sound/%d.mp3" % (PROGRAM_DIR, n) for n in range(1, 50)}
    files |= {"/usr/share/icons/hicolor/%dx%d/apps/clapdeck.png" % (s, s) for s in ICON_SIZES}
    return files


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---- the package, before it is installed -----------------------------------------------

def build_package(build, out):
    cp.run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
            "-B", out])
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise Failure("cpack made %r" % debs)
    return debs[0]


def dependencies(deb):
    depends = cp.run(["dpkg-deb", "-f", deb, "Depends"])
    names = {d.strip().split()[0] for d in depends.split(",") if d.strip()}
    wanted = {"libqt6webenginewidgets6", "libqt6widgets6", "libmpg123-0", "libpulse0",
              "libsdl2-2.0-0", "libc6"}
    if not wanted <= names:
        raise Failure("Depends lacks %s: %s" % (sorted(wanted - names), depends))
    return True


def contents(deb):
    listing = cp.run(["dpkg-deb", "-c", deb]).splitlines()
    files, modes = set(), {}
    for line in listing:
        fields = line.split(None, 5)
        if fields[0].startswith("d"):
            continue
        path = fields[5][1:]
        files.add(path)
        modes[path] = fields[0]
    if files != expected_files():
        raise Failure("unexpected %s, missing %s" % (sorted(files - expected_files()),
                                                      sorted(expected_files() - files)))
    for path in ("/usr/bin/clapdeck", "/usr/bin/clapdeck-remote", PROGRAM_DIR + "/Clapdeck"):
        if modes[path] != "-rwxr-xr-x":
            raise Failure("%s is %s" % (path, modes[path]))
    return True


def lintian(deb):
    # Run as nobody: lintian advises against root.
    done = subprocess.run(["setpriv", "--reuid=" + USER, "--regid=" + GROUP,
                           "--clear-groups", "lintian", "--fail-on", "error", deb],
                          capture_output=True, text=True, env=dict(os.environ, HOME="/tmp"),
                          cwd="/tmp")
    said = (done.stdout + done.stderr).strip()
    print("lintian: " + (said.replace("\n", "\n         ") if said else "no tags"))
    return done.returncode == 0


# ---- the installed files ---------------------------------------------------------------

def png_size(path):
    data = read(path)
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise Failure(path + " is not a PNG")
    return struct.unpack(">II", data[16:24])


def desktop_entry():
    cp.run(["desktop-file-validate", DESKTOP])
    entry = read(DESKTOP).decode().splitlines()
    for line in ("Exec=clapdeck", "Icon=clapdeck", "Name=欢乐音匣",
                 "Categories=AudioVideo;Audio;", "Type=Application", "Actions=pause;stop;",
                 "Exec=clapdeck-remote pause", "Exec=clapdeck-remote stop"):
        if line not in entry:
            raise Failure("the desktop entry lacks " + line)
    return (shutil.which("clapdeck") == "/usr/bin/clapdeck"
            and shutil.which("clapdeck-remote") == "/usr/bin/clapdeck-remote")


def icons():
    for size in ICON_SIZES:
        path = "/usr/share/icons/hicolor/%dx%d/apps/clapdeck.png" % (size, size)
        if png_size(path) != (size, size):
            raise Failure("%s is %dx%d" % ((path,) + png_size(path)))
    return True


def metainfo():
    out = cp.run(["appstreamcli", "validate", "--no-net", METAINFO])
    print("appstreamcli: " + out.strip().replace("\n", " | "))
    return True


def copyright_file():
    text = " ".join(read("/usr/share/doc/clapdeck/copyright").decode().split())
    licence = read(os.path.join(SOURCE, "LICENSE")).decode().split("\n\n", 2)[2]
    return " ".join(licence.split()) in text.replace(" . ", " ")


# ---- the board, as an ordinary user ----------------------------------------------------

class User:
    """nobody with a private HOME and runtime folder, running clapdeck from the PATH."""

    def __init__(self, work):
        self.pw = pwd.getpwnam(USER)
        self.home = os.path.join(work, "home $HOME 'a b' *")
        self.runtime = os.path.join(work, "runtime")
        for folder, mode in ((self.home, 0o755), (self.runtime, 0o700)):
            os.makedirs(folder, mode=mode)
            os.chown(folder, self.pw.pw_uid, self.pw.pw_gid)
        self.folder = os.path.join(self.home, ".local", "share", "clapdeck")
        self.log = os.path.join(work, "program.log")
        self.proc = None

    def start(self, display, pulse):
        # Chromium's sandbox works for an unprivileged user here: it is left on.
        env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "USER": USER,
               "LOGNAME": USER, "LANG": "C.UTF-8", "DISPLAY": display,
               "XDG_RUNTIME_DIR": self.runtime, "PULSE_SERVER": pulse.server,
               "QT_QPA_PLATFORM": "xcb"}
        self.proc = cp.spawn(["setpriv", "--reuid=" + USER, "--regid=" + GROUP,
                              "--clear-groups", "--", "clapdeck"],
                             env=env, log=self.log, cwd="/", start_new_session=True)
        return self.proc

    def end(self):
        """Ends what is left of the user's processes (the browser's helpers included)."""
        if self.proc is not None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            cp.kill(self.proc)
            self.proc = None

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def own(self, path):
        os.chown(path, self.pw.pw_uid, self.pw.pw_gid)


def window(display):
    return ui.wait_until(lambda: ui.main_window(display), "the main window", timeout=40)


def click_sounds(board, recorder, number, judge, what):
    """Clicks effect `number` after a moment of silence; True once judge(window) holds."""
    ui.wait_until(lambda: ui.rms(ui.recent_mono(recorder)) < 0.01, "silence before " + what)
    board.click_effect(number)
    return ui.wait_until(lambda: judge(ui.recent_mono(recorder)), what)


def close(user, display, wid):
    ui.close_window(display, wid)
    return ui.wait_exit(user.proc, "close") == 0


def run_board(user, display, pulse, recorder, results, first):
    user.start(display, pulse)
    try:
        found = []
        if not ui.check(results, "%s start: the window appears" % ("first" if first else "second"),
                         lambda: found.append(window(display)) or True):
            return
        wid, x, y = found[0]
        board = ui.Board(display, wid, x, y)
        board.wait_painted()

        def runs_copy():
            exe = os.readlink("/proc/%d/exe" % user.proc.pid)
            if exe != user.path("Clapdeck"):
                raise Failure("runs " + exe)
            if read(exe) != read(PROGRAM_DIR + "/Clapdeck"):
                raise Failure("the user's executable is not the installed one")
            if read(user.path("clapdeck-strip.so")) != read(PROGRAM_DIR + "/modules/clapdeck-strip.so"):
                raise Failure("the user's web strip module is not the installed one")
            return os.stat(exe).st_uid == user.pw.pw_uid
        if first:
            ui.check(results, "first start runs the user's own copy in ~/.local/share/clapdeck",
                      runs_copy)

            def demo_effects():
                for n in range(1, 50):
                    if read(user.path("Sound", "%d.mp3" % n)) != read(
                            "%s/Sound/%d.mp3" % (PROGRAM_DIR, n)):
                        raise Failure("Sound/%d.mp3 differs from the demo effect" % n)
                return True
            ui.check(results, "the 49 demo effects are copied beside it", demo_effects)
            ui.check(results, "a click plays on the sink", lambda: click_sounds(
                board, recorder, 1, lambda w: ui.rms(w) > 0.01, "effect 1 to sound"))
            ui.check(results, "closing writes Config.ini into the user's folder",
                      lambda: close(user, display, wid)
                      and read(user.path("Config.ini")) == b"[App]\nVolume=100\n")
        else:
            ui.check(results, "a stale executable is replaced by the installed one", runs_copy)
            ui.check(results, "the user's own Sound/1.mp3 plays", lambda: click_sounds(
                board, recorder, 1, lambda w: ui.tone_power(w, 440.0) > 0.6,
                "the user's 440 Hz effect"))
            ui.check(results, "Config.ini kept, a deleted effect stays deleted",
                      lambda: close(user, display, wid)
                      and read(user.path("Config.ini")) == b"[App]\nVolume=35\n"
                      and not os.path.exists(user.path("Sound", "49.mp3")))
    finally:
        user.end()


def check_user(work, results):
    user = User(work)
    pulse = ps.PulseSandbox(shared=True).start()  # the user reaches the server's socket
    recorder = None
    try:
        recorder = ps.MonitorRecorder(pulse, latency_ms=10)
        ui.wait_until(lambda: recorder.frames() > 3 * ps.RATE, "the recorder to warm up")
        with Xvfb() as x:
            run_board(user, x.display, pulse, recorder, results, first=True)
            if not os.path.exists(user.path("Config.ini")):
                return
            # The user's changes, and an executable from an older version of the package.
            mine = user.path("Sound", "1.mp3")
            ps.make_mp3(mine, 8, "sine", "440", "vol", "0.5")
            user.own(mine)
            os.remove(user.path("Sound", "49.mp3"))
            with open(user.path("Config.ini"), "wb") as f:
                f.write(b"[App]\nVolume=35\n")
            with open(user.path("Clapdeck"), "wb") as f:
                f.write(b"#!/bin/sh\nexit 3\n")
            os.utime(user.path("Clapdeck"), (1e9, 1e9))
            my_effect = read(mine)
            run_board(user, x.display, pulse, recorder, results, first=False)
            ui.check(results, "the user's Sound/1.mp3 is left as it was",
                      lambda: read(mine) == my_effect)

            def third_start():
                before = os.stat(user.path("Clapdeck"))
                user.start(x.display, pulse)
                try:
                    window(x.display)
                    after = os.stat(user.path("Clapdeck"))
                    return (after.st_ino, after.st_mtime_ns) == (before.st_ino,
                                                                  before.st_mtime_ns)
                finally:
                    user.end()
            ui.check(results, "an up-to-date executable is left as it is", third_start)
    finally:
        user.end()
        if recorder:
            recorder.stop()
        pulse.stop()


# ---- removal ---------------------------------------------------------------------------

def installed():
    return "install ok installed" in cp.run(
        ["dpkg-query", "-W", "-f=${Status}", PACKAGE], check=False)


def nothing_left(listed):
    cp.run(["dpkg", "--purge", PACKAGE])
    left = []
    for path in listed:
        if not os.path.lexists(path):
            continue
        # A folder that stays must be another package's (/usr/share/applications...).
        if not os.path.isdir(path) or not cp.succeeds(["dpkg-query", "-S", path]):
            left.append(path)
    if left:
        raise Failure("left after purge: %s" % left)
    return True


THROWAWAY_ROOT = """set -e
mount -t tmpfs clapdeck-package "$1"
mkdir "$1/upper" "$1/work" "$1/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$1/upper,workdir=$1/work" "$1/root"
for fs in /proc /sys /dev; do mount --rbind "$fs" "$1/root$fs"; done
shift
exec chroot "$0" "$@"
"""


def in_throwaway_root(argv):
    """Runs this test again with argv inside a throwaway root; its exit code, or None with
    the reason when none can be made."""
    if not shutil.which("unshare"):
        return None, "unshare is not installed"
    holder = tempfile.mkdtemp(prefix="clapdeck-package-root-")
    try:
        probe = subprocess.run(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             THROWAWAY_ROOT, holder + "/root", holder, "true"],
            capture_output=True, text=True)
        if probe.returncode != 0:
            return None, "no private overlay of the system could be made: " + (
                probe.stderr.strip() or "unshare exited %d" % probe.returncode)
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                               THROWAWAY_ROOT, holder + "/root", holder, *argv])
        return done.returncode, ""
    finally:
        shutil.rmtree(holder, ignore_errors=True)


class Fixture:
    """The package packed from the build, installed on first need (and purged at the end),
    and the verdicts as board_ui.check keeps them."""

    def __init__(self, build, work):
        self.work = work
        self.results = []
        self.deb = build_package(build, os.path.join(work, "package"))
        self.listed = None

    def install(self):
        """Installs the package once; the paths it installed."""
        if self.listed is None:
            cp.run(["apt-get", "install", "-y", "-q", "--no-install-recommends", self.deb],
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
            self.listed = [p for p in cp.run(["dpkg-query", "-L", PACKAGE]).splitlines()
                           if p != "/."]
        return self.listed

    def check_deb(self, what, body):
        ui.check(self.results, what, lambda: body(self.deb))

    def check_installed(self, what, body):
        self.install()
        ui.check(self.results, what, body)


@contextlib.contextmanager
def packed(args):
    if installed():
        # The throwaway root's copy of the machine's installed board: the machine keeps its own.
        print("%s is installed on this machine; removed inside the throwaway root only" % PACKAGE)
        cp.run(["dpkg", "--purge", PACKAGE])
    work = tempfile.mkdtemp(prefix="clapdeck-package-")
    os.chmod(work, 0o755)  # nobody reaches its HOME inside
    fixture = None
    try:
        fixture = Fixture(args.build, work)
        yield fixture
    finally:
        if installed():
            cp.run(["dpkg", "--purge", PACKAGE], check=False)
        log = os.path.join(work, "program.log")
        if fixture and any(not ok for _, ok, _ in fixture.results) and os.path.exists(log):
            print("---- program output ----")
            print(read(log).decode(errors="replace")[-3000:])
        shutil.rmtree(work, ignore_errors=True)


def user(f):
    f.install()
    check_user(f.work, f.results)


def purge(f):
    listed = f.install()
    ui.check(f.results, "purging removes every file the package installed",
             lambda: nothing_left(listed))


# The checks, in the order a whole run takes them: the package file, the installed files, the
# board as a user meets it, the purge.
DEB_CHECKS = (
    ("dependencies", "Depends lists the libraries the executable links (dpkg-shlibdeps)",
     dependencies),
    ("contents", "the package holds exactly the program, 49 effects and desktop files",
     contents),
    ("lintian", "lintian reports no errors", lintian),
)
INSTALLED_CHECKS = (
    ("desktop_entry", "desktop entry valid: Exec=clapdeck on the PATH, Icon, Name, Categories",
     desktop_entry),
    ("icons", "the icon in hicolor at 16, 32, 48, 256 pixels", icons),
    ("metainfo", "appstreamcli validates the metainfo", metainfo),
    ("copyright", "the copyright file carries the MIT licence of LICENSE", copyright_file),
)


def groups():
    # Packing and installing take most of the run: one fixture, one CTest entry.
    package = Group("installed", packed, one_entry=True)
    for name, what, body in DEB_CHECKS:
        package.add(name, lambda f, what=what, body=body: f.check_deb(what, body))
    for name, what, body in INSTALLED_CHECKS:
        package.add(name, lambda f, what=what, body=body: f.check_installed(what, body))
    package.add("user", user)
    package.add("purge", purge)
    return [package]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", help="a built CMake build folder")
    parser.add_argument("--inside", action="store_true",
                        help="(run by the test itself inside its throwaway root)")
    add_arguments(parser)
    args = parser.parse_args()
    if args.list or args.entries:
        return run(groups(), args)
    if not args.build:
        parser.error("--build is required")
    if os.geteuid() != 0:
        print("skipped: installing a package needs root")
        return SKIPPED
    if not args.inside:
        chosen = [arg for name in args.check or () for arg in ("--check", name)]
        code, why = in_throwaway_root([sys.executable, os.path.abspath(__file__), "--inside",
                                       "--build", os.path.abspath(args.build), *chosen])
        if code is None:
            print("skipped: " + why)
            return SKIPPED
        return code
    return run(groups(), args)


if __name__ == "__main__":
    sys.exit(main())
