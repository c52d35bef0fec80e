"""Child processes of the Python tests and benchmarks: always argument lists, never a shell.

run()        runs a command to its end and returns what it wrote on stdout;
succeeds()   runs one and tells whether it exited with status 0;
spawn()      starts one in the background, its output discarded or appended to a log file;
stop()       ends one: SIGTERM, then SIGKILL if it does not go within the timeout;
kill()       ends one at once;
wait_until() polls a condition until it holds or a deadline passes;
holds()      polls one for a while and tells whether it held throughout;
measuring()  an argument list run at the measuring side's real-time priority, where allowed.
"""
import functools
import subprocess
import time

# The real-time priority (SCHED_FIFO) of a test's own programs that play or record beside the
# board: above the board's feeding thread (10), so that on a loaded machine the board's thread
# is late before theirs is, as on a desktop whose sound server and recorders outrank a program.
MEASURING_PRIORITY = 20


class Failed(subprocess.CalledProcessError):
    """A command that ended with an error status; its message ends with what it wrote on
    stderr."""

    def __str__(self):
        said = self.stderr or ""
        if isinstance(said, bytes):
            said = said.decode(errors="replace")
        said = said.strip()
        return super().__str__() + (": " + said[-500:] if said else "")


def run(argv, env=None, check=True, timeout=None, text=True):
    """argv's stdout (text, or bytes unless text); raises Failed on a non-zero status when
    check."""
    done = subprocess.run(list(argv), env=env, capture_output=True, text=text, timeout=timeout)
    if check and done.returncode != 0:
        raise Failed(done.returncode, done.args, done.stdout, done.stderr)
    return done.stdout


def succeeds(argv, env=None):
    """True when argv exits with status 0 (its output discarded)."""
    return subprocess.run(list(argv), env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0


def spawn(argv, env=None, log=None, **popen_args):
    """argv started in the background. Its stdout and stderr go to the file `log` (appended)
    or nowhere, unless popen_args say otherwise."""
    out = open(log, "ab") if log else subprocess.DEVNULL
    try:
        popen_args.setdefault("stdout", out)
        popen_args.setdefault("stderr", out)
        return subprocess.Popen(list(argv), env=env, **popen_args)
    finally:
        if log:
            out.close()  # the child holds its own copy


def stop(proc, timeout=10):
    """Ends proc (SIGTERM, then SIGKILL after timeout seconds) and returns its status; None
    is a no-op."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def kill(proc):
    """Ends proc at once (SIGKILL), as a crash would."""
    if proc is not None and proc.poll() is None:
        proc.kill()
        proc.wait()


def wait_until(condition, timeout, interval=0.01):
    """Polls condition() until it is true or timeout seconds passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def holds(condition, seconds, interval=0.01):
    """Polls condition() for `seconds`; True when it was true every time (False at the first
    time it is not). For what must stay so after a change, where wait_until() would stop at
    the first sight of it."""
    deadline = time.monotonic() + seconds
    while True:
        if not condition():
            return False
        if time.monotonic() >= deadline:
            return True
        time.sleep(interval)


@functools.lru_cache(maxsize=None)
def _realtime_allowed():
    return succeeds(["chrt", "-f", str(MEASURING_PRIORITY), "true"])


def measuring(argv):
    """argv run at MEASURING_PRIORITY where this process may give it (root, or RLIMIT_RTPRIO),
    else as it is."""
    if _realtime_allowed():
        return ["chrt", "-f", str(MEASURING_PRIORITY), *argv]
    return list(argv)
