#!/usr/bin/env python3
"""内放 on PulseAudio across a board restart: a call that recorded `clapdeck_mic` when the last
board ended (the server moved it to the default source) is given it back by the next board,
through a private PulseAudio (started and stopped here); what the host moved elsewhere since,
and what never recorded clapdeck_mic, stays where it is.

Two boards started at the same instant make one clapdeck_mic between them.

On pipewire-pulse the board moves no call (the session manager would keep the move as the
program's choice): that is checked there.

Recorders are parec processes, told apart by their process id; the microphones are null
sources (only where a recorder is matters here, not what it hears).

Usage: pulse_call_return_test.py <play_probe executable> [--list] [--check NAME]...
"""
import contextlib
import glob
import os
import signal
import stat
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pulse_sandbox as ps  # noqa: E402
import child_process as cp  # noqa: E402
from child_process import wait_until  # noqa: E402
from named_checks import Abort, Group  # noqa: E402
from probe_checks import probe_work, run_probe_checks  # noqa: E402
from verdicts import check  # noqa: E402

MIC = "clapdeck_mic"
GIVEN_BACK = "内放: a recorder of %s before the board started is given it back" % MIC
COME_BACK = "内放: a call that chose %s is given it back from the microphone that came" % MIC
READY = "内放: %s is ready" % MIC
DECLINED = "内放: no virtual microphone: %s is the board's with process id " % MIC


class Fixture:
    def __init__(self, exe, pa, work):
        self.exe, self.pa, self.work = exe, pa, work
        self.env = dict(pa.env, CLAPDECK_OUTPUT="pulse")
        self.env.pop("CLAPDECK_MICROPHONE", None)
        self.logs = 0

    def board(self):
        """A board started, once it has made clapdeck_mic (its log kept for said())."""
        self.logs += 1
        probe = ps.Probe(self.exe, self.env, log=os.path.join(self.work, "board%d.log"
                                                              % self.logs))
        check(probe.first == "ready pulse", "the board plays through libpulse (%s)" % probe.first)
        made = wait_until(lambda: probe.said("内放: %s is ready" % MIC), 5, 0.02)
        if not check(made, "the board makes %s" % MIC):
            raise Abort()
        return probe

    def recorder(self, device=None):
        """A recorder of `device` (by name), or of the default source."""
        argv = ["parec", "--raw", "--latency-msec=20"] + (["-d", device] if device else [])
        proc = cp.spawn(argv, env=self.pa.env, stdout=subprocess.DEVNULL)
        wait_until(lambda: self.source_of(proc) is not None, 5, 0.02)
        return proc

    def source_of(self, proc):
        """The name of the source `proc` records now, or None."""
        names = {s["title"].split("#")[-1]: s.get("Name") for s in self.pa.list("sources")}
        for o in self.pa.list("source-outputs"):
            if o.get("properties", {}).get("application.process.id") == str(proc.pid):
                return names.get(o.get("Source"))
        return None

    def on(self, proc, source, timeout=3):
        return wait_until(lambda: self.source_of(proc) == source, timeout, 0.02)

    def stays(self, proc, source, seconds=0.5):
        return cp.holds(lambda: self.source_of(proc) == source, seconds, 0.05)

    def ended(self, board, how):
        """Ends `board` cleanly (quit) or with SIGKILL; a killed board's source stays until
        the next board unloads it."""
        if how == "quit":
            check(board.quit() == 0, "the board quits cleanly")
        else:
            os.kill(board.proc.pid, signal.SIGKILL)
            board.proc.wait()


def microphone(pa, name):
    return pa.pactl("load-module", "module-null-source", "source_name=" + name).strip()


def unplug(pa, name):
    """Removes the microphone `name` (made with microphone())."""
    index = [m["title"].split("#")[-1] for m in pa.list("modules")
             if "source_name=%s" % name in m.get("Argument", "")]
    pa.pactl("unload-module", index[0])


