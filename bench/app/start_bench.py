#!/usr/bin/env python3
"""The board's start as a user meets it, beside a minimal Qt window started the same way.

Each run starts the program on a private Xvfb and takes, from exec:
  mapped    the first moment a 747x470 window of it is viewable on the screen;
  focused   the moment the X input focus sits on a viewable window of it (Button1 for the board);
and, for the board only:
  heard     a click sent on Button1 the moment the window maps, to its first audible sample on a
            private PulseAudio null sink (the "map -> heard" figure is that click's latency);
  settled   a second click 3 s later, when everything has started: the board's usual latency;
  stall     the longest the board's GUI thread was held in its first 2 s after showing the window
            (its own start-up trail, clapdeck.startup: a 10 ms timer's worst lateness);
  GET       when the info page's request reached a loopback stand-in for the info server (the
            browser's host resolver sends the configured host there) and how many came;
  PSS       the proportional set size of the board and all its processes, 4 s after exec,
            and of each process of the last run with what it holds alone (its private
            pages): the board, the strip's process, Chromium's zygotes, renderer and any
            other helper. QTWEBENGINE_CHROMIUM_FLAGS from the environment is passed on, so
            that a Chromium switch's saving can be read off.
The minimal window (bench_app_minimal_window) runs interleaved with the board, so that load
changes hit both alike; medians and the board/minimal ratios are printed. Asserts nothing.

The board runs from a temporary program folder: the program, Sound/1.mp3 a short loud tone and a
Config.ini with the volume at 100. Its web strip needs QTWEBENGINE_CHROMIUM_FLAGS and, as root,
QTWEBENGINE_DISABLE_SANDBOX; both are set here (the caller's flags are kept in front).

Usage: start_bench.py --build build [--runs 10] [--pipewire] [--trail]
"""
import argparse
import os
import re
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "playback"))
sys.path.insert(0, HERE)
import child_process as cp  # noqa: E402
import program_folder as pf  # noqa: E402
from info_pages import InfoPages  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from latency import onset_after  # noqa: E402  (the same onset reading as the other benchmarks)
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402
from board_bench import BUTTON1_CENTRE, WINDOW_SIZE  # noqa: E402


class X(X11):
    """What the benchmark reads off the X server, and its clicks (XTest), from this process."""

    def mapped_window(self, size=WINDOW_SIZE):
        return super().mapped_window(size)


def info_host(build):
    with open(os.path.join(build, "CMakeCache.txt"), errors="replace") as f:
        for line in f:
            if line.startswith("CLAPDECK_INFO_HOST:"):
                return line.split("=", 1)[1].strip()
    return "info.clapdeck.invalid"


