#!/usr/bin/env python3
"""A global shortcut -> first audible sample, beside a click on the button in the same run.

The built program runs from a temporary program folder whose effect 1 is the benchmarks' click
tone, under a private Xvfb, on a private session bus, playing into a private PulseAudio (or,
with --pipewire, PipeWire) null sink whose monitor is recorded with CLOCK_MONOTONIC stamps
(board_bench.py's set-up, which every click benchmark shares). Two boards, one after the other:

  portal  Debian's xdg-desktop-portal with the fake Plasma 5.27 backend of the tests; the
          backend emits Activated for effect-1, timed from just before it emits.
  x11     no portal backend, Shortcuts.ini binds effect-1 to Ctrl+Alt+KP_1; Ctrl and Alt go
          down through XTest first, and KP_1 is timed from just before its press.

Each board's trials are shuffled with as many clicks on its Button1 (XTest, from just before
the press). With --after-rest MS the board rests after MS of silence, and the first shortcut
after a rest (the pointer away, as when the host is in another program; on X11 Ctrl and Alt
held --modifiers-ahead-ms before the key) is timed beside the first click after a rest (the
pointer arriving on the button 150 ms before it, as a hand's).

Prints median, p95 and worst for each, and the difference of the medians. Asserts nothing.
Needs Debian's python3 (python3-dbus, python3-gi).

Usage: /usr/bin/python3 shortcut_latency.py --build build [--trials 30] [--pipewire]
                                            [--after-rest 2000 --record-ms 40]
"""
import argparse
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "shortcuts"))
from board_bench import ClickBench, add_options, make_program_folder, print_found  # noqa: E402
import child_process as cp  # noqa: E402
from portal_stand import PortalStand  # noqa: E402

XK_CONTROL_L, XK_ALT_L, XK_KP_1 = 0xFFE3, 0xFFE9, 0xFFB1
REST_TRIALS = 6


class Shortcut:
    """Presses the board's effect-1 shortcut through one route; press() returns the
    reference time in CLOCK_MONOTONIC ns. On X11, press(ahead_ms) holds Ctrl and Alt that long
    before the key, as a hand does."""

    def __init__(self, route, portal, xtest):
        self.route, self.portal, self.xtest = route, portal, xtest

    def press(self, ahead_ms=0):
        if self.route == "portal":
            backend = self.portal.backend()
            t_ref = int(backend.Press("effect-1"))
            backend.Release("effect-1")
            return t_ref
        x = self.xtest
        codes = [x.lib.XKeysymToKeycode(x.dpy, k) for k in (XK_CONTROL_L, XK_ALT_L, XK_KP_1)]
        for code in codes[:2]:
            x.xtst.XTestFakeKeyEvent(x.dpy, code, 1, 0)
        x.lib.XSync(x.dpy, 0)
        time.sleep(ahead_ms / 1000)
        t_ref = time.monotonic_ns()
        x.xtst.XTestFakeKeyEvent(x.dpy, codes[2], 1, 0)
        x.lib.XFlush(x.dpy)
        for code in reversed(codes):
            x.xtst.XTestFakeKeyEvent(x.dpy, code, 0, 0)
        x.lib.XSync(x.dpy, 0)
        return t_ref


def awake_trials(shortcut, bench, window, trials):
    """{name: [ms]} for the shortcut and clicks, shuffled, the pointer on the button."""
    names = {"click": "click (XTest)", "shortcut": "%s shortcut" % shortcut.route}
    order = ["click", "shortcut"] * trials
    random.shuffle(order)
    results = {name: [] for name in names.values()}
    bench.xtest.move(*window.button)
    time.sleep(0.5)
    for who in order:
        latency, _ = bench.timed(bench.xtest.press() if who == "click" else shortcut.press())
        if latency is not None:
            results[names[who]].append(latency)
    return results


def rested_trials(shortcut, bench, window, rest_ms, ahead_ms):
    """{name: [ms]} for the first shortcut and the first click after a rest."""
    order = ["click", "shortcut"] * REST_TRIALS
    random.shuffle(order)
    results = {}
    for who in order:
        bench.rest(window, rest_ms)
        if who == "click":
            bench.arrive(window)
            t_ref = bench.xtest.press()
            name = "click after a rest (pointer 150 ms ahead)"
        else:
            t_ref = shortcut.press(ahead_ms)
            name = "%s shortcut after a rest" % shortcut.route
        results.setdefault(name, []).append(bench.timed_after_rest(t_ref))
    return results


def run_route(route, args, bench):
    """The figures of one board driven through route."""
    work = bench.work
    executable, _ = make_program_folder(os.path.join(args.build, "Clapdeck", "Clapdeck"),
                                        os.path.join(work, route))
    if route == "x11":
        with open(os.path.join(os.path.dirname(executable), "Shortcuts.ini"), "w") as f:
            f.write("[Shortcuts]\neffect-1=CTRL+ALT+KP_1\n")
    home = os.path.join(work, route, "home")
    os.makedirs(home)
    log = os.path.join(work, route, "program.log")
    with PortalStand("kde527" if route == "portal" else "none") as portal:
        env = bench.board_env(home, portal.env(bench.sandbox.env), args.after_rest)
        env["QT_LOGGING_RULES"] = "clapdeck.shortcuts.info=true"
        board, window = bench.start_board(executable, env, log)
        try:
            ready = "51 shortcuts" if route == "portal" else "X11 key grabs: 1 of 1"
            if not cp.wait_until(lambda: board.poll() is not None or ready in open(log).read(),
                                 30, 0.05) or board.poll() is not None:
                raise RuntimeError("%s: the board did not register its shortcuts" % route)
            shortcut = Shortcut(route, portal, bench.xtest)
            results = awake_trials(shortcut, bench, window, args.trials)
            if args.after_rest:
                results.update(rested_trials(shortcut, bench, window, args.after_rest,
                                             args.modifiers_ahead_ms))
            return results
        finally:
            bench.stop_board(board)


def report(route, results):
    medians = print_found(results, "not found on the monitor")
    pairs = [("%s shortcut" % route, "click (XTest)"),
             ("%s shortcut after a rest" % route, "click after a rest (pointer 150 ms ahead)")]
    for shortcut, click in pairs:
        if shortcut in medians and click in medians:
            print("%s - %s (medians): %+.2f ms" % (shortcut, click,
                                                   medians[shortcut] - medians[click]))


def main():
    parser = argparse.ArgumentParser()
    add_options(parser)
    parser.add_argument("--trials", type=int, default=30, help="shortcuts, and as many clicks")
    parser.add_argument("--modifiers-ahead-ms", type=int, default=100,
                        help="after a rest, Ctrl and Alt go down this long before the X11 key")
    parser.add_argument("routes", nargs="*", default=["portal", "x11"])
    args = parser.parse_args()
    figures = {}
    with ClickBench(args.pipewire, args.record_ms, "clapdeck-shortcut-bench-") as bench:
        bench.start()
        for route in args.routes:
            figures[route] = run_route(route, args, bench)
    print("shortcut / click -> first audible sample, private %s null sink" % bench.server)
    for route, results in figures.items():
        report(route, results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
