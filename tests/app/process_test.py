#!/usr/bin/env python3
"""The board's process, started for real under a private Xvfb: what it does to its own
environment while threads run, the switches its browser gets, and a signal at any moment of
its start.

The environment: with the environment guard preloaded (tests/support/environment_guard.cpp),
no variable is set, changed or removed once the process has a second thread, by any library
in it: the board with the web strip in a process of its own (X11) and with the browser in its
own process (Qt's offscreen platform, as on Wayland), both playing through SDL2, and the engine's
probe through SDL2. A glibc setenv may free the array another thread's getenv is reading.
The page's scripts run without V8's JIT in both (they find no WebAssembly).

Signals: SIGTERM or SIGINT sent at several moments of a start (from the moment the board holds
them, before main(), to after its window shows), with a private PulseAudio: each time the board
ends with status 0, the server's modules are the ones it had before (nothing of 内放 is left),
and Config.ini keeps its bytes.

Usage: process_test.py --program build/Clapdeck/Clapdeck --probe <play probe> --guard <guard.so>
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import child_process as cp  # noqa: E402
import program_folder  # noqa: E402
from board_ui import Failure, check, wait_exit, wait_until  # noqa: E402
from info_pages import InfoPages  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from xvfb import Xvfb  # noqa: E402


def board_env(display, work, extra):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home)
    env.pop("PULSE_SERVER", None)
    env.update(extra)
    return env


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# An info page that says whether its scripts have WebAssembly, which V8 has only with its JIT.
PAGE = (b"<!DOCTYPE html><html><head><title>info page</title></head><body>Info<script>"
        b"new Image().src = '/report?wasm=' + typeof WebAssembly;</script></body></html>")


def guarded(guard, log):
    return {"LD_PRELOAD": guard, "CLAPDECK_ENVIRONMENT_GUARD": log}


def changes(log):
    """The guard's notes: one line per change, each followed by its stack."""
    said = read(log).decode(errors="replace")
    return [line for line in said.splitlines() if " with " in line and " threads " in line]


def case_board_environment(executable, display, work, guard, results):
    for platform, where in (("xcb", "the strip's own process"), ("offscreen", "the board's")):
        log = os.path.join(work, "guard-%s.log" % platform)
        output = os.path.join(work, "board-%s.log" % platform)
        pages = InfoPages(PAGE)
        proc = None
        try:
            def run_case():
                nonlocal proc
                env = board_env(display, work, dict(
                    pages.env(), QT_QPA_PLATFORM=platform, SDL_AUDIODRIVER="dummy",
                    QT_LOGGING_RULES="clapdeck.*.info=true", **guarded(guard, log)))
                proc = cp.spawn([executable], env=env, log=output)
                report = wait_until(
                    lambda: [p for p in pages.paths if p.startswith("/report")], "the page's "
                    "report", timeout=60)
                if report != ["/report?wasm=undefined"]:
                    raise Failure("the page's scripts run with V8's JIT: %r" % report)
                proc.send_signal(signal.SIGTERM)
                if wait_exit(proc, "SIGTERM") != 0:
                    raise Failure("status %s" % proc.returncode)
                found = changes(log)
                if found:
                    raise Failure("; ".join(found[:6]) + "\n" + read(log).decode(
                        errors="replace")[:3000])
                return b"output: SDL2" in read(output)
            check(results, "no environment change once threads run, and a renderer without a "
                  "JIT: the board through SDL2, the browser in " + where, run_case)
        finally:
            cp.kill(proc)
            pages.close()


def case_probe_environment(probe, work, guard, results):
    log = os.path.join(work, "guard-probe.log")

    def run_case():
        env = dict(os.environ, CLAPDECK_OUTPUT="sdl", SDL_AUDIODRIVER="dummy",
                   **guarded(guard, log))
        proc = cp.spawn([probe], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        text=True)
        try:
            first = proc.stdout.readline().strip()
            proc.stdin.write("quit\n")
            proc.stdin.flush()
            status = wait_exit(proc, "quit")
        finally:
            cp.kill(proc)
        found = changes(log)
        if found:
            raise Failure("; ".join(found[:6]))
        return first == "ready sdl" and status == 0
    check(results, "no environment change once threads run: the engine's probe through SDL2",
          run_case)


