#!/usr/bin/env python3
"""The package's launcher (app/clapdeck-launcher.sh) on a fake installed tree, one row a case.

Each row gets a fresh tree: usr/bin/clapdeck (the launcher, configured as the package does) and
usr/lib/clapdeck/ with a Clapdeck shell script that prints "fake board v<N> ran as <its path>",
a module file and two effects; the data folder is XDG_DATA_HOME=<tree>/data (or a HOME). A row
arranges the tree (earlier starts, an upgrade, another owner, a full disk...), starts the
launcher once more and checks its status, which version ran, its message, that the user's
executable and module are one version's pair and that no temporaries are left.

Rows that give a folder or a file to another user (nobody) or mount a small tmpfs need root and
are skipped otherwise. Each row is a check of its own.

Usage: launcher_test.py [--list] [--check NAME]...   (exit 0 passed, 1 failed, 77 all skipped)
"""
import argparse
import contextlib
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import child_process as cp  # noqa: E402
from named_checks import Group, Skip, add_arguments, run  # noqa: E402
from verdicts import check  # noqa: E402

LAUNCHER = os.path.join(HERE, "..", "..", "app", "clapdeck-launcher.sh")
ROOT = os.geteuid() == 0
EXE, MODULE = "Clapdeck", "clapdeck-strip.so"
# A cp that copies the installed file named in CLAPDECK_TEST_HANG only after a long sleep, and
# says so by making CLAPDECK_TEST_HANG_MARK: a signal sent then lands in the middle of the copy.
SLOW_CP = """#!/bin/sh
for arg; do
    case $arg in
    */lib/clapdeck/"$CLAPDECK_TEST_HANG")
        : >"$CLAPDECK_TEST_HANG_MARK"
        sleep 60
        ;;
    esac
done
exec /bin/cp "$@"
"""


class Failure(Exception):
    pass


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


class Tree:
    def __init__(self, work):
        self.work = work
        self.program = os.path.join(work, "usr", "lib", "clapdeck")
        self.launcher = os.path.join(work, "usr", "bin", "clapdeck")
        self.data = os.path.join(work, "data")  # made by the launcher unless a row makes it
        self.folder = os.path.join(self.data, "clapdeck")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                    "HOME": os.path.join(work, "home"), "XDG_DATA_HOME": self.data}
        self.mounts = []
        self.pairs = {}  # version: the executable and module installed as that version
        self.left_wanted = []  # temporaries a row expects to stay
        os.makedirs(os.path.join(self.program, "modules"))
        os.makedirs(os.path.join(self.program, "Sound"))
        os.makedirs(os.path.dirname(self.launcher))
        text = read(LAUNCHER).replace(b"@CLAPDECK_LAUNCHER_TO_PROGRAM@", b"../lib/clapdeck")
        write(self.launcher, text, 0o755)
        for n in (1, 2):
            write(os.path.join(self.program, "Sound", "%d.mp3" % n), b"demo effect %d" % n)
        self.install(1)

    @staticmethod
    def exe(version):
        return b'#!/bin/sh\necho "fake board v%d ran as $0"\n' % version

    @staticmethod
    def module(version, size=0):
        return (b"module v%d " % version).ljust(size, b"m")

    def install(self, version, module_size=0):
        """Puts version `version` in the installed program folder (an upgrade)."""
        self.pairs[version] = (self.exe(version), self.module(version, module_size))
        write(os.path.join(self.program, EXE), self.pairs[version][0], 0o755)
        write(os.path.join(self.program, "modules", MODULE), self.pairs[version][1])

    def path(self, *parts):
        return os.path.join(self.folder, *parts)

    def run(self):
        return subprocess.run([self.launcher], env=self.env, capture_output=True, text=True,
                              timeout=60)

    def start(self):
        """A start a row arranges (it must succeed)."""
        done = self.run()
        if done.returncode != 0:
            raise Failure("the start before failed (%d): %s" % (done.returncode, done.stderr))

    def interrupted_start(self, signum, hang_on):
        """A start signalled (its whole process group) in the middle of copying `hang_on`."""
        shims = os.path.join(self.work, "shims")
        os.makedirs(shims, exist_ok=True)
        write(os.path.join(shims, "cp"), SLOW_CP.encode(), 0o755)
        mark = os.path.join(self.work, "hanging")
        env = dict(self.env, PATH=shims + ":" + self.env["PATH"],
                   CLAPDECK_TEST_HANG=hang_on,
                   CLAPDECK_TEST_HANG_MARK=mark)
        proc = cp.spawn([self.launcher], env=env, start_new_session=True)
        try:
            if not cp.wait_until(lambda: os.path.exists(mark), timeout=20):
                raise Failure("the copy of %s never started" % hang_on)
            os.killpg(proc.pid, signum)
            status = proc.wait(timeout=20)
        finally:
            cp.kill(proc)
        if status != 128 + signum:
            raise Failure("the interrupted start exited with %d" % status)
        if self.leftovers():
            raise Failure("right after the signal: left %s" % self.leftovers())

    def mount_small_disk(self, size):
        os.makedirs(self.data)
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size,
                               "clapdeck-test", self.data], capture_output=True, text=True)
        if done.returncode != 0:
            raise Skip("cannot mount a tmpfs: " + done.stderr.strip())
        self.mounts.append(self.data)

    def leftovers(self):
        found = []
        for folder, pattern in ((self.data, r"\.clapdeck\."),
                                (self.folder, r"\.(Clapdeck|clapdeck-strip\.so)\.")):
            if os.path.isdir(folder):
                found += [n for n in os.listdir(folder) if re.match(pattern, n)]
        return sorted(found)

    def close(self):
        for mount in self.mounts:
            subprocess.run(["umount", mount], check=False)


