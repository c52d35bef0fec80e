#!/usr/bin/env python3
"""A whole show with 内放, broken on purpose at random instants, judged as a host judges it.

On a private PulseAudio 16 (with the modules a desktop loads: stream and device restore,
switch-on-connect, always-sink) and on a private PipeWire with WirePlumber and pipewire-pulse,
each under a private Xvfb: a microphone as the default source (a sine source on PulseAudio, a
stand-in fed a 440 Hz tone on PipeWire), the board itself (the built program in a program
folder, reaching the server as it would on a desktop), a call program recording clapdeck_mic,
and another program playing a 660 Hz tone on the default sink. Then, for --rounds rounds, one
event drawn at random, each round from a seed of its own (printed):

  click        an effect clicked
  cut          an effect clicked, and another one mid-effect
  rest         the board left alone long enough to rest, then clicked
  unplug       the microphone unplugged, and plugged again
  speakers     the only real sink removed, and back
  quit         the board's window closed; a new board started a moment later
  term_run     SIGTERM at a random instant of the board's run (kill_run: SIGKILL)
  term_start   the board closed or killed, a new one started and sent SIGTERM at a random
               instant of its first 300 ms, half of the time in the first 100 (kill_start:
               SIGKILL)
  server       the sound server restarted (the call program records again once it can)
  second       a second board started beside the first; then one of the two closed or killed
  hangup       the call ends, and calls again
  bare         another program playing silence at the board's latency (128 frames on
               PipeWire, 15 ms on PulseAudio) started, and killed a moment later: the same
               run's reference for what a client's coming and going costs the other tone

Each round starts from the same state: one board running, microphone and speakers plugged, the
other program playing, the call on clapdeck_mic. After its event it is judged as a host would:

  call kept          while a board runs, the call records clapdeck_mic, or is given it back
                     within --bound seconds of the board's start
  microphone let go  nothing but the call itself captures the microphone while no board runs
                     or nobody records clapdeck_mic (within 1 s)
  leftovers          nothing of a board's is on the server while none runs, but what a killed
                     board leaves on PulseAudio (its pipe source, which captures nothing); a
                     running board has removed those within the bound, and serves one
                     clapdeck_mic
  ends cleanly       a board closed or sent SIGTERM ends with status 0
  others' objects    the default sink and source, the other program's stream (on the default
                     sink, its volume), the microphone and speakers, left as they were
  stored choice      a new recording of the call program that follows the default input lands
                     on the default source: what the server keeps for it is untouched
  voice unbroken     the call's recording of clapdeck_mic has no more 10 ms blocks off by 20 %,
                     phase jumps or missing time (50 ms allowed) than the microphone recorded
                     directly over the same time, kind by kind (judged over the whole round where the event
                     leaves a board serving throughout, else from the call's return on)
  tone unbroken      the other program's tone on the sink's monitor has no more such blocks than
                     its own stream recorded directly (parec --monitor-stream) (the whole
                     round, but after a sink removal or a server restart)

Printed: a line a round (its violations with the log lines of the boards involved), then per
server each invariant's violations with the seeds of their rounds, beside the same run's
references: the direct recordings' own drop-outs, and how long the call took to be given back
and the microphone to be let go. --replay SEED,... replays those rounds alone.

The measuring side (recorders, players, sound server) runs at real-time priority, the board at
normal priority; --busy adds one busy process per core. Prints figures; asserts nothing.

Usage: show_chaos.py --program build/Clapdeck/Clapdeck [--server pulse|pipewire|both]
       [--rounds 200] [--seed N] [--replay SEED,...] [--events click,cut,...] [--bound 3]
       [--busy] [--keep]
"""
import argparse
import array
import bisect
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "support"))
import child_process as cp  # noqa: E402
import program_folder  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from board_ui import TITLE, effect_centre  # noqa: E402
from stand_in_microphone import StandIn, make_tone  # noqa: E402
from voice_continuity import Continuity  # noqa: E402
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402

MIC = "clapdeck_mic"
MICROPHONE = "standin"
SPEAKERS = "probe"
CALL = "chaos_call"  # the call program: its recording of clapdeck_mic, and its later ones
OTHER = "chaos_other"  # the other program, playing its tone on the default sink
# The bench's own clients: what they capture is not the board's.
BENCH = (CALL, OTHER, "chaos_direct", "chaos_speakers", "chaos_stream", "standin_feed")
VOICE_HZ, TONE_HZ, TONE_PEAK = 440, 660, 0.25
EFFECTS = {1: (1.5, "sine", "1000", "vol", "0.05"), 2: (1.5, "sine", "1250", "vol", "0.05")}
REST_MS = 1000
TONE_SECONDS = 300  # the stand-in's and the other program's files; played again when done
LET_GO_S = 1.0
# A direct recording whose pieces came this much apart: the sound came late (a loaded machine).
LATE_MS = 50
# PulseAudio's modules of a desktop session that move streams and keep choices.
DESKTOP_MODULES = ("module-device-restore", "module-stream-restore", "module-always-sink",
                   "module-switch-on-connect")
EVENTS = ("click", "cut", "rest", "unplug", "speakers", "quit", "term_run", "kill_run",
          "term_start", "kill_start", "server", "second", "hangup", "bare")
INVARIANTS = ("call kept", "microphone let go", "leftovers", "ends cleanly", "others' objects",
              "stored choice", "voice unbroken", "tone unbroken")


def realtime(pids):
    """Every thread of `pids` at SCHED_FIFO 20, as a desktop runs its sound server."""
    for pid in pids:
        try:
            threads = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in threads:
            try:
                os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(20))
            except OSError:
                pass  # the thread ended meanwhile


