#!/usr/bin/env python3
"""An output through a private sound server with a null sink (started and stopped here):
the libpulse output through PulseAudio, or with --pipewire the native PipeWire output through
PipeWire (with WirePlumber and pipewire-pulse, whose monitor is recorded; the graph runs at the
effects' rate so nothing is converted). Checked sample by sample on the sink's monitor against
the engine's own decode of each fixture. The monitor carries exactly what the stream wrote
(float32 on both sides, 100 % volume), and silence is exact zeros, so an underrun shows as a
run of zero frames: it is reported, and only the checks it would confuse are skipped.

The checks share one server and one probe, started for those that run; each can run alone.

Usage: pulse_output_test.py <play_probe executable> [--pipewire [--graph-recorder EXE]]
       [--list] [--check NAME]...
"""
import argparse
import array
import contextlib
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pulse_sandbox as ps  # noqa: E402
import child_process as cp  # noqa: E402
from child_process import wait_until  # noqa: E402
from named_checks import Abort, Group, add_arguments, run  # noqa: E402
from verdicts import check, info  # noqa: E402
from played_frames import (Recordings, carried_frames, frame_index, graph_recording,  # noqa: E402
                           judge_played, missed_by_recorder, own_misses, place_in, runs_of)

TOL = 1e-5
# The graph's quantum while these checks run (see start_outputs).
PIPEWIRE_QUANTUM = 1024


def decode(probe, mp3):
    raw = os.path.join(os.path.dirname(mp3), "ref%d.raw" % abs(hash(mp3)))
    assert probe.send("decode %s %s" % (mp3, raw))[2] == "1", "the probe decodes " + mp3
    samples = array.array("f")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    return samples


def matches(m, mi, d, di, frames):
    """m[mi:mi+frames] equals d[di:di+frames] (frame indices)."""
    if mi < 0 or di < 0 or 2 * (mi + frames) > len(m) or 2 * (di + frames) > len(d):
        return False
    return all(abs(m[2 * mi + k] - d[2 * di + k]) <= TOL for k in range(2 * frames))


def nonzero_frames(m, start, end):
    """The frames of m[start:end] that are not exact silence, as one flat list."""
    out = []
    for f in range(start, end):
        if m[2 * f] != 0.0 or m[2 * f + 1] != 0.0:
            out += (m[2 * f], m[2 * f + 1])
    return out


def zero_frames(m, start, end):
    return sum(1 for f in range(start, end) if m[2 * f] == 0.0 and m[2 * f + 1] == 0.0)