def check_given_back(f, how):
    """A call on clapdeck_mic when the board ends is on the microphone while no board runs,
    and back on clapdeck_mic once a board starts again."""
    board = f.board()
    call = f.recorder(MIC)
    check(f.source_of(call) == MIC, "a call records %s (%s)" % (MIC, f.source_of(call)))
    f.ended(board, how)
    if how == "quit":
        check(f.on(call, "standin"), "the board gone: the server moved the call to the "
              "microphone (%s)" % f.source_of(call))
    else:
        check(f.source_of(call) == MIC, "the board killed: the call stays on the leftover %s "
              "(%s)" % (MIC, f.source_of(call)))
    after = f.board()
    check(f.on(call, MIC), "%s: the next board gives the call %s back (%s)"
          % (how, MIC, f.source_of(call)))
    check(after.said(GIVEN_BACK), "and says so in its log")
    cp.stop(call)
    # module-stream-restore keeps a device a stream was moved to as its program's choice.
    later = f.recorder()
    check(f.stays(later, "standin"), "a later recording of the same program that follows the "
          "default source is on the microphone, not sent to %s (%s)" % (MIC, f.source_of(later)))
    cp.stop(later)
    check(after.quit() == 0, "the next board quits cleanly")


def on_record(f, proc):
    """Whether `proc` is in the record of the board that serves clapdeck_mic."""
    record = os.path.join(f.pa.dir, "clapdeck", "pulse-recorders")
    return os.path.exists(record) and str(proc.pid) in open(record, errors="replace").read()


def check_waiting_board_takes_over(f, how):
    """A board that waited beside the one serving clapdeck_mic, and makes its own once that
    one ends, gives back the calls the other had on record when it ended: one that chose
    clapdeck_mic before the waiting board started, and one that chose it after."""
    first = f.board()
    before = f.recorder(MIC)
    waiting = ps.Probe(f.exe, f.env, log=os.path.join(f.work, "waiting-%s.log" % how[:4]))
    if not check(wait_until(lambda: waiting.said(DECLINED), 5, 0.02),
                 "a second board waits beside the first"):
        raise Abort()
    after = f.recorder(MIC)
    calls = {"before": before, "after": after}
    check(wait_until(lambda: all(on_record(f, c) for c in calls.values()), 3, 0.02),
          "both calls are on the first board's record")
    f.ended(first, how)
    check(wait_until(lambda: waiting.said(READY), 5, 0.02),
          "%s: the waiting board makes %s" % (how, MIC))
    back = {name: f.on(c, MIC) for name, c in calls.items()}
    check(all(back.values()) and waiting.said(GIVEN_BACK),
          "%s: both calls are given %s back, the one that came before the waiting board "
          "started and the one after (%s)"
          % (how, MIC, {name: f.source_of(c) for name, c in calls.items()}))
    for proc in calls.values():
        cp.stop(proc)
    check(waiting.quit() == 0, "the waiting board quits cleanly")


def times_said(probe, text):
    with open(probe.log, errors="replace") as log:
        return sum(text in line for line in log)


def check_given_back_again(f):
    """A board that gave a call back at its start sends calls back again later, each time the
    server moves them away: each send-back ends, moved or not, so that the next starts. (A
    call the board has moved stays on clapdeck_mic when a microphone comes: the server keeps
    the move as its choice. Each round a new call chooses clapdeck_mic by name, which the
    server moves.)"""
    board = f.board()
    first = f.recorder(MIC)
    f.ended(board, "quit")
    check(f.on(first, "standin"), "the board gone: the call is on the microphone")
    after = f.board()
    check(f.on(first, MIC), "the next board gives the call %s back (%s)"
          % (MIC, f.source_of(first)))
    calls = [first]
    for n in range(1, 3):
        calls.append(f.recorder(MIC))
        unplug(f.pa, "standin")
        check(wait_until(lambda: f.pa.pactl("get-default-source").strip() == MIC, 3, 0.02),
              "unplugged (%d): %s is the default source" % (n, MIC))
        microphone(f.pa, "standin")
        sent = wait_until(lambda: times_said(after, COME_BACK) == n, 3, 0.02)
        check(sent and f.on(calls[-1], MIC) and f.stays(calls[-1], MIC)
              and all(f.source_of(c) == MIC for c in calls),
              "plugged again (%d): the board sends the latest call back, and every call is on "
              "%s (%s, %d sent back)" % (n, MIC, [f.source_of(c) for c in calls],
                                         times_said(after, COME_BACK)))
    for proc in calls:
        cp.stop(proc)
    check(after.quit() == 0, "the next board quits cleanly")