def give_away(path):
    pw = pwd.getpwnam("nobody")
    os.chown(path, pw.pw_uid, pw.pw_gid, follow_symlinks=False)


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


# ---- the arrangements ------------------------------------------------------------------

def started(t):
    t.start()
    t.before = os.stat(t.path(EXE)).st_ino


def user_changes_then_upgrade(t):
    t.start()
    write(t.path("Config.ini"), b"[App]\nVolume=35\n")
    write(t.path("Sound", "1.mp3"), b"the user's own effect")
    os.remove(t.path("Sound", "2.mp3"))
    t.install(2)
    t.expect_files = {t.path("Config.ini"): b"[App]\nVolume=35\n",
                      t.path("Sound", "1.mp3"): b"the user's own effect"}


def same_stamp_other_content(t):
    t.start()
    t.install(2)  # as long as version 1: only the content tells them apart
    for installed, copy in ((os.path.join(t.program, EXE), t.path(EXE)),
                            (os.path.join(t.program, "modules", MODULE), t.path(MODULE))):
        st = os.stat(copy)
        os.utime(installed, ns=(st.st_atime_ns, st.st_mtime_ns))


def executable_a_folder(t):
    t.start()
    os.remove(t.path(EXE))
    os.makedirs(t.path(EXE, "inside"))
    write(t.path(EXE, "inside", "file"), b"x")


def old_and_fresh_leftovers(t):
    t.start()
    hours_ago = time.time() - 2 * 3600
    old = [os.path.join(t.data, ".clapdeck.aaaaaaaa"), t.path(".Clapdeck.aaaaaaaa"),
           t.path(".clapdeck-strip.so.aaaaaaaa")]
    os.makedirs(os.path.join(old[0], "Sound"))
    for path in old[1:] + [t.path(".Clapdeck.bbbbbbbb")]:
        write(path, b"half a copy")
    for path in old:
        os.utime(path, (hours_ago, hours_ago))
    t.left_wanted = [".Clapdeck.bbbbbbbb"]


def term_during_effects(t):
    t.interrupted_start(signal.SIGTERM, "Sound")


def hup_during_executable(t):
    t.interrupted_start(signal.SIGHUP, EXE)


def full_disk_on_upgrade(t):
    t.mount_small_disk("256k")
    t.start()
    t.install(2, module_size=1 << 20)


def full_disk_on_first_start(t):
    t.mount_small_disk("256k")
    t.install(1, module_size=1 << 20)


def data_home(mode_bits):
    def arrange(t):
        os.makedirs(t.data)
        os.chmod(t.data, mode_bits)
    return arrange


def folder_mode(mode_bits):
    def arrange(t):
        t.start()
        os.chmod(t.folder, mode_bits)
    return arrange


def someone_elses_home(t):
    """Root started with a user's HOME (sudo -E): the default data folder is that user's."""
    share = os.path.join(t.env["HOME"], ".local", "share")
    os.makedirs(share)
    for path in (t.env["HOME"], os.path.dirname(share), share):
        give_away(path)
    del t.env["XDG_DATA_HOME"]


def given_away(*parts):
    def arrange(t):
        t.start()
        give_away(t.path(*parts))
    return arrange


def linked(name, target):
    def arrange(t):
        t.start()
        os.remove(t.path(name))
        os.symlink(target(t), t.path(name))
    return arrange


# ---- the checks beyond status, version and message -------------------------------------

def made_private(t):
    for folder in (t.data, t.folder):
        if mode(folder) != 0o700:
            raise Failure("%s is %o" % (folder, mode(folder)))
    for n in (1, 2):
        if read(t.path("Sound", "%d.mp3" % n)) != b"demo effect %d" % n:
            raise Failure("Sound/%d.mp3 is not the demo effect" % n)


def same_files(t):
    if os.stat(t.path(EXE)).st_ino != t.before:
        raise Failure("an up-to-date executable was written again")


def user_files_kept(t):
    for path, data in t.expect_files.items():
        if read(path) != data:
            raise Failure(path + " was changed")
    if os.path.exists(t.path("Sound", "2.mp3")):
        raise Failure("a deleted effect came back")


