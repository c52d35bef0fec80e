#!/usr/bin/env python3
"""Remote call -> first audible sample, for the real program, beside a click in the same run.

The built program runs as click_latency.py runs it (a program folder whose effect 1 is the
click tone, volume 100, a private Xvfb and a private PulseAudio or PipeWire null sink whose
monitor is recorded with CLOCK_MONOTONIC stamps), on a private session bus. In one run, in a
shuffled order:
  click (XTest)          a press and release on Button1 from this process, timed before the press;
  D-Bus call             Board.Play(1) on a connection bench_app_remote_caller keeps open,
                         timed just before the call is sent;
  clapdeck-remote spawn  `clapdeck-remote play 1` started by the same caller (posix_spawn, as a
                         desktop's shortcut daemon starts it), timed just before the spawn.

With --after-rest MS, the board rests after MS of silence, and the first of each after a rest
is timed beside the same awake: the click with the pointer arriving on the button 150 ms
before (the warning the board wakes on), the D-Bus call and the spawn (which warn of nothing).

Then the spawn alone: `clapdeck-remote play 1` from its spawn to its exit (the call answered)
beside /bin/true's spawn to exit, the floor of any command started, interleaved.

Prints median, p95, worst and dropouts for each, and each remote figure's difference from the
click's median. Asserts nothing.

Usage: remote_latency.py --build build [--trials 30] [--pipewire] [--after-rest 2000]
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "playback"))
sys.path.insert(0, HERE)
import child_process as cp  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from click_latency import BUTTON1_CENTRE, WINDOW_SIZE, make_program_folder, program_env  # noqa: E402
from latency import onset_after, summary  # noqa: E402
from session_bus import SessionBus  # noqa: E402
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402

CLICK = "click (XTest)"
CALL = "D-Bus call"
SPAWN = "clapdeck-remote spawn"
REST_TRIALS = 4  # of each kind


def trigger(who, xtest, caller):
    """Makes one trial's act; its reference time (ns)."""
    if who == CLICK:
        return xtest.press()
    answer = caller.send(("call 1" if who == CALL else "spawn 1"))
    return int(answer[1])


SPAWN_EXIT = "clapdeck-remote spawn -> its exit"
TRUE_EXIT = "/bin/true spawn -> its exit"


def spawn_exits(caller, trials):
    """ms from the spawn to the exit: clapdeck-remote play 1 (the call answered) beside
    /bin/true (the floor of any command a desktop starts), interleaved."""
    results = {SPAWN_EXIT: [], TRUE_EXIT: []}
    order = list(results) * trials
    random.shuffle(order)
    for who in order:
        answer = caller.send("spawn 1" if who == SPAWN_EXIT else "true")
        results[who].append((int(answer[3]) - int(answer[1])) / 1e6)
        time.sleep(0.05)
    return results


def awake_trials(xtest, caller, recorder, trials):
    results = {k: [] for k in (CLICK, CALL, SPAWN)}
    misses = {k: 0 for k in results}
    drops = {k: 0 for k in results}
    order = list(results) * trials
    random.shuffle(order)
    for who in order:
        t_ref = trigger(who, xtest, caller)
        time.sleep(0.45)  # the 0.3 s tone has ended before the next trial
        latency, gaps = onset_after(recorder, t_ref)
        if latency is None:
            misses[who] += 1
            continue
        results[who].append(latency)
        drops[who] += gaps
    return results, drops, misses


def rest_trials(xtest, caller, recorder, place, rest_ms):
    button = (place[0] + BUTTON1_CENTRE[0], place[1] + BUTTON1_CENTRE[1])
    away = (place[0] + WINDOW_SIZE[0] + 100, place[1] + WINDOW_SIZE[1] + 100)
    kinds = [(who, rested) for who in (CLICK, CALL, SPAWN) for rested in (True, False)]
    order = kinds * REST_TRIALS
    random.shuffle(order)
    results = {}
    for who, rested in order:
        name = "%s %s" % (who, "after a rest" if rested else "awake")
        xtest.move(*away)
        time.sleep(rest_ms / 1000 + 1.5 if rested else 0.3)
        if who == CLICK:
            xtest.move(*button)  # the pointer's arrival: the board's warning
            time.sleep(0.15)
        t_ref = trigger(who, xtest, caller)
        time.sleep(0.6)
        latency, _ = onset_after(recorder, t_ref, settled_after_ns=t_ref)
        results.setdefault(name, []).append(latency)
    return results