def check_host_choices_stand(f):
    """The host's choices stand: a call the host sent to another microphone while no board
    ran, a recorder that follows the default source and one that records the microphone by
    name never come to clapdeck_mic."""
    other = microphone(f.pa, "other_mic")
    board = f.board()
    moved = f.recorder(MIC)
    follower = f.recorder()
    named = f.recorder("standin")
    check(f.source_of(moved) == MIC and f.source_of(follower) == "standin"
          and f.source_of(named) == "standin",
          "one call on %s, two recorders on the microphone" % MIC)
    f.ended(board, "quit")
    check(f.on(moved, "standin"), "the board gone: the call is on the microphone")
    f.pa.pactl("move-source-output", f.output_index(moved), "other_mic")
    check(f.on(moved, "other_mic"), "the host sends it to another microphone")
    after = f.board()
    check(f.stays(moved, "other_mic") and f.stays(follower, "standin")
          and f.stays(named, "standin") and not after.said(GIVEN_BACK),
          "the next board gives nothing back (%s, %s, %s)"
          % (f.source_of(moved), f.source_of(follower), f.source_of(named)))
    for proc in (moved, follower, named):
        cp.stop(proc)
    check(after.quit() == 0, "the next board quits cleanly")
    f.pa.pactl("unload-module", other)


def check_microphone_comes_back(f):
    """With the microphone unplugged, clapdeck_mic is the default source; when it is plugged
    again, the server moves every recorder of clapdeck_mic to it. The board gives a call that
    chose clapdeck_mic back, and leaves a recorder that followed the default with it."""
    board = f.board()
    call = f.recorder(MIC)
    unplug(f.pa, "standin")
    check(wait_until(lambda: f.pa.pactl("get-default-source").strip() == MIC, 3, 0.02),
          "the microphone unplugged: %s is the default source" % MIC)
    follower = f.recorder()
    check(f.source_of(call) == MIC and f.source_of(follower) == MIC,
          "a call on it, and a recorder that follows the default (%s, %s)"
          % (f.source_of(call), f.source_of(follower)))
    microphone(f.pa, "standin")
    check(f.on(follower, "standin"), "the microphone plugged again: the follower goes to it")
    check(f.on(call, MIC) and f.stays(call, MIC),
          "the call is on %s again, and stays (%s)" % (MIC, f.source_of(call)))
    check(board.said(COME_BACK), "the board says so")
    check(f.stays(follower, "standin"), "the follower stays with the microphone")
    later = f.recorder()
    check(f.stays(later, "standin"), "a later recording of the same program that follows the "
          "default source is on the microphone (%s)" % f.source_of(later))
    for proc in (call, follower, later):
        cp.stop(proc)
    check(board.quit() == 0, "the board quits cleanly")