# check name, what it shows, needs root, arrange, status, version that runs (None: nothing
# runs), message (regular expression, None: silent), extra check
ROWS = [
    ("first_start", "first start makes 0700 folders with the effects", False, None, 0, 1, None, made_private),
    ("second_start", "second start leaves an up-to-date copy as it is", False, started, 0, 1, None, same_files),
    ("upgrade", "upgrade: new pair runs, Sound/ and Config.ini untouched", False, user_changes_then_upgrade,
     0, 2, None, user_files_kept),
    ("same_stamp_other_content", "same time stamp, other content: replaced", False, same_stamp_other_content, 0, 2, None,
     None),
    ("executable_a_folder", "Clapdeck a folder: replaced", False, executable_a_folder, 0, 1, None, None),
    ("leftovers", "leftovers an hour old are swept, a fresh one is not", False, old_and_fresh_leftovers, 0, 1,
     None, None),
    ("sigterm_copying_effects", "SIGTERM while the effects are copied: nothing left, next start works", False,
     term_during_effects, 0, 1, None, made_private),
    ("sighup_copying_executable", "SIGHUP while the executable is copied: nothing left, next start works", False,
     hup_during_executable, 0, 1, None, made_private),
    ("full_disk_upgrade", "full disk on upgrade: the older pair runs and says so", True, full_disk_on_upgrade, 0, 1,
     r"running the copy already there", None),
    ("full_disk_first_start", "full disk on first start: a reason, nothing runs", True, full_disk_on_first_start, 1, None,
     r"cannot copy the program", None),
    ("shared_data_folder", "data folder a shared sticky one (1777): refused", False, data_home(0o1777), 1, None,
     r"can be written by other users", None),
    ("group_writable_folder", "clapdeck/ writable by its group: refused", False, folder_mode(0o770), 1, None,
     r"can be written by other users", None),
    ("root_with_users_home", "root with a user's HOME: that user's data folder refused", True, someone_elses_home, 1,
     None, r"belongs to another user", None),
    ("folder_of_another_user", "clapdeck/ another user's: refused", True, given_away(), 1, None,
     r"belongs to another user", None),
    ("executable_of_another_user", "Clapdeck another user's: refused", True, given_away(EXE), 1, None,
     r"belongs to another user", None),
    ("executable_a_link", "Clapdeck a link to the installed one: refused", False,
     linked(EXE, lambda t: os.path.join(t.program, EXE)), 1, None, r"symbolic link", None),
    ("module_a_link", "clapdeck-strip.so a link: refused", False,
     linked(MODULE, lambda t: os.path.join(t.program, "modules", MODULE)), 1, None,
     r"symbolic link", None),
]


def check_row(t, status, version, message, extra):
    done = t.run()
    said = done.stderr.strip().splitlines()
    ours = [line for line in said if line.startswith("clapdeck: ")]
    problems = []
    if done.returncode != status:
        problems.append("exit %d, not %d" % (done.returncode, status))
    ran = re.findall(r"fake board v(\d+) ran as (.*)", done.stdout)
    if version is None:
        if ran:
            problems.append("ran %s" % ran)
    elif ran != [(str(version), t.path(EXE))]:
        problems.append("ran %s, not v%d from the user's folder" % (ran, version))
    elif (read(t.path(EXE)), read(t.path(MODULE))) != t.pairs[version]:
        problems.append("the executable and the module are not v%d's pair" % version)
    # One line of its own (beside what a failing cp said), or nothing.
    if message is None:
        if said:
            problems.append("said %r" % said)
    elif len(ours) != 1 or not re.search(message, ours[0]) or any(
            not line.startswith(("clapdeck: ", "cp: ")) for line in said):
        problems.append("said %r, not one line like %r" % (said, message))
    if t.leftovers() != t.left_wanted:
        problems.append("left %s" % t.leftovers())
    if problems:
        raise Failure("; ".join(problems))
    if extra:
        extra(t)


def row_check(row):
    """The check of one row: a fresh tree, arranged, the launcher started once more."""
    _, name, needs_root, arrange, status, version, message, extra = row

    def run_row(_):
        if needs_root and not ROOT:
            raise Skip("needs root")
        t = Tree(tempfile.mkdtemp(prefix="clapdeck-launcher-"))
        try:
            if arrange:
                arrange(t)
            check_row(t, status, version, message, extra)
            check(True, name)
        except (Failure, OSError, subprocess.SubprocessError) as e:
            check(False, "%s: %s" % (name, e))
        finally:
            t.close()
            shutil.rmtree(t.work, ignore_errors=True)
    return run_row


def groups():
    rows = Group("rows", lambda args: contextlib.nullcontext())
    for row in ROWS:
        rows.add(row[0], row_check(row))
    return [rows]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_arguments(parser)
    return run(groups(), parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