def first_nonzero(m, start=0):
    for f in range(start, len(m) // 2):
        if m[2 * f] != 0.0 or m[2 * f + 1] != 0.0:
            return f
    return None


def last_nonzero(m):
    for f in range(len(m) // 2 - 1, -1, -1):
        if m[2 * f] != 0.0 or m[2 * f + 1] != 0.0:
            return f
    return None


class Session:
    """One probe on one sandbox, with the monitor recorded from the start."""

    def __init__(self, pa, exe, **extra_env):
        self.pa = pa
        self.recorder = ps.MonitorRecorder(pa)
        pa.wake_sink()
        self.recorder.wait_frames(ps.RATE // 4)
        env = dict(pa.env)
        env.pop("SDL_AUDIODRIVER", None)
        env.pop("CLAPDECK_OUTPUT", None)
        env.update(extra_env)
        self.probe = ps.Probe(exe, env)

    def underruns(self):
        return int(self.probe.send("underruns")[2])

    def mark(self):
        return self.recorder.frames()

    def wait_heard(self, frames_after):
        self.recorder.wait_frames(self.recorder.frames() + frames_after)

    def play_to_end(self, mp3):
        start = self.mark()
        self.probe.send("play " + mp3)
        ok = self.probe.wait_state(0, 10)
        self.wait_heard(ps.RATE // 10)
        samples, _ = self.recorder.snapshot()
        return ok, samples, start


def check_first_sample(s, short, ref, graph_recorder=None):
    """A short effect is heard from its first sample, whole and as decoded. With
    `graph_recorder` the sink's monitor is recorded a second way (played_frames.py)."""
    with graph_recording(s.pa, graph_recorder) as graph:
        before = s.underruns()
        marks = Recordings(s.recorder, graph)
        s.probe.send("play " + short)
        check(s.probe.wait_state(0, 10), "a short effect plays to its end")
        s.wait_heard(ps.RATE // 10)
        recordings = marks.taken()
    onsets = [(m, sound_span(m, start)[0]) for _, m, start in recordings]
    if not check(all(onset is not None for _, onset in onsets),
                 "the effect reaches the sink's monitor"):
        return
    check(abs(ref[0]) > 0.1, "fixture: the effect starts loud (%.3f)" % ref[0])
    check(any(matches(m, onset, ref, 0, 1) for m, onset in onsets),
          "its first sample is heard intact (%s, decoded %.4f)"
          % (", ".join("%.4f" % m[2 * onset] for m, onset in onsets), ref[0]))
    if silent_inside(recordings, PIPEWIRE_QUANTUM if graph else None) \
            or s.underruns() != before:
        info("the server ran dry during the effect: its length is not judged this run")
        return
    n = len(ref) // 2
    for name, m, start in recordings:
        heard = sum(1 for f in range(start, len(m) // 2)
                    if m[2 * f] == m[2 * f] and (m[2 * f] != 0.0 or m[2 * f + 1] != 0.0))
        check(heard <= n, "%s: nothing but the effect is heard (%d frames of sound, the effect "
              "%d)" % (name, heard, n))
    judge_played(recordings, ref, PIPEWIRE_QUANTUM, "the whole effect as decoded")


def silent_inside(recordings, cycle):
    """Whether the sink played silence inside what it played of the effects (a dropout), as
    any recording shows it; on PipeWire (`cycle`, the graph's quantum) such silence must be
    whole cycles: a board late for a cycle of the graph has nothing mixed into it, which the
    graph does not tell apart from a cycle the board missed."""
    for name, m, start in recordings:
        onset, end = sound_span(m, start)
        silences = silent_runs(m, onset, end) if onset is not None else []
        if silences:
            info("%s: silences inside the effects (frame, length): %s" % (name, silences[:4]))
            check(cycle is None or all(length % cycle == 0 for _, length in silences),
                  "%s: the sink's silences inside the effects are whole cycles of %d frames"
                  % (name, cycle or 0))
            return True
    return False


def sound_span(m, start):
    """The first and the last frame from `start` on that are neither silence nor a graph
    recorder's NaN (None, None in a recording with none)."""
    sound = [f for f in range(start, len(m) // 2)
             if m[2 * f] == m[2 * f] and (m[2 * f] != 0.0 or m[2 * f + 1] != 0.0)]
    return (sound[0], sound[-1]) if sound else (None, None)


def silent_runs(m, first, last):
    """The runs of exact silence in frames [first, last] of `m`, as (frame, length)."""
    runs, f = [], first
    while f <= last:
        if m[2 * f] == 0.0 and m[2 * f + 1] == 0.0:
            at = f
            while f <= last and m[2 * f] == 0.0 and m[2 * f + 1] == 0.0:
                f += 1
            runs.append((at, f - at))
        f += 1
    return runs


def check_cut_off(s, sweep, noise, ref_a, ref_b, ramp, graph_recorder=None):
    """An effect played over another cuts it off: the first is heard unchanged up to the read
    pointer, the new one from its first frame there, the first fading out over the ramp. With
    `graph_recorder` the sink's monitor is recorded a second way (see judge_cut_off)."""
    with graph_recording(s.pa, graph_recorder) as graph:
        before = s.underruns()
        marks = Recordings(s.recorder, graph)
        s.probe.send("play " + sweep)
        s.wait_heard(ps.RATE // 2)
        s.probe.send("play " + noise)  # the probe stops the sweep first, as the board does
        check(s.probe.wait_state(0, 10), "the effect that cut the other off plays to its end")
        s.wait_heard(ps.RATE // 10)
        recordings = marks.taken()
    for name, m, start in recordings:
        if sound_span(m, start)[0] is None:
            check(False, "both effects reach the sink (%s has no sound)" % name)
            return
    if silent_inside(recordings, PIPEWIRE_QUANTUM if graph else None):
        info("the sink played silence inside the effects: their timing is not judged this run")
        return
    if s.underruns() != before:
        info("an underrun fell into the cut-off: its timing is not judged this run")
        return
    judge_cut_off(recordings, ref_a, ref_b, ramp, PIPEWIRE_QUANTUM)


def judge_cut_off(recordings, ref_a, ref_b, ramp, cycle):
    """Whether the sink played `ref_a` from its first frame up to a cut, then `ref_b` whole
    from the cut on, the frames of the ramp being `ref_b`'s with `ref_a` fading out.

    As in played_frames.py, a frame counts as played when any recording carries it, and
    frames none carries are not judged only where the graph's recording says it missed as
    many itself; the cut itself is judged in every recording that carries both sides of it."""
    index_a, index_b = frame_index(ref_a), frame_index(ref_b)
    nb = len(ref_b) // 2
    carried = []
    for name, m, start in recordings:
        in_a, back_a = carried_frames(m, start, ref_a, index_a)
        in_b, back_b = carried_frames(m, start, ref_b, index_b)
        info("%s carries %d frames of the first effect and %d of %d of the new one"
             % (name, len(in_a), len(in_b), nb))
        check(back_a == 0 and back_b == 0,
              "%s repeats no frame (%d and %d jumps back)" % (name, back_a, back_b))
        began = min(in_b.values(), default=len(m))
        late = sorted(j for j, f in in_a.items() if f > began)
        check(not late, "%s: the first effect is not heard after the new one began (%s)"
              % (name, late[:4]))
        carried.append((name, m, in_a, in_b))
    cut = 1 + max((j for _, _, in_a, _ in carried for j in in_a), default=-1)
    info("cut after %d frames of the first effect" % cut)

    in_first, in_new = place_in(index_a), place_in(index_b, cut)

    def place(m, f):
        k = in_first(m, f)
        return k if k is not None else in_new(m, f)

    misses = [miss for _, m, start in recordings[1:] for miss in own_misses(m, start, place)]
    if misses:
        info("the graph's recording missed cycles itself (place before, length): %s" % misses)
    judged = False
    for name, m, in_a, in_b in carried:
        if cut - 1 in in_a and ramp in in_b:
            judged |= judge_cut(name, m, in_a[cut - 1], in_b[ramp], ref_a, ref_b, cut, ramp)
    if not judged:
        check(missed_by_recorder([cut - 1, cut + ramp], misses, cycle),
              "the cut is in a recording, or the graph's recorder missed it itself")
    lost_a = runs_of(set(range(cut)).difference(*(in_a for _, _, in_a, _ in carried)))
    lost_b = runs_of(set(range(ramp, nb)).difference(*(in_b for _, _, _, in_b in carried)))
    lost_a = [r for r in lost_a if not missed_by_recorder(r, misses, cycle)]
    lost_b = [r for r in lost_b if not missed_by_recorder([r[0] + cut, r[1] + cut], misses, cycle)]
    check(not lost_a, "the first effect is heard unchanged up to the read pointer (lost: %s)"
          % lost_a[:4])
    check(not lost_b, "from the read pointer on the new effect is heard from its first frame, "
          "alone after the ramp (no longer overlap; lost: %s)" % lost_b[:4])


def judge_cut(name, m, last_a, ramped_b, ref_a, ref_b, cut, ramp):
    """The cut as the recording `m` carries it: the first effect's last frame at `last_a`,
    the new effect's first frame after the ramp at `ramped_b`."""
    between = ramped_b - last_a - 1
    if any(m[2 * f] != m[2 * f] for f in range(last_a, ramped_b)):
        return False  # the graph's recorder missed the cut itself
    check(between == ramp, "%s: the ramp follows the first effect's last frame at once and "
          "lasts %d frames (%d)" % (name, ramp, between))
    if between != ramp:
        return True
    residual = [m[2 * (last_a + 1 + j)] - ref_b[2 * j] for j in range(ramp)]
    check(max(abs(r) for r in residual) <= 0.5 + 1e-3,
          "%s: during the ramp only the fading first effect is added" % name)
    # Which frame of the first effect the fade started from: 0 = exactly at the read pointer.
    best, best_err = None, None
    for e in range(-256, 257):
        i = cut + e
        if i < 0 or 2 * (i + ramp) > len(ref_a):
            continue
        err = max(abs(residual[j] - ref_a[2 * (i + j)] * max(0.0, 1 - (j + 1) / ramp))
                  for j in range(ramp))
        if best_err is None or err < best_err:
            best, best_err = e, err
    # Where the fade starts is a matter of quality, not correctness: the server's read
    # pointer moves on during the round trip that finds it, so the faded part of the first
    # effect may start up to a couple of milliseconds early. Reported, not judged.
    if best is not None and best_err < 1e-3:
        info("%s: the fade-out started %d frames from the read pointer (residual %.2e)"
             % (name, best, best_err))
    else:
        info("%s: the fade-out did not line up with the first effect within 256 frames" % name)
    return True


def check_pause_resume(s, sweep, ref, ramp, graph_recorder=None):
    """Pause, then resume: the effect is heard whole, each frame once and as decoded but for
    the two ramps. With `graph_recorder` the sink's monitor is recorded a second way, on the
    graph itself (played_frames.py)."""
    with graph_recording(s.pa, graph_recorder) as graph:
        before = s.underruns()
        marks = Recordings(s.recorder, graph)
        s.probe.send("play " + sweep)
        s.wait_heard(ps.RATE // 2)
        check(s.probe.send("pause")[2] == "1", "pause is accepted")
        check(s.probe.wait_state(3, 2), "the channel reports paused")
        s.wait_heard(ps.RATE // 5)
        check(s.probe.send("resume")[2] == "1", "resume is accepted")
        check(s.probe.wait_state(0, 10), "the resumed effect plays to its end")
        s.wait_heard(ps.RATE // 10)
        recordings = marks.taken()
    _, m, start = recordings[0]
    zeros = zero_frames(m, first_nonzero(m, start) or start, last_nonzero(m) or start)
    info("silent frames inside the effect (the pause, and any dropout): %d" % zeros)
    if s.underruns() != before:
        info("the server ran dry during the effect: its frames are not judged this run")
        return
    judge_played(recordings, ref, PIPEWIRE_QUANTUM, "pause then resume", ramp, ramps=2)


def check_properties(pa):
    inputs = pa.pactl("list", "sink-inputs")
    for prop in ('application.name = "欢乐音匣"', 'application.id = "clapdeck"',
                 'application.icon_name = "clapdeck"', 'media.name = "Sound effects"',
                 'media.role = "production"'):
        check(prop in inputs, "the stream shows " + prop)


def sink_of_stream(pa):
    for line in pa.pactl("list", "sink-inputs").splitlines():
        if line.strip().startswith("Sink:"):
            return line.split(":")[1].strip()
    return None


def check_follows_default_sink(pa):
    module = pa.pactl("load-module", "module-null-sink", "sink_name=other").strip()
    index = next((l.split()[0] for l in pa.pactl("list", "short", "sinks").splitlines()
                  if "\tother\t" in l), None)
    pa.pactl("set-default-sink", "other")
    check(wait_until(lambda: sink_of_stream(pa) == index, 5),
          "the stream follows the default sink to a new one")
    pa.pactl("set-default-sink", pa.sink)
    pa.pactl("unload-module", module)
    check(wait_until(lambda: sink_of_stream(pa) not in (None, index), 5),
          "and back")


def report_starved_server(s, sweep, ref):
    """The server stops reading for a moment mid-effect. Reported, not judged: both servers
    still drop a few frames when they catch up (PulseAudio some tens, PipeWire a quantum)."""
    start = s.mark()
    s.probe.send("play " + sweep)
    s.wait_heard(ps.RATE // 2)
    s.pa.starve(0.3)
    check(s.probe.wait_state(0, 10), "after the server was starved the effect plays to its end")
    s.wait_heard(ps.RATE // 10)
    m, _ = s.recorder.snapshot()
    heard = nonzero_frames(m, start, len(m) // 2)
    info("frames heard after a 0.3 s starvation: %d of %d" % (len(heard) // 2, len(ref) // 2))


def thread_policies(pid):
    """(name, scheduling policy, real-time priority) of each of the process's threads."""
    out = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        out.append((name, int(fields[38]), int(fields[37])))
    return out


def realtime_threads(pid):
    """The process's threads that run at real-time priority (FIFO or RR)."""
    return [t for t in thread_policies(pid) if t[1] in (1, 2)]


def realtime_allowed():
    """Whether this process may have real-time priority (root, or RLIMIT_RTPRIO)."""
    return cp.succeeds(["chrt", "-f", "10", "true"])


def wait_realtime(s):
    """The board's threads at real-time priority once the output has asked for it: it asks
    once its thread runs (PipeWire's: at the engine's next health check)."""
    wait_until(lambda: realtime_threads(s.probe.proc.pid), 2)
    return realtime_threads(s.probe.proc.pid)


def check_realtime(s):
    """The thread that feeds the server asks for real-time priority; no other thread does.
    Judged where this process may have it, reported elsewhere."""
    realtime = wait_realtime(s)
    info("threads at real-time priority: %s" % realtime)
    if not realtime_allowed():
        info("real-time priority is not allowed here: not judged")
        return
    check(len(realtime) == 1 and realtime[0][2] == 10,
          "one thread, the one that feeds the server, runs at real-time priority 10")


def board_nodes(pa, pid):
    """The info of each PipeWire node of the board running as process `pid`."""
    objects = json.loads(cp.run(["pw-dump"], env=pa.env))
    props = [((o.get("info") or {}).get("props") or {}, o) for o in objects]
    clients = {o["id"] for p, o in props if o.get("type", "").endswith(":Client")
               and p.get("application.process.id") == pid}
    return [o["info"] for p, o in props
            if p.get("node.name") == "clapdeck" and p.get("client.id") in clients]


def node_states(pa, pid):
    """The state of each of the board's PipeWire nodes (\"idle\", \"running\"...)."""
    return [info.get("state") for info in board_nodes(pa, pid)]


def check_rest_and_wake(pa, exe, short, ref, graph_recorder=None):
    """A second board whose stream rests after a second of silence: it goes idle, and the
    next effect wakes it and is heard whole from its first frame. It also asks for a quantum
    of its own."""
    s = Session(pa, exe, CLAPDECK_PIPEWIRE_REST_MS="1000", CLAPDECK_PIPEWIRE_QUANTUM="256")
    pid = s.probe.proc.pid
    try:
        latencies = [info["props"].get("node.latency") for info in board_nodes(pa, pid)]
        check(latencies == ["256/48000"], "the stream asks for the quantum set (%s)" % latencies)
        check(wait_until(lambda: node_states(pa, pid) == ["idle"], 5, 0.2),
              "after a silence the stream rests (states %s)" % node_states(pa, pid))
        # A resting stream plays nothing: the effect heard whole is the stream woken.
        check_first_sample(s, short, ref, graph_recorder)
    finally:
        s.recorder.stop()
        s.probe.quit()


def corked(pa, pid):
    """Whether each of the process `pid`'s playback streams is corked ("yes", "no")."""
    return [i.get("Corked") for i in pa.list("sink-inputs")
            if i.get("properties", {}).get("application.process.id") == str(pid)]


def check_pulse_rest_and_wake(pa, exe, short, ref):
    """A second board whose libpulse stream rests after a second of silence: the stream is
    corked, and the next effect uncorks it and is heard whole from its first frame."""
    s = Session(pa, exe, CLAPDECK_PULSE_REST_MS="1000", CLAPDECK_MICROPHONE="off")
    pid = s.probe.proc.pid
    try:
        check(wait_until(lambda: corked(pa, pid) == ["yes"], 5, 0.2),
              "after a silence the stream rests, corked (%s)" % corked(pa, pid))
        check_first_sample(s, short, ref)
        check(corked(pa, pid) == ["no"], "the effect uncorked it (%s)" % corked(pa, pid))
    finally:
        s.recorder.stop()
        s.probe.quit()


def check_mixes_at_graph_rate(pa, exe, short, graph_recorder=None):
    """With the graph at 48 kHz a new board mixes at 48 kHz, so that nothing converts between
    a click and the sink; its 44.1 kHz effect keeps its pitch and its length, and keeps them
    when the graph's rate changes under the running board. With `graph_recorder` the sink's
    monitor is also recorded on the graph at its rate, unconverted: pipewire-pulse's recording
    at 44.1 kHz misses cycles on a loaded machine and, converting, follows its own queue with
    a rate a little off for a while after. The effect keeps them when either recording shows
    it so."""
    pa.force_rate(rate=48000)
    s = Session(pa, exe)
    try:
        for graph in (48000, 44100):
            pa.force_rate(rate=graph)
            # The graph switches its rate over a cycle or two of the desktop's quantum, and an
            # effect started in that moment loses up to a quantum (seen with 1024 frames): the
            # effect is judged once the switch is over, when the board's cycles are the
            # quantum at the new rate.
            cycle = PIPEWIRE_QUANTUM * 48000 / graph
            check(wait_until(lambda: abs(int(s.probe.send("cycle")[2]) - cycle) <= 1, 5),
                  "graph at %d Hz: the board takes %.0f frames a cycle" % (graph, cycle))
            rate = int(s.probe.send("rate")[2])
            check(rate == 48000, "graph at %d Hz: the engine mixes at 48000 Hz (%d)" % (graph, rate))
            with graph_recording(s.pa, graph_recorder, rate=graph) as recorder:
                marks = Recordings(s.recorder, recorder, graph_rate=graph)
                s.probe.send("play " + short)
                ok = s.probe.wait_state(0, 10)
                s.wait_heard(ps.RATE // 10)
                recordings = marks.taken()
            check(ok, "the effect plays to its end")
            if recorder and silent_inside(recordings[1:], PIPEWIRE_QUANTUM):
                info("the sink played silence inside the effect: not judged this run")
                continue
            heard = [effect_heard(m, start, rate) for (_, m, start), rate
                     in zip(recordings, (ps.RATE, graph))]
            if not check(heard[0] is not None, "the effect is heard"):
                return
            said = "; ".join("%s %.4f s, %.1f Hz" % (name, *found)
                             for (name, _, _), found in zip(recordings, heard) if found)
            check(any(abs(seconds - 0.4) < 0.004 and abs(pitch - 1000) < 5
                      for seconds, pitch in filter(None, heard)),
                  "graph at %d Hz: the effect keeps its pitch and length (%s; 0.4 s, 1000 Hz)"
                  % (graph, said))
    finally:
        s.recorder.stop()
        s.probe.quit()
        pa.force_rate()


def effect_heard(m, start, rate):
    """(length in seconds, pitch in Hz) of the effect a recording at `rate` carries from
    `start` on, or None when it carries none. A graph recorder's NaN frames count for neither:
    where its thread came late they stand for cycles it missed, or only for cycles it took
    late, from the buffers the graph queued for it."""
    onset = ps.first_frame_above(m, 0.05, start)
    end = ps.last_frame_above(m, 0.05)
    if onset is None or end is None:
        return None
    crossings, frames = 0, 1
    for f in range(onset + 1, end + 1):
        a, b = m[2 * (f - 1)], m[2 * f]
        if b == b:
            frames += 1
            crossings += a == a and (a < 0) != (b < 0)
    return frames / rate, crossings / 2 * rate / frames


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def check_server_restart(s, long):
    pa = s.pa
    start = s.mark()
    s.probe.send("play " + long)
    check(s.probe.wait_state(1, 2), "a long effect plays")
    # The descriptors are counted once the effect is heard: the stream's buffers have come by
    # then, as they have when it is heard again after each restart.
    wait_until(lambda: ps.first_frame_above(s.recorder.snapshot()[0], 0.05, start) is not None,
               3)
    fds = fd_count(s.probe.proc.pid)
    for round_ in (1, 2):
        s.recorder.stop()
        pa.kill()
        check(s.probe.wait_state(2, 3), "server gone (%d): the channel reports stalled" % round_)
        pa.start()
        check(s.probe.wait_state(1, 5), "server back (%d): it plays again" % round_)
        s.recorder = ps.MonitorRecorder(pa)
        check(wait_until(lambda: ps.first_frame_above(s.recorder.snapshot()[0], 0.05)
                         is not None, 3), "server back (%d): it is heard again" % round_)
        check_properties(pa) if round_ == 1 else None
    after = fd_count(s.probe.proc.pid)
    check(after <= fds + 1, "reconnecting leaks no descriptors (%d then %d)" % (fds, after))
    check(s.probe.proc.poll() is None, "the process is alive")


class Fixture:
    """What the checks share: the server, a probe recorded from the start, the effects and the
    engine's decode of them, and the mixer's ramp length as the probe reports it."""

    def __init__(self, pa, exe, work, pipewire, graph_recorder=None):
        self.pa = pa
        self.exe = exe
        self.pipewire = pipewire
        self.graph_recorder = graph_recorder
        self.short = os.path.join(work, "短 cosine.mp3")
        self.sweep = os.path.join(work, "sweep.mp3")
        self.noise = os.path.join(work, "noise.mp3")
        self.long = os.path.join(work, "long.mp3")
        # A cosine starts at its peak, so its first sample is loud; the sweep and the noise
        # never repeat, so any lost, repeated or shifted frame shows.
        ps.make_mp3(self.short, 0.4, "sine", "1000", "0", "25", "vol", "0.5")
        ps.make_mp3(self.sweep, 2.0, "sine", "300-3000", "0", "25", "vol", "0.5")
        ps.make_mp3(self.noise, 0.5, "whitenoise", "vol", "0.4")
        ps.make_mp3(self.long, 6.0, "sine", "440", "vol", "0.5")
        self.s = Session(pa, exe)
        self.refs = {}
        self.ramp = 0

    def ready(self):
        """Whether the output asked for opened the server; the effects decoded if so."""
        output = "pipewire" if self.pipewire else "pulse"
        first = self.s.probe.first
        if not check(first == "ready " + output,
                     "the %s output opens the server's default sink (%s)" % (output, first)):
            return False
        self.refs = {p: decode(self.s.probe, p) for p in (self.short, self.sweep, self.noise)}
        self.ramp = int(self.s.probe.send("ramp")[2])
        if realtime_allowed():
            # Every frame is judged: on a loaded machine a feeding thread not yet at real-time
            # priority misses a cycle now and then, which PipeWire does not report.
            wait_realtime(self.s)
        return True

    def close(self):
        info("underruns so far: %d" % self.s.underruns())
        self.s.recorder.stop()
        check(self.s.probe.quit() == 0, "the engine closes cleanly")


@contextlib.contextmanager
def start_outputs(args):
    if not args.probe:
        raise SystemExit("usage: pulse_output_test.py <play_probe executable> [--pipewire]")
    work = tempfile.mkdtemp(prefix="clapdeck-pulse-out-")
    try:
        with (ps.PipeWireSandbox() if args.pipewire else ps.PulseSandbox()) as pa:
            if args.pipewire:
                # A quantum that a loaded two-core machine keeps without xruns, which PipeWire
                # neither reports to a stream nor fills in: these checks judge every frame.
                pa.force_rate(quantum=PIPEWIRE_QUANTUM)
            f = Fixture(pa, args.probe, work, args.pipewire, args.graph_recorder)
            if not f.ready():
                print(pa.log())
                f.s.recorder.stop()
                raise Abort()
            yield f
            f.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def first_sample(f):
    check_first_sample(f.s, f.short, f.refs[f.short], f.graph_recorder)


def cut_off(f):
    check_cut_off(f.s, f.sweep, f.noise, f.refs[f.sweep], f.refs[f.noise], f.ramp,
                  f.graph_recorder)


def pause_resume(f):
    check_pause_resume(f.s, f.sweep, f.refs[f.sweep], f.ramp, f.graph_recorder)


def rest_and_wake(f):
    if f.pipewire:
        check_rest_and_wake(f.pa, f.exe, f.short, f.refs[f.short], f.graph_recorder)
    else:
        check_pulse_rest_and_wake(f.pa, f.exe, f.short, f.refs[f.short])


# The checks, in the order a whole run takes them; graph_rate on PipeWire alone.
CHECKS = (
    ("properties", lambda f: check_properties(f.pa)),
    ("realtime", lambda f: check_realtime(f.s)),
    ("first_sample", first_sample),
    ("cut_off", cut_off),
    ("pause_resume", pause_resume),
    ("starved_server", lambda f: report_starved_server(f.s, f.sweep, f.refs[f.sweep])),
    # Late in a whole run: a null sink with no recorder on it renders seconds ahead, which
    # upsets the next effect's timing on the way back (never seen on real sinks).
    ("follows_default_sink", lambda f: check_follows_default_sink(f.pa)),
    ("rest_and_wake", rest_and_wake),
    ("graph_rate", lambda f: check_mixes_at_graph_rate(f.pa, f.exe, f.short, f.graph_recorder)),
    ("server_restart", lambda f: check_server_restart(f.s, f.long)),
)


def groups(pipewire):
    outputs = Group("outputs", start_outputs)
    for name, function in CHECKS:
        if pipewire or name != "graph_rate":
            outputs.add(name, function)
    return [outputs]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("probe", nargs="?", help="the clapdeck_play_probe executable")
    parser.add_argument("--pipewire", action="store_true",
                        help="the native PipeWire output through PipeWire")
    parser.add_argument("--graph-recorder", metavar="EXE",
                        help="with --pipewire: clapdeck_graph_recorder, which also records "
                             "the sink's monitor where a check judges every frame")
    add_arguments(parser)
    args = parser.parse_args()
    return run(groups(args.pipewire), args)


if __name__ == "__main__":
    sys.exit(main())