def check_record_private(f):
    """The record of the recorders is the user's alone: a folder nobody else may enter."""
    board = f.board()
    call = f.recorder(MIC)
    folder = os.path.join(f.pa.dir, "clapdeck")
    record = os.path.join(folder, "pulse-recorders")
    check(wait_until(lambda: os.path.exists(record) and str(call.pid)
                     in open(record, errors="replace").read(), 3, 0.02),
          "while a call records %s, it is on record" % MIC)
    mode = stat.S_IMODE(os.lstat(folder).st_mode)
    check(mode == 0o700, "in a folder of the board's own, mode %o" % mode)
    cp.stop(call)
    check(wait_until(lambda: str(call.pid) not in open(record, errors="replace").read(), 3,
                     0.02), "the call gone: it is off the record")
    check(board.quit() == 0, "the board quits cleanly")


def check_pipewire_pulse_moves_nothing(f):
    """Two boards started at the same instant make one clapdeck_mic between them.

On pipewire-pulse the board moves no call: the session manager would keep the move as
    the program's choice, and every later recording of that program would go to
    clapdeck_mic. A call is left on the microphone the server moved it to."""
    board = f.board()
    call = f.recorder(MIC)
    check(f.source_of(call) == MIC, "a call records %s (%s)" % (MIC, f.source_of(call)))
    f.ended(board, "quit")
    check(f.on(call, "standin"), "the board gone: the call is on the microphone (%s)"
          % f.source_of(call))
    after = f.board()
    check(wait_until(lambda: after.said("on pipewire-pulse calls are not given"), 3, 0.02),
          "the next board says it gives nothing back")
    check(f.stays(call, "standin"), "the call stays on the microphone (%s)" % f.source_of(call))
    later = f.recorder()
    check(f.stays(later, "standin"), "a later recording of the same program follows the "
          "default source (%s)" % f.source_of(later))
    for proc in (call, later):
        cp.stop(proc)
    check(after.quit() == 0, "the next board quits cleanly")


def board_owners(pa):
    """The process ids named by the boards' modules."""
    out = pa.pactl("list", "short", "modules")
    return sorted({int(arg.split("clapdeck.owner=")[1].split()[0].strip("'\""))
                   for arg in out.splitlines() if "clapdeck.owner=" in arg})


def boards_together(f, n):
    """Two boards started at the same instant, each once its output is ready."""
    boards = [None, None]
    gate = threading.Barrier(2)

    def start(i):
        gate.wait()
        boards[i] = ps.Probe(f.exe, f.env, log=os.path.join(f.work, "together%d-%d.log"
                                                              % (n, i)))
    starters = [threading.Thread(target=start, args=(i,)) for i in range(2)]
    for t in starters:
        t.start()
    for t in starters:
        t.join()
    return boards


def together_outcome(f, boards):
    """What two boards started together came to: "one" when exactly one serves clapdeck_mic
    (and has the only pipe folder) and the other says which board does; otherwise what was
    seen."""
    def settled():
        return (sum(b.said(READY) for b in boards) == 1
                and sum(b.said(DECLINED) for b in boards) == 1)
    wait_until(settled, 3, 0.02)
    names = sorted(s.get("Name", "") for s in f.pa.list("sources")
                   if s.get("Name", "").startswith(MIC))
    ready = [b for b in boards if b.said(READY)]
    declined = [b for b in boards if b.said(DECLINED)]
    folders = glob.glob(os.path.join(f.pa.dir, "clapdeck-mic-*"))
    if len(ready) == 1 and len(declined) == 1 and names == [MIC] \
            and board_owners(f.pa) == [ready[0].proc.pid] \
            and declined[0].said(DECLINED + str(ready[0].proc.pid)) and len(folders) == 1:
        return "one", ready[0], declined[0]
    lines = []
    for b in boards:
        with open(b.log, errors="replace") as log:
            lines += [line.strip() for line in log if "内放" in line]
    return "sources %s, %d ready, %d waiting, %d pipe folders: %s" % (
        names, len(ready), len(declined), len(folders), " | ".join(lines)), None, None