def start_board(executable, env, work, xtest):
    board = cp.spawn([executable], env=env, log=os.path.join(work, "program.log"))
    place = cp.wait_until(lambda: board.poll() is not None or xtest.mapped_window(WINDOW_SIZE), 30)
    if board.poll() is not None or not place:
        raise RuntimeError("the board's window did not show")
    return board, xtest.mapped_window(WINDOW_SIZE)


def report(sandbox_name, results, drops, misses, rest_results):
    print("remote call / click -> first audible sample, private %s null sink" % sandbox_name)
    medians = {who: summary(who, values, drops[who]) for who, values in results.items() if values}
    for who, count in misses.items():
        if count:
            print("%s: %d not found on the monitor" % (who, count))
    for who in (CALL, SPAWN):
        if who in medians and CLICK in medians:
            print("%s - click (medians): %+.2f ms" % (who, medians[who] - medians[CLICK]))
    for name in sorted(rest_results):
        found = [v for v in rest_results[name] if v is not None]
        if found:
            summary(name, found, 0)
        if len(found) < len(rest_results[name]):
            print("%s: %d not found" % (name, len(rest_results[name]) - len(found)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--trials", type=int, default=30, help="of each kind, awake")
    parser.add_argument("--pipewire", action="store_true")
    parser.add_argument("--record-ms", type=int, default=2)
    parser.add_argument("--after-rest", type=int, default=0, metavar="MS")
    args = parser.parse_args()
    program = os.path.join(args.build, "Clapdeck", "Clapdeck")
    remote = os.path.join(args.build, "Clapdeck", "clapdeck-remote")
    caller_exe = os.path.join(args.build, "bench", "app", "bench_app_remote_caller")
    for path in (program, remote, caller_exe):
        if not os.path.exists(path):
            print("not built: " + path)
            return 1
    work = tempfile.mkdtemp(prefix="clapdeck-remote-")
    os.chmod(work, 0o700)
    home = os.path.join(work, "home")
    os.makedirs(home, mode=0o700)
    executable, _ = make_program_folder(program, work)
    sandbox = ps.PipeWireSandbox() if args.pipewire else ps.PulseSandbox()
    xvfb, bus = Xvfb(), SessionBus()
    board = recorder = xtest = caller = None
    try:
        sandbox.start()
        bus.start()
        recorder = ps.MonitorRecorder(sandbox, latency_ms=args.record_ms)
        time.sleep(3)  # the null sink renders ahead until a client sets its period
        xtest = X11(xvfb.start().display)
        env = bus.env(program_env(sandbox.env, xvfb.display, home))
        if args.after_rest:
            env["CLAPDECK_PIPEWIRE_REST_MS"] = env["CLAPDECK_PULSE_REST_MS"] = str(args.after_rest)
        board, place = start_board(executable, env, work, xtest)
        if not cp.wait_until(lambda: bus.has_owner("org.clapdeck.Clapdeck"), 10):
            raise RuntimeError("the board is not on the session bus")
        caller = CallerProcess(caller_exe, remote, bus.env())
        xtest.move(place[0] + BUTTON1_CENTRE[0], place[1] + BUTTON1_CENTRE[1])
        time.sleep(1)
        for who in (CLICK, CALL, SPAWN):  # one-off costs, not counted
            trigger(who, xtest, caller)
            time.sleep(0.5)
        results, drops, misses = awake_trials(xtest, caller, recorder, args.trials)
        exits = spawn_exits(caller, args.trials)
        caller.send("call 1")  # the last spawns' effects, cut off by one more
        time.sleep(0.5)
        rest_results = (rest_trials(xtest, caller, recorder, place, args.after_rest)
                        if args.after_rest else {})
    finally:
        if caller:
            caller.quit()
        if xtest:
            xtest.close()
        cp.stop(board, timeout=15)
        xvfb.stop()
        bus.stop()
        if recorder:
            recorder.stop()
        sandbox.stop()
        shutil.rmtree(work, ignore_errors=True)
    report("PipeWire" if args.pipewire else "PulseAudio", results, drops, misses, rest_results)
    for who, values in exits.items():
        summary(who, values, 0)
    return 0


class CallerProcess(ps.Probe):
    """bench_app_remote_caller: the probe's one-line protocol, given clapdeck-remote's path."""

    def __init__(self, exe, remote, env):
        self.log = None
        self.proc = cp.spawn([exe, remote], env=env, stdin=ps.subprocess.PIPE,
                             stdout=ps.subprocess.PIPE, text=True, bufsize=1)
        self.first = self.proc.stdout.readline().strip()
        if self.first != "ready":
            raise RuntimeError("the caller: " + self.first)


if __name__ == "__main__":
    sys.exit(main())
