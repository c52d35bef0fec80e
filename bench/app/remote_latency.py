#!/usr/bin/env python3
"""Remote call -> first audible sample, for the real program, beside a click in the same run.

The built program runs as board_bench.py sets it up for every click benchmark (a program folder
whose effect 1 is the click tone, volume 100, a private Xvfb and a private PulseAudio or PipeWire
null sink whose monitor is recorded with CLOCK_MONOTONIC stamps), on a private session bus. In
one run, in a shuffled order:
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
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_bench import ClickBench, add_options, make_program_folder, print_found  # noqa: E402
import child_process as cp  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from latency import summary  # noqa: E402
from session_bus import SessionBus  # noqa: E402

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


def awake_trials(bench, caller, trials):
    results = {k: [] for k in (CLICK, CALL, SPAWN)}
    misses = {k: 0 for k in results}
    drops = {k: 0 for k in results}
    order = list(results) * trials
    random.shuffle(order)
    for who in order:
        latency, gaps = bench.timed(trigger(who, bench.xtest, caller))
        if latency is None:
            misses[who] += 1
            continue
        results[who].append(latency)
        drops[who] += gaps
    return results, drops, misses


def rest_trials(bench, caller, window, rest_ms):
    kinds = [(who, rested) for who in (CLICK, CALL, SPAWN) for rested in (True, False)]
    order = kinds * REST_TRIALS
    random.shuffle(order)
    results = {}
    for who, rested in order:
        name = "%s %s" % (who, "after a rest" if rested else "awake")
        if rested:
            bench.rest(window, rest_ms)
        else:
            bench.xtest.move(*window.away)
            time.sleep(0.3)
        if who == CLICK:
            bench.arrive(window)  # the pointer's arrival: the board's warning
        t_ref = trigger(who, bench.xtest, caller)
        results.setdefault(name, []).append(bench.timed_after_rest(t_ref))
    return results


def report(sandbox_name, results, drops, misses, rest_results):
    print("remote call / click -> first audible sample, private %s null sink" % sandbox_name)
    medians = {who: summary(who, values, drops[who]) for who, values in results.items() if values}
    for who, count in misses.items():
        if count:
            print("%s: %d not found on the monitor" % (who, count))
    for who in (CALL, SPAWN):
        if who in medians and CLICK in medians:
            print("%s - click (medians): %+.2f ms" % (who, medians[who] - medians[CLICK]))
    print_found(rest_results)


def main():
    parser = argparse.ArgumentParser()
    add_options(parser)
    parser.add_argument("--trials", type=int, default=30, help="of each kind, awake")
    args = parser.parse_args()
    program = os.path.join(args.build, "Clapdeck", "Clapdeck")
    remote = os.path.join(args.build, "Clapdeck", "clapdeck-remote")
    caller_exe = os.path.join(args.build, "bench", "app", "bench_app_remote_caller")
    for path in (program, remote, caller_exe):
        if not os.path.exists(path):
            print("not built: " + path)
            return 1
    bench = ClickBench(args.pipewire, args.record_ms, "clapdeck-remote-")
    work = bench.work
    home = os.path.join(work, "home")
    os.makedirs(home, mode=0o700)
    executable, _ = make_program_folder(program, work)
    bus = SessionBus()
    caller = None
    try:
        bench.start_server()
        bus.start()
        bench.start_recording()
        env = bus.env(bench.board_env(home, rest_ms=args.after_rest))
        _, window = bench.start_board(executable, env, os.path.join(work, "program.log"))
        if not cp.wait_until(lambda: bus.has_owner("org.clapdeck.Clapdeck"), 10):
            raise RuntimeError("the board is not on the session bus")
        caller = CallerProcess(caller_exe, remote, bus.env())
        bench.xtest.move(*window.button)
        time.sleep(1)
        for who in (CLICK, CALL, SPAWN):  # one-off costs, not counted
            trigger(who, bench.xtest, caller)
            time.sleep(0.5)
        results, drops, misses = awake_trials(bench, caller, args.trials)
        exits = spawn_exits(caller, args.trials)
        caller.send("call 1")  # the last spawns' effects, cut off by one more
        time.sleep(0.5)
        rest_results = (rest_trials(bench, caller, window, args.after_rest)
                        if args.after_rest else {})
    finally:
        if caller:
            caller.quit()
        bench.stop_boards()
        bus.stop()
        bench.stop()
    report(bench.server, results, drops, misses, rest_results)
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