def process_tree(root):
    parent_of = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
                parent_of[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
            except (OSError, ValueError):
                pass
    tree = [root]
    for pid in tree:
        tree.extend(p for p, parent in parent_of.items() if parent == pid)
    return tree


def pss_kib(pid, fields=("Pss:",)):
    """The process's proportional set size (or the sum of other smaps_rollup fields), KiB."""
    total = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith(fields):
                    total += int(line.split()[1])
    except OSError:
        pass
    return total


def uss_kib(pid):
    """What the process alone holds (its private pages), KiB."""
    return pss_kib(pid, ("Private_Clean:", "Private_Dirty:"))


def process_kind(pid):
    """What a process of the board's tree is: "board", "strip", or Chromium's --type."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "gone"
    for arg in args:
        if arg.startswith(b"--type="):
            kind = arg[7:].decode(errors="replace")
            if kind == "utility":
                for a in args:
                    if a.startswith(b"--utility-sub-type="):
                        return "utility " + a[19:].decode(errors="replace").split(".")[-1]
            if kind != "zygote":
                return kind
    if any(b"--clapdeck-strip" in a for a in args[1:]):
        return "strip"
    if b"QtWebEngineProcess" in args[0]:
        # Forked from the zygote, a process keeps the zygote's command line: its threads say
        # what it became.
        try:
            names = {open("/proc/%d/task/%s/comm" % (pid, t)).read().strip()
                     for t in os.listdir("/proc/%d/task" % pid)}
        except OSError:
            names = set()
        if "VizCompositorTh" in names:
            return "gpu-process"
        if "Compositor" in names:
            return "renderer"
        return "zygote"
    return "board"


def wait_for(condition, start, limit_s=20):
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() - start > limit_s:
            raise RuntimeError("timed out")
        time.sleep(0.001)  # a busy poll would take a core from the program measured


def run_minimal(executable, env, x):
    start = time.monotonic()
    proc = cp.spawn([executable], env=env)
    try:
        wait_for(x.mapped_window, start)
        mapped = (time.monotonic() - start) * 1000
        wait_for(x.focused_viewable, start)
        return {"mapped": mapped, "focused": (time.monotonic() - start) * 1000}
    finally:
        cp.stop(proc)
        while x.mapped_window():
            time.sleep(0.005)


def run_board(executable, env, x, recorder, server, log):
    with open(log, "wb"):
        pass
    t0_ns = time.monotonic_ns()
    start = time.monotonic()
    proc = cp.spawn([executable], env=env, log=log)
    result = {}
    try:
        place = wait_for(x.mapped_window, start)
        t_click = x.click(place[0] + BUTTON1_CENTRE[0], place[1] + BUTTON1_CENTRE[1])
        result["mapped"] = (t_click - t0_ns) / 1e6
        wait_for(x.focused_viewable, start)
        result["focused"] = (time.monotonic() - start) * 1000
        time.sleep(max(0.0, start + 1.5 - time.monotonic()))
        latency, _ = onset_after(recorder, t_click)
        if latency is not None:
            result["map -> heard"] = latency
            result["heard"] = result["mapped"] + latency
        time.sleep(max(0.0, start + 3.0 - time.monotonic()))
        t_settled = x.click(place[0] + BUTTON1_CENTRE[0], place[1] + BUTTON1_CENTRE[1])
        time.sleep(0.8)
        latency, _ = onset_after(recorder, t_settled)
        if latency is not None:
            result["settled click"] = latency
        time.sleep(max(0.0, start + 4.0 - time.monotonic()))
        tree = process_tree(proc.pid)
        result["PSS MiB"] = sum(pss_kib(pid) for pid in tree) / 1024
        result["processes"] = len(tree)
        result["by process"] = sorted((process_kind(pid), pss_kib(pid) / 1024,
                                       uss_kib(pid) / 1024) for pid in tree)
        gets = server.since(t0_ns)
        result["GETs"] = len(gets)
        if gets:
            result["first GET"] = (gets[0][0] - t0_ns) / 1e6
    finally:
        cp.stop(proc)
        while x.mapped_window():
            time.sleep(0.005)
    with open(log, errors="replace") as f:
        trail = f.read()
    stall = re.search(r"longest GUI thread stall .*?: ([\d.]+) ms", trail)
    if stall:
        result["stall"] = float(stall.group(1))
    origin = re.search(r"trail origin at ([\d.]+) ms", trail)
    if origin:
        result["main"] = float(origin.group(1)) - t0_ns / 1e6
        shown = re.search(r"clapdeck.startup: shown \+([\d.]+) ms", trail)
        if shown:
            result["shown"] = result["main"] + float(shown.group(1))
    return result


def make_program_folder(folder, work):
    return pf.make_program_folder(os.path.join(folder, "Clapdeck"), os.path.join(work, "prog"),
                                  {1: pf.CLICK_TONE}, volume=100)


def report(name, key, runs, unit="ms"):
    values = [r[key] for r in runs if key in r]
    if not values:
        print("%-8s %-24s not measured" % (name, key))
        return None
    print("%-8s %-24s median %7.1f %s, min %7.1f, max %7.1f (n=%d)" % (
        name, key, statistics.median(values), unit, min(values), max(values), len(values)))
    return statistics.median(values)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--pipewire", action="store_true",
                        help="a private PipeWire + WirePlumber + pipewire-pulse instead of "
                        "PulseAudio; the board takes its native PipeWire output")
    parser.add_argument("--trail", action="store_true",
                        help="print the board's start-up trail (clapdeck.startup) of the last run")
    args = parser.parse_args()
    folder = os.path.join(args.build, "Clapdeck")
    minimal = os.path.join(args.build, "bench", "app", "bench_app_minimal_window")
    for path in (os.path.join(folder, "Clapdeck"), minimal):
        if not os.path.exists(path):
            print("not built: " + path)
            return 1
    work = tempfile.mkdtemp(prefix="clapdeck-bench-")
    os.chmod(work, 0o700)
    board = make_program_folder(folder, work)
    server = InfoPages()
    pulse = ps.PipeWireSandbox() if args.pipewire else ps.PulseSandbox()
    recorder = None
    runs = {"board": [], "minimal": []}
    try:
        pulse.start()
        recorder = ps.MonitorRecorder(pulse)
        time.sleep(3)  # the null sink renders ahead until a client sets its period
        with Xvfb() as xvfb:
            x = X(xvfb.display)
            base = dict(os.environ, DISPLAY=xvfb.display, QT_QPA_PLATFORM="xcb", HOME=work,
                        XDG_RUNTIME_DIR=work)
            base.pop("WAYLAND_DISPLAY", None)
            minimal_env = dict(base, SDL_AUDIODRIVER="dummy")
            board_env = dict(base, PULSE_SERVER=pulse.server,
                             QT_LOGGING_RULES="clapdeck.startup.info=true")
            if args.pipewire:  # the daemon's socket is in the sound server's runtime folder
                board_env["PIPEWIRE_RUNTIME_DIR"] = pulse.env["XDG_RUNTIME_DIR"]
            board_env.pop("SDL_AUDIODRIVER", None)
            flags = "--disable-gpu --host-resolver-rules=\"MAP %s 127.0.0.1:%d\"" % (
                info_host(args.build), server.port)
            board_env["QTWEBENGINE_CHROMIUM_FLAGS"] = (
                os.environ.get("QTWEBENGINE_CHROMIUM_FLAGS", "") + " " + flags).strip()
            if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
                board_env.setdefault("QTWEBENGINE_DISABLE_SANDBOX", "1")
            log = os.path.join(work, "board.log")
            run_minimal(minimal, minimal_env, x)  # warm the file cache
            run_board(board, board_env, x, recorder, server, log)
            for _ in range(args.runs):
                runs["minimal"].append(run_minimal(minimal, minimal_env, x))
                runs["board"].append(run_board(board, board_env, x, recorder, server, log))
            if args.trail:
                with open(log, errors="replace") as f:
                    print("".join(line for line in f if "clapdeck." in line))
    finally:
        if recorder:
            recorder.stop()
        pulse.stop()
        server.close()
        shutil.rmtree(work, ignore_errors=True)

    medians = {}
    for name in ("minimal", "board"):
        for key in ("mapped", "focused"):
            medians[name, key] = report(name, "exec -> window " + key, [
                {"exec -> window " + key: r[key]} for r in runs[name] if key in r])
    for key, label in (("main", "exec -> main()"), ("shown", "exec -> show()"),
                       ("heard", "exec -> click heard"), ("map -> heard", "map -> click heard"),
                       ("settled click", "settled click -> heard"),
                       ("stall", "longest UI stall (2 s)"), ("first GET", "exec -> first GET")):
        medians["board", key] = report("board", label, [
            {label: r[key]} for r in runs["board"] if key in r])
    report("board", "GETs per run", [{"GETs per run": r["GETs"]} for r in runs["board"]], "")
    report("board", "PSS, all processes", [{"PSS, all processes": r["PSS MiB"]}
                                           for r in runs["board"]], "MiB")
    report("board", "processes", [{"processes": r["processes"]} for r in runs["board"]], "")
    if runs["board"] and "by process" in runs["board"][-1]:
        print("board    PSS (private) by process, last run: " + ", ".join(
            "%s %.1f (%.1f)" % kind for kind in runs["board"][-1]["by process"]) + " MiB")
    for key in ("mapped", "focused"):
        if medians["board", key] and medians["minimal", key]:
            print("ratio board/minimal, exec -> window %s: %.2f" % (
                key, medians["board", key] / medians["minimal", key]))
    if medians["board", "heard"] and medians["minimal", "mapped"]:
        print("ratio board click heard / minimal mapped: %.2f" % (
            medians["board", "heard"] / medians["minimal", "mapped"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