def check_boards_started_together(f):
    """Two boards started at the same instant (both may find the name free, and each may
    take the other's module, loaded meanwhile, for a leftover): exactly one makes
    clapdeck_mic, the other makes none and says which board's it is, and makes its own once
    that board quits. A race, so it is run several times."""
    rounds, seen = 20, []
    for n in range(rounds):
        boards = boards_together(f, n)
        outcome, serving, waiting = together_outcome(f, boards)
        if outcome == "one":
            serving.quit()
            if not wait_until(lambda: waiting.said(READY) and board_owners(f.pa)
                              == [waiting.proc.pid], 3, 0.02):
                outcome = "the waiting board made none once the other quit"
        if outcome != "one":
            seen.append(outcome)
        for b in boards:
            if b.proc.poll() is None:
                b.quit()
        wait_until(lambda: not board_owners(f.pa), 3, 0.02)
    check(not seen, "two boards started together, %d times: one %s each time, the other says "
          "whose it is and takes over once that board quits (%d otherwise: %s)"
          % (rounds, MIC, len(seen), seen[:3]))


def output_index(f, proc):
    for o in f.pa.list("source-outputs"):
        if o.get("properties", {}).get("application.process.id") == str(proc.pid):
            return o["title"].split("#")[-1]
    return None


Fixture.output_index = output_index


@contextlib.contextmanager
def server(args, stream_restore=True):
    """A private PulseAudio with module-switch-on-connect and module-stream-restore (as a
    desktop has them; the latter left out with `stream_restore` false) and a microphone,
    `standin`, chosen as the default source."""
    with probe_work(args, "pulse_call_return_test.py", "clapdeck-call-return-") as work:
        with ps.PulseSandbox() as pa:
            pa.pactl("load-module", "module-switch-on-connect")
            if stream_restore:
                pa.pactl("load-module", "module-stream-restore")
            microphone(pa, "standin")
            pa.pactl("set-default-source", "standin")
            yield Fixture(args.probe, pa, work)


@contextlib.contextmanager
def pipewire_server(args):
    """A private PipeWire with WirePlumber and pipewire-pulse, the board on its libpulse
    output, and a microphone `standin` (a virtual source ranked as a sound card's) as the
    default source."""
    with probe_work(args, "pulse_call_return_test.py", "clapdeck-call-return-") as work:
        with ps.PipeWireSandbox() as pa:
            pa.pactl("load-module", "module-null-sink", "sink_name=standin",
                     "media.class=Audio/Source/Virtual", "sink_properties=priority.session=2000")
            wait_until(lambda: "standin" in [s.get("Name") for s in pa.list("sources")], 5, 0.05)
            pa.pactl("set-default-source", "standin")
            yield Fixture(args.probe, pa, work)


def groups():
    restart = Group("restart", server)
    restart.add("given_back_after_quit", lambda f: check_given_back(f, "quit"))
    restart.add("given_back_after_kill", lambda f: check_given_back(f, "kill -9"))
    restart.add("host_choices_stand", check_host_choices_stand)
    restart.add("record_private", check_record_private)
    restart.add("microphone_comes_back", check_microphone_comes_back)
    restart.add("given_back_again", check_given_back_again)
    restart.add("boards_started_together", check_boards_started_together)
    for how in ("quit", "kill -9"):
        restart.add("waiting_board_takes_over_after_" + how.split()[0],
                    lambda f, how=how: check_waiting_board_takes_over(f, how))
    # module-stream-restore's table is read and put back around each send-back: without the
    # module each one still ends, so that the next can start.
    plain = Group("no_stream_restore", lambda args: server(args, stream_restore=False))
    plain.add("given_back_without_stream_restore", check_given_back_again)
    pipewire = Group("pipewire_pulse", pipewire_server)
    pipewire.add("pipewire_pulse_moves_nothing", check_pipewire_pulse_moves_nothing)
    return [restart, plain, pipewire]


def main():
    return run_probe_checks(__doc__, groups)


if __name__ == "__main__":
    sys.exit(main())
