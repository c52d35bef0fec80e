#!/usr/bin/env python3
"""A private Xvfb on a free display, for the Python tests, the benchmarks and the scripts.

In Python:
    with Xvfb() as x:
        child_process.run([...], env=x.env())     # DISPLAY=x.display

From a shell script: runs a command with DISPLAY set to a private Xvfb, returns its status and
ends the server afterwards:
    python3 tests/support/xvfb.py [--screen 1024x768x24] -- command [argument...]
"""
import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import child_process as cp  # noqa: E402
from x11 import answers  # noqa: E402

SCREEN = "1024x768x24"


class Xvfb:
    """The server picks a free display itself (-displayfd); start() returns once a client can
    connect to it. No TCP listener, and no reset when the last client goes."""

    def __init__(self, screen=SCREEN):
        self.screen = screen
        self.display = None
        self.proc = None
        self.errors = None

    def start(self, timeout=15):
        self.errors = tempfile.TemporaryFile()
        read_fd, write_fd = os.pipe()
        try:
            self.proc = cp.spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                  self.screen, "-nolisten", "tcp", "-noreset"],
                                 stderr=self.errors, pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        deadline = time.monotonic() + timeout
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while b"\n" not in number:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([pipe], [], [], left)[0]:
                    break
                chunk = os.read(pipe.fileno(), 16)
                if not chunk:  # the server exited
                    break
                number += chunk
        number = number.strip().decode()
        if number.isdigit():
            self.display = ":" + number
            if cp.wait_until(lambda: answers(self.display),
                             max(0.5, deadline - time.monotonic()), 0.02):
                return self
        reason = self.why()
        self.stop()
        raise RuntimeError("Xvfb did not start" + (": " + reason if reason else ""))

    def why(self):
        """The last words of the server's error output."""
        try:
            status = "exit status %d" % self.proc.wait(timeout=0.5)
        except subprocess.TimeoutExpired:
            status = "no answer"
        self.errors.seek(0)
        return status + "; " + self.errors.read()[-600:].decode(errors="replace").strip()

    def stop(self):
        cp.stop(self.proc)
        self.proc = None
        if self.errors:
            self.errors.close()
            self.errors = None

    def env(self, base=None):
        """base (default: this process's environment) with DISPLAY on this server."""
        return dict(os.environ if base is None else base, DISPLAY=self.display)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(
        description="Runs a command with DISPLAY on a private Xvfb; exits with its status.")
    parser.add_argument("--screen", default=SCREEN, help="WIDTHxHEIGHTxDEPTH")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    child = None

    def forward(signum, _frame):
        # Passed on to the command; before it runs, the server is stopped and that is all.
        if child is None:
            raise SystemExit(128 + signum)
        child.send_signal(signum)
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, forward)
    with Xvfb(args.screen) as x:
        child = cp.spawn(command, env=x.env(), stdout=None, stderr=None)  # the caller's
        status = child.wait()
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