class Tap:
    """A recording by parec as float stereo, each chunk stamped with its arrival
    (CLOCK_MONOTONIC), so that a stretch of time can be cut out of it. `device`: a source
    recorded where it is (the recording ends with it); `stream`: one sink input's own sound;
    `follow`: the recording may be moved by the server, as a call program's is."""

    def __init__(self, env, name, device=None, stream=None, follow=False):
        argv = ["parec", "--raw", "--format=float32le", "--rate=%d" % ps.RATE, "--channels=2",
                "--latency-msec=10", "--client-name=" + name,
                "--property=application.name=" + name, "--property=node.name=" + name]
        if stream is not None:
            argv.append("--monitor-stream=%s" % stream)
        elif device:
            argv.append("--device=" + device)
        if not follow:
            argv.append("--property=node.dont-reconnect=true")
        self.name = name
        self.proc = cp.spawn(argv, env=env, stdout=subprocess.PIPE, bufsize=0)
        self.samples = array.array("f")
        self.first = 0  # the frame samples[0] holds
        self.stamps = []  # (arrival s, frames received in all)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.proc.stdout.read(4096)
            if not chunk:
                return
            now = time.monotonic()
            pending += chunk
            whole = len(pending) - len(pending) % 8
            if whole:
                with self.lock:
                    self.samples.frombytes(pending[:whole])
                    self.stamps.append((now, self.first + len(self.samples) // 2))
                pending = pending[whole:]

    def _frame_at(self, t):
        i = bisect.bisect_right(self.stamps, (t, math.inf))
        return self.stamps[i - 1][1] if i else self.first

    def frames(self):
        with self.lock:
            return self.first + len(self.samples) // 2

    def cut(self, t0, t1):
        """The frames that arrived between t0 and t1, float stereo."""
        with self.lock:
            a, b = self._frame_at(t0) - self.first, self._frame_at(t1) - self.first
            return self.samples[2 * max(0, a):2 * max(0, b)]

    def longest_wait(self, t0, t1):
        """The longest time between two arrivals within [t0, t1), in ms."""
        with self.lock:
            times = [s[0] for s in self.stamps if t0 <= s[0] < t1]
        return max((b - a for a, b in zip(times, times[1:])), default=0.0) * 1000

    def forget(self, t):
        """Drops what arrived before t."""
        with self.lock:
            n = self._frame_at(t) - self.first
            if n > 0:
                del self.samples[:2 * n]
                self.first += n
                self.stamps = [s for s in self.stamps if s[0] > t]

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        cp.stop(self.proc, timeout=2)
        self.thread.join(timeout=2)

# A sound card's microphone on PulseAudio: a steady 440 Hz tone written into a pipe source at
# the pace of CLOCK_MONOTONIC, 10 ms at a time (whatever is late is written at once, so no
# frame is lost and the tone keeps its phase); it ends when the source goes.
PIPE_WRITER = r"""
import math, os, struct, sys, time
path, rate, hz, peak = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
out = os.open(path, os.O_WRONLY)
block, n, began = rate // 100, 0, time.monotonic()
w = 2 * math.pi * hz / rate
while True:
    due = int((time.monotonic() - began) * rate) + block
    if due > n:
        frames = [peak * math.sin(w * k) for k in range(n, due)]
        try:
            os.write(out, struct.pack("<%df" % (2 * len(frames)),
                                      *(v for f in frames for v in (f, f))))
        except OSError:
            sys.exit(0)
        n = due
    time.sleep(max(0.0, began + (n - block // 2) / rate - time.monotonic()))
"""


class PipeMicrophone:
    """A microphone `standin` on PulseAudio: a pipe source fed by PIPE_WRITER. (A sine source
    delivers in blocks of seconds; a remap source needs a sink of its own, which would become
    the default sink when the speakers go.)"""

    def __init__(self, pa):
        self.pa = pa
        self.fifo = os.path.join(tempfile.mkdtemp(prefix="standin-", dir=pa.dir), "fifo")
        self.module = pa.pactl("load-module", "module-pipe-source",
                               "source_name=" + MICROPHONE, "file=" + self.fifo,
                               "format=float32le", "rate=%d" % ps.RATE, "channels=2",
                               "source_properties=device.description=" + MICROPHONE).strip()
        self.feeder = cp.spawn([sys.executable, "-c", PIPE_WRITER, self.fifo, str(ps.RATE),
                                str(VOICE_HZ), str(TONE_PEAK)])

    def pids(self):
        return [self.feeder.pid]

    def remove(self):
        self.pa.pactl("unload-module", self.module)
        cp.stop(self.feeder, timeout=2)
        shutil.rmtree(os.path.dirname(self.fifo), ignore_errors=True)


class Server:
    """The private sound server of one flavour ("pulse" or "pipewire"), with a desktop's
    modules, a microphone and speakers that can be unplugged, and what the judges ask of it."""

    def __init__(self, flavor, voice_wav):
        self.flavor, self.voice_wav = flavor, voice_wav
        self.sandbox = (ps.PulseSandbox(SPEAKERS) if flavor == "pulse"
                        else ps.PipeWireSandbox(SPEAKERS))
        self.microphone = None  # the module's index (PulseAudio) or the StandIn (PipeWire)
        self.speakers = True

    @property
    def env(self):
        return self.sandbox.env

    def pactl(self, *args):
        return self.sandbox.pactl(*args)

    def start(self):
        self.sandbox.start()
        if self.flavor == "pulse":
            for module in DESKTOP_MODULES:
                self.pactl("load-module", module)
        self.speakers = True
        self.plug_microphone()
        self.pactl("set-default-source", MICROPHONE)
        cp.wait_until(lambda: self.default("source") == MICROPHONE, 5, 0.05)
        realtime(self.sandbox.pids())

    def restart(self):
        if self.microphone:
            cp.stop(self.microphone.feeder, timeout=2)
        self.microphone = None
        self.sandbox.kill()
        self.start()

    def stop(self):
        if self.microphone:
            cp.stop(self.microphone.feeder, timeout=2)
        self.sandbox.stop()

    def plug_microphone(self):
        if self.flavor == "pulse":
            self.microphone = PipeMicrophone(self.sandbox)
            realtime(self.microphone.pids())
        else:
            self.microphone = StandIn(self.sandbox, MICROPHONE, self.voice_wav)
            realtime(self.microphone.pids())
        cp.wait_until(lambda: MICROPHONE in self.names("sources"), 5, 0.02)

    def unplug_microphone(self):
        self.microphone.remove()
        self.microphone = None
        cp.wait_until(lambda: MICROPHONE not in self.names("sources"), 5, 0.02)

    def microphone_plugged(self):
        return self.microphone is not None and self.microphone.feeder.poll() is None

    def plug_speakers(self):
        self.pactl("load-module", "module-null-sink", "sink_name=" + SPEAKERS,
                   "rate=%d" % ps.RATE, "channels=2", "format=float32le",
                   "sink_properties=device.description=" + SPEAKERS)
        self.speakers = cp.wait_until(lambda: SPEAKERS in self.names("sinks"), 5, 0.02)

    def unplug_speakers(self):
        for line in self.pactl("list", "short", "modules").splitlines():
            fields = line.split("\t")
            if len(fields) > 2 and "sink_name=%s " % SPEAKERS in fields[2] + " ":
                self.pactl("unload-module", fields[0])
        self.speakers = False
        cp.wait_until(lambda: SPEAKERS not in self.names("sinks"), 5, 0.02)

    def answers(self):
        return self.sandbox.answers()

    # ---- what the judges read ----

    def short(self, what):
        """`pactl list short <what>` as lists of fields."""
        return [line.split("\t") for line in self.pactl("list", "short", what).splitlines()
                if "\t" in line]

    def names(self, what):
        return [f[1] for f in self.short(what)]

    def default(self, what):
        return self.pactl("get-default-" + what).strip()

    def streams(self, what):
        """The server's "source-outputs" or "sink-inputs": (application name, process id,
        device name, volume, index)."""
        devices = {f[0]: f[1] for f in self.short("sources" if what == "source-outputs"
                                                   else "sinks")}
        key = "Source" if what == "source-outputs" else "Sink"
        found = []
        for s in self.sandbox.list(what):
            props = s.get("properties", {})
            found.append((props.get("application.name"), props.get("application.process.id"),
                          devices.get(s.get(key)), s.get("Volume", ""),
                          s["title"].split("#")[-1]))
        return found

    def captures_of_microphone(self):
        """Who captures the microphone, the bench's own clients aside: on PulseAudio the
        recording streams on it; on PipeWire the nodes its ports are linked to."""
        if self.flavor == "pulse":
            return [(app, pid) for app, pid, device, _, _ in self.streams("source-outputs")
                    if device == MICROPHONE and app not in BENCH]
        found, port = set(), None
        for line in self.pactl_free_links().splitlines():
            if line and not line[0].isspace():
                port = line.strip()
            elif port and port.startswith(MICROPHONE + ":") and "|->" in line:
                node = line.split("|->")[1].strip().split(":")[0]
                if node not in BENCH:
                    found.add(node)
        return sorted(found)

    def pactl_free_links(self):
        return cp.run(["pw-link", "-l"], env=self.env, check=False)

    def our_sources(self):
        return [n for n in self.names("sources") if n.startswith(MIC) and "monitor" not in n]

    def our_sinks(self):
        return [n for n in self.names("sinks") if "clapdeck" in n]

    def our_modules(self):
        """The board's modules (PulseAudio): (index, name, owner pid, has a token)."""
        found = []
        for f in self.short("modules"):
            argument = f[2] if len(f) > 2 else ""
            owner = re.search(r"clapdeck\.owner=(\d+)", argument)
            if owner:
                found.append((f[0], f[1], int(owner.group(1)), "clapdeck.token=" in argument))
        return found

    def pipe_folders(self):
        return sorted(n for n in os.listdir(self.sandbox.dir) if n.startswith("clapdeck-mic-"))


class Board:
    """One board process, started from the show's program folder, its log in a file of its
    own; clicked through its window."""

    def __init__(self, exe, env, log):
        self.log = log
        self.started = time.monotonic()
        self.proc = cp.spawn([exe], env=env, log=log)
        self.pid = self.proc.pid
        self.place = None  # the window's top left corner

    def alive(self):
        return self.proc.poll() is None

    def holds_signals(self):
        """Its main thread blocks SIGTERM and SIGINT, or catches them (it routes them into
        its event loop)."""
        held = (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGINT - 1))
        try:
            with open("/proc/%d/status" % self.pid) as f:
                masks = dict(line.split(":", 1) for line in f if line.startswith("Sig"))
        except OSError:
            return False
        return any(int(masks.get(k, "0").strip(), 16) & held == held
                   for k in ("SigBlk", "SigCgt"))

    def find_window(self, display, x11, timeout=10):
        def shown():
            out = cp.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.pid),
                          "--name", "^%s$" % TITLE], env=dict(os.environ, DISPLAY=display),
                         check=False)
            for wid in out.split():
                a = x11.attributes(int(wid))
                if a and (a[2], a[3]) == (747, 470):
                    return int(wid), a[0], a[1]
            return None
        self.place = cp.wait_until(shown, timeout, 0.05)
        return self.place

    def click(self, x11, effect):
        if self.place:
            cx, cy = effect_centre(effect)
            x11.click(self.place[1] + cx, self.place[2] + cy)

    def close(self, x11):
        """As a window manager's close box does; a board with no window yet gets SIGTERM."""
        if self.place:
            x11.close_window(self.place[0])
        else:
            self.proc.send_signal(signal.SIGTERM)

    def wait_end(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            cp.kill(self.proc)
            return "hung"

    def lines(self, count=6):
        """The last lines of its log about 内放, its output and its end."""
        try:
            with open(self.log, errors="replace") as f:
                said = [line.rstrip() for line in f if "内放" in line or "output" in line
                        or "signal" in line]
        except OSError:
            said = []
        return said[-count:]


class Tally:
    """Violations per invariant (with the round's seed), and the figures beside them."""

    def __init__(self):
        self.violations = {name: [] for name in INVARIANTS}
        self.judged = {name: 0 for name in INVARIANTS}
        self.figures = {}
        self.round_faults = []
        self.late = []  # rounds of sound faults where the direct recording came late too
        self.event = None  # the round's event
        self.events = {}  # rounds of each event
        self.by_event = {}  # (invariant, event): the seeds of the rounds that broke it

    def judge(self, invariant, ok, seed, detail):
        self.judged[invariant] += 1
        if not ok:
            self.violations[invariant].append(seed)
            self.by_event.setdefault((invariant, self.event), set()).add(seed)
            self.round_faults.append("%s: %s" % (invariant, detail))
        return ok

    def figure(self, name, value):
        self.figures.setdefault(name, []).append(value)


class Show:
    """One server's show: its boards, the call, the other program, the recordings and the
    rounds. boards[0] is the board that serves clapdeck_mic."""

    def __init__(self, flavor, args, work, display, exe, files):
        self.flavor, self.args, self.work, self.display, self.exe = flavor, args, work, display, exe
        self.server = Server(flavor, files["voice"])
        self.tone_wav = files["tone"]
        self.silence_wav = files["silence"]
        self.x11 = X11(display)
        self.boards = []
        self.killed = set()  # boards killed whose leftovers may still be on the server
        self.ever = set()  # every board's process id
        self.count = 0
        self.call = self.direct = self.speakers = self.stream = self.other = None
        self.other_volume = None
        self.tally = Tally()
        self.peaks = {"voice": None, "tone": None}
        self.totals = {}
        self.seed = None
        self.round_boards = []
        self.notes = []
        self.voice_from = self.tone_from = None
        self.event_end = None
        self.round_began = None
        self.rounds = 0

    # ---- the parts ----

    def board_env(self):
        env = dict(self.server.env, DISPLAY=self.display,
                   QT_LOGGING_RULES="clapdeck.*.info=true",
                   CLAPDECK_PIPEWIRE_REST_MS=str(REST_MS), CLAPDECK_PULSE_REST_MS=str(REST_MS))
        for name in ("SDL_AUDIODRIVER", "CLAPDECK_OUTPUT", "CLAPDECK_MICROPHONE", "LD_PRELOAD"):
            env.pop(name, None)
        return env

    def start_board(self, window=True):
        self.count += 1
        board = Board(self.exe, self.board_env(),
                      os.path.join(self.work, "%s-board%d.log" % (self.flavor, self.count)))
        self.boards.append(board)
        self.ever.add(board.pid)
        self.round_boards.append(board)
        if window and not board.find_window(self.display, self.x11):
            self.notes.append("board %d showed no window" % board.pid)
        return board

    def end_board(self, board, how):
        """Ends `board`: "quit" closes its window, else the signal `how`. A board closed or
        sent SIGTERM ends with status 0."""
        what = "closed" if how == "quit" else signal.Signals(how).name
        held = board.holds_signals()
        if how == "quit":
            board.close(self.x11)
        else:
            board.proc.send_signal(how)
        status = board.wait_end()
        self.boards.remove(board)
        if how == signal.SIGKILL:
            self.killed.add(board.pid)
        elif how == signal.SIGTERM and not held:
            # Before the program's first instruction holds the signal (the loader still
            # maps its libraries) the default action ends it; it has reached no server.
            self.notes.append("before the board held the signals")
        else:
            self.judge("ends cleanly", status == 0, "board %d %s: status %s"
                       % (board.pid, what, status))
        return status

    def keep_playing(self):
        """The other program plays its tone on the default sink, its own stream recorded."""
        if self.other is not None and self.other.poll() is None:
            if not self.stream or not self.stream.alive():
                mine = self.other_stream()
                self.stream = Tap(self.server.env, "chaos_stream", stream=mine[4]) \
                    if mine else None
            return
        if self.stream:
            self.stream.stop()
        self.other = cp.spawn(["paplay", "--client-name=" + OTHER,
                               "--property=application.name=" + OTHER,
                               "--property=node.name=" + OTHER, self.tone_wav],
                              env=self.server.env)
        realtime([self.other.pid])
        mine = cp.wait_until(self.other_stream, 5, 0.02)
        self.other_volume = mine[3] if mine else None
        self.stream = Tap(self.server.env, "chaos_stream", stream=mine[4]) if mine else None

    def other_stream(self):
        for app, pid, device, volume, index in self.server.streams("sink-inputs"):
            if app == OTHER and self.other and pid == str(self.other.pid):
                return app, pid, device, volume, index
        return None

    def keep_recording(self):
        """The direct recordings (microphone, speakers) run, and the call records
        clapdeck_mic once it is there."""
        env = self.server.env
        if (not self.direct or not self.direct.alive()) and self.server.microphone_plugged():
            self.direct = Tap(env, "chaos_direct", device=MICROPHONE)
        if (not self.speakers or not self.speakers.alive()) and self.server.speakers:
            self.speakers = Tap(env, "chaos_speakers", device=SPEAKERS + ".monitor")
        if not self.call or not self.call.alive():
            if cp.wait_until(lambda: MIC in self.server.names("sources"), 10, 0.05):
                self.call = Tap(env, CALL, device=MIC, follow=True)
                cp.wait_until(lambda: self.call.frames() > 0, 3, 0.02)
        realtime([t.proc.pid for t in self.taps()])

    def taps(self):
        return [t for t in (self.call, self.direct, self.speakers, self.stream) if t]

    def call_source(self):
        if not self.call:
            return None
        for app, pid, device, _, _ in self.server.streams("source-outputs"):
            if app == CALL and pid == str(self.call.proc.pid):
                return device
        return None

    def call_on_mic(self):
        return self.call_source() == MIC

    # ---- judging ----

    def judge(self, invariant, ok, detail):
        return self.tally.judge(invariant, ok, self.seed, detail)

    def judge_let_go(self, why):
        t0 = time.monotonic()
        ok = cp.wait_until(lambda: not self.server.captures_of_microphone(), LET_GO_S, 0.02)
        took = time.monotonic() - t0
        if ok:
            self.tally.figure("microphone let go, " + why, took)
        self.judge("microphone let go", ok, "%s: still captured by %s after %.1f s"
                   % (why, self.server.captures_of_microphone(), took))

    def leftovers_allowed(self):
        """What may be on the server while no board runs: (ok, what there is)."""
        s = self.server
        sources, sinks = s.our_sources(), s.our_sinks()
        streams = [x for what in ("source-outputs", "sink-inputs") for x in s.streams(what)
                   if x[1] and int(x[1]) in self.ever]
        if self.flavor != "pulse":
            return not (sources or sinks or streams), "sources %s, sinks %s, streams %s" % (
                sources, sinks, streams)
        modules = s.our_modules()
        allowed = all(name == "module-pipe-source" and token and owner in self.killed
                      for _, name, owner, token in modules)
        ok = allowed and not sinks and not streams and len(sources) == len(modules) \
            and len(s.pipe_folders()) <= len(self.killed)
        return ok, "modules %s (killed %s), sinks %s, streams %s, folders %s" % (
            modules, sorted(self.killed), sinks, streams, s.pipe_folders())

    def judge_no_board(self, why):
        """While no board runs: nothing captures the microphone but the call itself, and
        nothing of a board's is left but what README says a killed one leaves."""
        self.judge_let_go("no board (%s)" % why)
        found = [None]

        def allowed():
            found[0] = self.leftovers_allowed()
            return found[0][0]
        self.judge("leftovers", cp.wait_until(allowed, 1.0, 0.05),
                   "no board (%s): %s" % (why, found[0][1]))

    def serves(self, board):
        """(ok, what there is): the board serves one clapdeck_mic, no dead board's are left."""
        s = self.server
        sources, sinks = s.our_sources(), s.our_sinks()
        if self.flavor != "pulse":
            return sources == [MIC] and not sinks, "sources %s, sinks %s" % (sources, sinks)
        modules = s.our_modules()
        owners = sorted({m[2] for m in modules})
        ok = sources == [MIC] and not sinks and owners == [board.pid] and len(modules) == 1 \
            and len(s.pipe_folders()) == 1
        return ok, "sources %s, modules %s (board %d), folders %s" % (
            sources, modules, board.pid, s.pipe_folders())

    def judge_served(self):
        board = self.boards[0]
        found = [None]

        def served():
            found[0] = self.serves(board)
            return found[0][0]
        if self.judge("leftovers", cp.wait_until(served, self.args.bound, 0.05), found[0][1]
                      if found[0] else "") and self.flavor == "pulse":
            self.killed.clear()

    def judge_call_back(self):
        """The call records clapdeck_mic again within the bound of the board's start (or of
        the event's end, for a board that ran on)."""
        board = self.boards[0]
        since = max(board.started, self.event_end)
        was_off = not self.call_on_mic()
        back = cp.wait_until(self.call_on_mic, max(0.0, since + self.args.bound
                                                   - time.monotonic()), 0.05)
        took = time.monotonic() - since
        if back and (was_off or board.started >= self.event_end - self.args.bound):
            self.tally.figure("call given back", took)
        self.judge("call kept", back, "the call on %s %.1f s after %s" % (
            self.call_source(), took, "the board's start" if board.started == since
            else "the event"))
        if self.voice_from is None:
            self.voice_from = time.monotonic() + 0.5

    def judge_others(self):
        s = self.server
        found = [None]

        def as_they_were():
            mine = self.other_stream()
            found[0] = (s.default("sink"), s.default("source"), mine and mine[2],
                        mine and mine[3] == self.other_volume)
            return found[0] == (SPEAKERS, MICROPHONE, SPEAKERS, True) and not s.our_sinks()
        self.judge("others' objects", cp.wait_until(as_they_were, 2, 0.05),
                   "default sink %s, default source %s, the other program's stream on %s, "
                   "its volume kept: %s" % found[0])

    def judge_stored_choice(self):
        """A new recording of the call program that follows the default input."""
        follower = cp.spawn(["parec", "--raw", "--latency-msec=20", "--client-name=" + CALL,
                             "--property=application.name=" + CALL,
                             "--property=node.name=" + CALL], env=self.server.env,
                            stdout=subprocess.DEVNULL)

        def where():
            for app, pid, device, _, _ in self.server.streams("source-outputs"):
                if pid == str(follower.pid):
                    return device
            return None
        cp.wait_until(where, 3, 0.05)
        cp.wait_until(lambda: where() == MICROPHONE, 0.3, 0.05)
        found = where()
        cp.stop(follower)
        self.judge("stored choice", found == MICROPHONE,
                   "a new recording of the call program is on %s" % found)

    def continuity(self, tap, peak, hz, t0, t1):
        """(blocks off, phase jumps, ms missing) of `tap` over [t0, t1)."""
        samples = tap.cut(t0, t1)
        frames = len(samples) // 2
        found = Continuity(peak, ps.RATE, hz).judge(samples, 0, frames)
        missing = max(0.0, (t1 - t0) - frames / ps.RATE) * 1000
        return found["dropouts"], found["jumps"], missing

    def judge_stretch(self, invariant, heard, direct, peak, hz, t0, t1):
        """What was heard over [t0, t1) beside the direct recording of the same sound: a fault
        where the direct one has none."""
        if t1 - t0 < 0.3 or not heard or not direct or not peak:
            return
        h = self.continuity(heard, peak, hz, t0, t1)
        d = self.continuity(direct, peak, hz, t0, t1)
        for name, found in (("heard", h), ("direct", d)):
            total = self.totals.setdefault(invariant, {}).setdefault(
                name, [0, 0, 0.0, 0.0])
            total[0] += found[0]
            total[1] += found[1]
            total[2] += found[2]
            total[3] += t1 - t0
        if invariant == "tone unbroken":
            # A sink that plays a stream on is judged by its level alone: the recorders of a
            # loaded graph miss cycles of their own, which move the phase.
            worse = h[0] > d[0]
        else:
            # Kind by kind: a drop-out of the direct recording excuses one drop-out heard,
            # not a phase jump or frames missing besides it.
            worse = h[0] > d[0] or h[1] > d[1] or h[2] > d[2] + 50
        if worse and self.args.keep:
            for tap in (heard, direct):
                with open(os.path.join(self.work, "%s-%d-%s.f32" % (
                        self.flavor, self.seed, tap.name)), "wb") as f:
                    tap.cut(t0, t1).tofile(f)
        late = direct.longest_wait(t0, t1)
        if not self.judge(invariant, not worse,
                          "%.1f s from %+.1f s: %d blocks off, %d phase jumps, %.0f ms missing "
                          "(direct: %d, %d, %.0f ms, its longest wait for a piece %.0f ms)"
                          % (t1 - t0, self.round_began and t0 - self.round_began, *h, *d, late)):
            # The direct recording got every frame, but some late: what came late to the
            # board was carried as a stall.
            if late >= LATE_MS:
                self.tally.late.append(self.seed)

    def judge_sound(self, ended):
        self.judge_stretch("voice unbroken", self.call, self.direct, self.peaks["voice"],
                           VOICE_HZ, self.voice_from, ended)
        if self.tone_from is not None:
            self.judge_stretch("tone unbroken", self.speakers, self.stream, self.peaks["tone"],
                               TONE_HZ, self.tone_from, ended)

    def settle(self):
        """What holds once the event is over and a board serves again."""
        self.event_end = time.monotonic()
        self.judge_call_back()
        self.judge_served()
        self.judge_others()
        self.judge_stored_choice()

    # ---- the events ----

    def event_click(self, rng):
        self.boards[0].click(self.x11, rng.choice([1, 2]))
        time.sleep(rng.uniform(0.3, 1.5))

    def event_cut(self, rng):
        self.boards[0].click(self.x11, 1)
        time.sleep(rng.uniform(0.05, 0.6))
        self.boards[0].click(self.x11, 2)
        time.sleep(rng.uniform(0.3, 1.0))

    def event_rest(self, rng):
        time.sleep(REST_MS / 1000 + 0.3 + rng.uniform(0, 0.5))
        self.boards[0].click(self.x11, 1)
        time.sleep(rng.uniform(0.2, 0.8))

    def event_unplug(self, rng):
        """While the microphone is away the call stays on clapdeck_mic (the effects alone),
        which never becomes the default input on PipeWire."""
        self.direct.stop()
        self.direct = None
        self.server.unplug_microphone()
        time.sleep(rng.uniform(0.2, 2.0))
        self.judge("call kept", self.call_on_mic(), "microphone unplugged: the call on %s"
                   % self.call_source())
        if self.flavor == "pipewire":
            self.judge("others' objects", self.server.default("source") != MIC,
                       "microphone unplugged: %s is the default source" % MIC)
        self.server.plug_microphone()
        self.keep_recording()
        self.voice_from = time.monotonic() + 0.5

    def event_speakers(self, rng):
        """While the only real sink is away nothing of the board's takes the other program's
        sound or becomes the default sink."""
        self.speakers.stop()
        self.speakers = None
        self.server.unplug_speakers()
        time.sleep(rng.uniform(0.2, 2.0))
        mine = self.other_stream()
        default = self.server.default("sink")
        self.judge("others' objects", "clapdeck" not in default and not (
            mine and "clapdeck" in (mine[2] or "")),
            "speakers gone: default sink %s, the other program's stream on %s"
            % (default, mine and mine[2]))
        self.server.plug_speakers()
        cp.wait_until(lambda: (self.other_stream() or [None] * 3)[2] == SPEAKERS, 3, 0.05)
        self.keep_playing()
        self.keep_recording()
        self.tone_from = time.monotonic() + 0.5

    def event_quit(self, rng):
        self.end_board(self.boards[0], "quit")
        self.judge_no_board("closed")
        time.sleep(rng.uniform(0.1, 1.5))
        self.start_board()
        self.voice_from = None

    def end_in_run(self, rng, sig):
        board = self.boards[0]
        if rng.random() < 0.5:
            board.click(self.x11, rng.choice([1, 2]))
        time.sleep(rng.uniform(0, 1.5))
        self.notes.append("%s %.0f ms into its run" % (
            signal.Signals(sig).name, 1000 * (time.monotonic() - board.started)))
        self.end_board(board, sig)
        self.judge_no_board(signal.Signals(sig).name)
        time.sleep(rng.uniform(0.1, 1.0))
        self.start_board()
        self.voice_from = None

    def end_in_start(self, rng, sig):
        before = rng.choice(["quit", signal.SIGKILL])
        self.notes.append("the board before %s" % ("closed" if before == "quit" else "killed"))
        self.end_board(self.boards[0], before)
        self.judge_no_board("closed" if before == "quit" else "SIGKILL")
        at = rng.uniform(0, 0.1) if rng.random() < 0.5 else rng.uniform(0.1, 0.3)
        board = self.start_board(window=False)
        time.sleep(max(0.0, at - (time.monotonic() - board.started)))
        self.notes.append("%s %.0f ms into its start" % (
            signal.Signals(sig).name, 1000 * (time.monotonic() - board.started)))
        self.end_board(board, sig)
        self.judge_no_board("%s in its start" % signal.Signals(sig).name)
        time.sleep(rng.uniform(0.1, 0.5))
        self.start_board()
        self.voice_from = None

    def event_term_run(self, rng):
        self.end_in_run(rng, signal.SIGTERM)

    def event_kill_run(self, rng):
        self.end_in_run(rng, signal.SIGKILL)

    def event_term_start(self, rng):
        self.end_in_start(rng, signal.SIGTERM)

    def event_kill_start(self, rng):
        self.end_in_start(rng, signal.SIGKILL)

    def event_server(self, rng):
        """The server restarted: every client of it ends; the board comes back by itself,
        the call program records again once clapdeck_mic is there."""
        for tap in self.taps():
            tap.stop()
        self.call = self.direct = self.speakers = self.stream = None
        cp.stop(self.other, timeout=2)
        self.other = None
        time.sleep(rng.uniform(0, 0.5))
        self.server.restart()
        t0 = time.monotonic()
        back = cp.wait_until(lambda: MIC in self.server.names("sources"), 10, 0.05)
        if back:
            self.tally.figure("clapdeck_mic back after a server restart",
                              time.monotonic() - t0)
        self.judge("call kept", back, "no %s 10 s after the server restarted" % MIC)
        self.keep_playing()
        self.keep_recording()
        self.voice_from = None
        self.tone_from = time.monotonic() + 0.5

    def event_second(self, rng):
        """A second board makes no second clapdeck_mic; when the first goes, it serves."""
        first = self.boards[0]
        second = self.start_board()
        time.sleep(rng.uniform(0.5, 1.5))
        found = self.serves(first)
        self.judge("leftovers", found[0], "two boards: " + found[1])
        self.judge("call kept", self.call_on_mic(), "two boards: the call on %s"
                   % self.call_source())
        leaving = rng.choice([first, second])
        how = rng.choice(["quit", signal.SIGKILL])
        self.notes.append("the %s one %s" % ("first" if leaving is first else "second",
                                             "closed" if how == "quit" else "killed"))
        self.end_board(leaving, how)
        if leaving is first:
            self.voice_from = None

    def event_hangup(self, rng):
        self.call.stop()
        self.call = None
        self.judge_let_go("the call ended")
        time.sleep(rng.uniform(0.2, 1.0))
        self.keep_recording()
        self.voice_from = time.monotonic() + 0.5

    def event_bare(self, rng):
        if self.flavor == "pulse":
            argv = ["pacat", "--latency-msec=15", "--client-name=chaos_bare", self.silence_wav]
        else:
            argv = ["pw-play", "--latency", "128", self.silence_wav]
        bare = cp.spawn(argv, env=self.server.env)
        time.sleep(rng.uniform(0.5, 1.5))
        cp.kill(bare)
        time.sleep(rng.uniform(0.2, 0.5))

    # ---- the rounds ----

    def ready(self):
        """The start of every round: one board running and showing, the microphone and the
        speakers plugged, the other program playing, every recording running, the call on
        clapdeck_mic."""
        s = self.server
        if s.microphone is not None and not s.microphone_plugged():
            s.unplug_microphone()  # the stand-in's file played out
        if s.microphone is None:
            s.plug_microphone()
        if not s.speakers:
            s.plug_speakers()
        while len(self.boards) > 1:
            self.end_board(self.boards[-1], "quit")
        if self.boards and not self.boards[0].alive():
            self.boards.pop(0)
        if not self.boards:
            self.start_board()
        self.keep_playing()
        self.keep_recording()
        if not cp.wait_until(self.call_on_mic, 2 * self.args.bound, 0.05):
            self.notes.append("the round began with the call on %s" % self.call_source())
        cp.wait_until(lambda: all(t.frames() > ps.RATE // 10 for t in self.taps()), 3, 0.02)

    def calibrate(self):
        """The levels of the microphone and of the other program's tone, as recorded
        directly."""
        time.sleep(1.5)
        now = time.monotonic()
        for name, tap in (("voice", self.direct), ("tone", self.stream)):
            samples = tap.cut(now - 1.0, now)
            frames = len(samples) // 2
            self.peaks[name] = ps.rms(samples, 0, frames, 0) * math.sqrt(2) if frames else None
        print("%s: microphone peak %.3f, the other program's tone peak %.3f (recorded directly)"
              % (self.flavor, self.peaks["voice"] or 0, self.peaks["tone"] or 0), flush=True)

    def play_round(self, number, seed):
        rng = random.Random(seed)
        event = rng.choice(self.args.events)
        self.seed, self.notes, self.tally.round_faults = seed, [], []
        self.tally.event = event
        self.tally.events[event] = self.tally.events.get(event, 0) + 1
        self.ready()
        self.round_boards = list(self.boards)
        self.round_began = self.voice_from = self.tone_from = time.monotonic()
        getattr(self, "event_" + event)(rng)
        self.settle()
        time.sleep(1.0)  # a steady stretch ends every round
        ended = time.monotonic()
        self.judge_sound(ended)
        for tap in self.taps():
            tap.forget(ended)
        self.say_round(number, seed, event)

    def say_round(self, number, seed, event):
        faults = self.tally.round_faults
        print("%s round %d seed %d %s%s: %s" % (
            self.flavor, number, seed, event, " (%s)" % "; ".join(self.notes) if self.notes
            else "", "ok" if not faults else "%d violation(s)" % len(faults)), flush=True)
        for fault in faults:
            print("    " + fault)
        if faults:
            for board in self.round_boards:
                print("    board %d (status %s):" % (board.pid, board.proc.poll()))
                for line in board.lines():
                    print("      " + line)

    def start(self):
        self.server.start()
        self.ready()
        self.calibrate()

    def stop(self):
        for board in self.boards:
            cp.kill(board.proc)
        for tap in self.taps():
            tap.stop()
        cp.stop(self.other, timeout=2)
        self.server.stop()
        self.x11.close()

    def summary(self, seconds):
        t = self.tally
        print("\n%s: %d rounds in %.0f s" % (self.flavor, self.rounds, seconds))
        for name in INVARIANTS:
            seeds = t.violations[name]
            print("  %-18s %3d violation(s) in %d judgements%s" % (
                name, len(seeds), t.judged[name],
                ": seeds " + ", ".join(str(x) for x in sorted(set(seeds))[:20]) if seeds
                else ""))
        for name in INVARIANTS:
            broken = ["%s %d of %d" % (event, len(t.by_event[(name, event)]), t.events[event])
                      for event in EVENTS if (name, event) in t.by_event]
            if broken:
                print("  %-18s rounds broken by event: %s" % (name, ", ".join(broken)))
        if t.late:
            print("  of the sound faults, %d where the direct recording's pieces came %d ms "
                  "or more apart: seeds %s" % (len(t.late), LATE_MS,
                                             ", ".join(str(x) for x in sorted(set(t.late))[:20])))
        for name, sides in self.totals.items():
            for side in ("heard", "direct"):
                blocks, jumps, missing, seconds_judged = sides.get(side, [0, 0, 0.0, 0.0])
                print("  %-15s %-7s %.0f s judged: %d blocks off, %d phase jumps, %.0f ms "
                      "missing" % (name, side, seconds_judged, blocks, jumps, missing))
        for name, values in sorted(t.figures.items()):
            values = sorted(values)
            print("  %s: median %.0f ms, worst %.0f ms (%d times)" % (
                name, 1000 * values[len(values) // 2], 1000 * values[-1], len(values)))


def make_files(work):
    files = {"voice": os.path.join(work, "voice.wav"), "tone": os.path.join(work, "tone.wav"),
             "silence": os.path.join(work, "silence.wav")}
    make_tone(files["silence"], 5, 0)
    make_tone(files["voice"], TONE_SECONDS, TONE_PEAK, hz=VOICE_HZ)
    make_tone(files["tone"], TONE_SECONDS, TONE_PEAK, hz=TONE_HZ)
    return files


def run_show(flavor, args, work, display, exe, files, seeds):
    show = Show(flavor, args, work, display, exe, files)
    began = time.monotonic()
    try:
        show.start()
        show.rounds = 0
        for number, seed in enumerate(seeds, 1):
            show.play_round(number, seed)
            show.rounds = number
    finally:
        show.stop()
    show.summary(time.monotonic() - began)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", required=True, help="the built Clapdeck executable")
    parser.add_argument("--server", choices=("pulse", "pipewire", "both"), default="both")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--seed", type=int, help="the run's seed (default: drawn, printed)")
    parser.add_argument("--replay", help="the rounds of these seeds alone, comma-separated")
    parser.add_argument("--events", default=",".join(EVENTS),
                        help="the events drawn from, comma-separated")
    parser.add_argument("--bound", type=float, default=3.0,
                        help="seconds a board may take to give the call back")
    parser.add_argument("--busy", action="store_true", help="one busy process per core")
    parser.add_argument("--keep", action="store_true", help="keep the boards' logs")
    args = parser.parse_args()
    args.events = args.events.split(",")
    unknown = [e for e in args.events if e not in EVENTS]
    if unknown:
        parser.error("unknown events: %s" % unknown)
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 31)
    if args.replay:
        seeds = [int(x) for x in args.replay.split(",")]
    else:
        master = random.Random(seed)
        seeds = [master.randrange(1 << 31) for _ in range(args.rounds)]
        print("seed %d, %d rounds, events %s" % (seed, args.rounds, ",".join(args.events)))
    work = tempfile.mkdtemp(prefix="clapdeck-show-chaos-")
    hogs = [cp.spawn([sys.executable, "-c", "while True: pass"])
            for _ in range(os.cpu_count())] if args.busy else []
    if args.busy:
        realtime([os.getpid()])
    try:
        files = make_files(work)
        exe = program_folder.make_program_folder(
            args.program, os.path.join(work, "board"), EFFECTS, volume=100, strip=False)
        flavors = ("pulse", "pipewire") if args.server == "both" else (args.server,)
        with Xvfb() as x:
            for flavor in flavors:
                run_show(flavor, args, work, x.display, exe, files, seeds)
    finally:
        for hog in hogs:
            cp.kill(hog)
        if args.keep:
            print("the boards' logs are in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