# (signal, milliseconds after the board holds the termination signals): the first 100 ms
# densely (the sound server is reached within them), then the window's showing and after.
SIGNAL_MOMENTS = [(signal.SIGTERM, 0), (signal.SIGTERM, 2), (signal.SIGINT, 5),
                  (signal.SIGTERM, 10), (signal.SIGTERM, 20), (signal.SIGTERM, 30),
                  (signal.SIGINT, 40), (signal.SIGTERM, 60), (signal.SIGTERM, 80),
                  (signal.SIGTERM, 100), (signal.SIGINT, 150), (signal.SIGTERM, 250),
                  (signal.SIGTERM, 500), (signal.SIGTERM, 1500)]
HELD = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))


def holds_signals(pid):
    """The process blocks SIGTERM and SIGINT (its main thread's mask), or None once it is gone."""
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith(b"SigBlk:"):
            return int(line.split()[1], 16) & HELD == HELD
    return None


def modules(pa):
    return sorted(line for line in pa.pactl("list", "short", "modules").splitlines() if line)


def case_signals_during_start(executable, display, work, results):
    ini = os.path.join(os.path.dirname(executable), "Config.ini")
    original = b"[App]\nVolume=35\n"
    pages = InfoPages()
    try:
        with ps.PulseSandbox() as pa:
            before = modules(pa)
            for sig, delay_ms in SIGNAL_MOMENTS:
                with open(ini, "wb") as f:
                    f.write(original)
                proc = None

                def run_case():
                    nonlocal proc
                    env = board_env(display, work, dict(
                        pages.env(), QT_QPA_PLATFORM="xcb", PULSE_SERVER=pa.server))
                    env.pop("SDL_AUDIODRIVER", None)
                    proc = cp.spawn([executable], env=env,
                                    log=os.path.join(work, "board-signals.log"))
                    if not cp.wait_until(lambda: holds_signals(proc.pid) is not False, 10,
                                         0.0005):
                        raise Failure("the board never held the termination signals")
                    time.sleep(delay_ms / 1000.0)  # the moment of the start to be tested
                    proc.send_signal(sig)
                    status = wait_exit(proc, signal.Signals(sig).name)
                    left = [m for m in modules(pa) if m not in before]
                    saved = read(ini)
                    if status != 0 or left or saved != original:
                        raise Failure("status %s, modules left %r, Config.ini %r"
                                      % (status, left, saved))
                    return True
                try:
                    check(results, "%s %d ms into the start: status 0, nothing left on the "
                          "server, Config.ini as it was" % (signal.Signals(sig).name, delay_ms),
                          run_case)
                finally:
                    cp.kill(proc)
    finally:
        pages.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--guard", required=True)
    args = parser.parse_args()
    results = []
    work = tempfile.mkdtemp(prefix="clapdeck-process-")
    try:
        executable = program_folder.make_program_folder(
            args.program, os.path.join(work, "board"), {1: (0.3, "sine", "440")})
        case_probe_environment(args.probe, work, args.guard, results)
        with Xvfb() as x:
            case_board_environment(executable, x.display, work, args.guard, results)
            case_signals_during_start(executable, x.display, work, results)
    finally:
        if any(not ok for _, ok, _ in results):
            for name in sorted(os.listdir(work)):
                if name.endswith(".log"):
                    print("---- %s ----\n%s" % (name, read(os.path.join(work, name))[-2000:]
                                             .decode(errors="replace")))
        shutil.rmtree(work, ignore_errors=True)
    failed = [name for name, ok, _ in results if not ok]
    print("%d of %d checks passed" % (len(results) - len(failed), len(results)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
