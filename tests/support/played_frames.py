"""What a sink or a source played, judged from several recordings of it at once.

A recorder on a loaded machine misses a cycle of the graph now and then, which the node played
all the same; pipewire-pulse's recording (parec) and the graph's own (clapdeck_graph_recorder,
which writes the cycles it missed itself as NaN frames) miss theirs independently. So a frame
counts as played when any recording carries it, and as lost when none does; frames that every
recording lacks are not judged only where the graph's recording says it missed as many itself,
within a few cycles. A cycle the board loses is in no recording, while the graph's clock runs
on through it.
"""
import array
import contextlib
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_sandbox as ps  # noqa: E402
import child_process as cp  # noqa: E402
from verdicts import check, info  # noqa: E402


def frame_index(ref):
    """Each frame of `ref` by its own and the next two frames' samples (a sweep or noise never
    repeats three frames), to find where a recording's frame comes from."""
    index = {}
    for j in range(len(ref) // 2 - 2):
        index.setdefault((ref[2 * j], ref[2 * j + 2], ref[2 * j + 4]), j)
    return index


def carried_frames(m, start, ref, index):
    """The frames of `ref` that the recording `m` carries exactly from frame `start` on (a
    dict: frame of `ref` -> frame of `m`), and how often it goes back to frames it already
    carried (a repeat). Silence, ramped frames and NaN frames (a recorder's own missed cycle)
    carry none."""
    carried, back, j = {}, 0, None
    n = len(ref) // 2
    for f in range(start, len(m) // 2):
        a, b = m[2 * f], m[2 * f + 1]
        if j is not None and j < n and a == ref[2 * j] and b == ref[2 * j + 1]:
            carried[j] = f
            j += 1
            continue
        k = index.get((a, m[2 * f + 2], m[2 * f + 4])) if 2 * f + 4 < len(m) else None
        if k is None:
            continue
        if j is not None and k < j:
            back += 1
        carried[k] = f
        j = k + 1
    return carried, back


def runs_of(frames):
    """Sorted frame indices as [first, last] runs of consecutive ones."""
    runs = []
    for f in sorted(frames):
        if runs and f == runs[-1][1] + 1:
            runs[-1][1] = f
        else:
            runs.append([f, f])
    return runs


def own_misses(m, start, place):
    """Where a graph recording missed cycles itself: for each run of NaN frames from `start`
    on, (the place of the frame it carried last before it, the run's length). place(m, f) is
    where frame f of the recording belongs in what the sink should have played (None where it
    cannot say)."""
    misses, last, f = [], -1, start
    while f < len(m) // 2:
        if m[2 * f] != m[2 * f]:
            length = 0
            while f < len(m) // 2 and m[2 * f] != m[2 * f]:
                length += 1
                f += 1
            misses.append((last, length))
            continue
        if 2 * f + 4 < len(m):
            k = place(m, f)
            last = k if k is not None else last
        f += 1
    return misses


def place_in(index, offset=0):
    """place() for own_misses: a frame's place in a reference whose frames `index` holds,
    counted from `offset`."""
    def place(m, f):
        k = index.get((m[2 * f], m[2 * f + 2], m[2 * f + 4]))
        return None if k is None else k + offset
    return place


def missed_by_recorder(run, misses, cycle):
    """Whether the frames [run[0], run[1]] that no recording carries are the graph
    recorder's own misses (own_misses) rather than the sink's. Its clock is read when its
    late thread runs, which may be some cycles after the one the graph handed on without it;
    the frame or two beside a gap that no frame after it pins down are the recordings'
    edges. A run with no miss of the recorder near it is the sink's."""
    near = [missed for last, missed in misses
            if last + 1 - 4 * cycle <= run[1] and run[0] <= last + missed + 4 * cycle]
    return bool(near) and sum(near) + 4 >= run[1] - run[0] + 1


class GraphRecorder(ps.MonitorRecorder):
    """A node recorded natively on the graph (clapdeck_graph_recorder): the sink's monitor, or
    the source `device`. A cycle the recorder itself missed is there as NaN frames, up to a few
    cycles from where it was missed (its clock is read when its late thread runs). Read as
    MonitorRecorder reads parec; only the program differs."""

    def __init__(self, sandbox, exe, device=None, rate=ps.RATE):  # noqa: the base's starts parec
        """`rate`: the graph's (the recorder counts its clock in the graph's frames)."""
        self.samples = array.array("f")
        self.stamps = []
        argv = [exe, device or sandbox.sink, str(rate)] + ([] if device else ["--sink"])
        self.proc = cp.spawn(argv, env=sandbox.env, stdout=subprocess.PIPE, bufsize=0)
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()


@contextlib.contextmanager
def graph_recording(sandbox, exe, device=None, rate=ps.RATE):
    """The sink's monitor (or the source `device`) also recorded on the graph, which runs at
    `rate`, while the block runs, with `exe`, the graph recorder; without it, None."""
    graph = GraphRecorder(sandbox, exe, device, rate) if exe else None
    try:
        if graph:
            check(graph.wait_frames(rate // 4, 5), "the graph recorder records")
        yield graph
    finally:
        if graph:
            graph.stop()


class Recordings:
    """What `recorder` (a MonitorRecorder) and `graph` (a GraphRecorder, or None) record from
    now on."""

    def __init__(self, recorder, graph, name="the monitor's recording", graph_rate=ps.RATE):
        """`graph_rate`: the graph's, when it is not the recorder's."""
        self.recorder, self.graph, self.name = recorder, graph, name
        self.graph_rate = graph_rate
        self.start = recorder.frames()
        self.graph_start = graph.frames() if graph else 0

    def taken(self):
        """[(name, samples, first frame)], the graph's recording last, once it has come as
        far as the other."""
        if self.graph:
            frames = self.recorder.frames() - self.start
            self.graph.wait_frames(self.graph_start + frames * self.graph_rate // ps.RATE)
        out = [(self.name, self.recorder.snapshot()[0], self.start)]
        if self.graph:
            out.append(("the graph's recording", self.graph.snapshot()[0], self.graph_start))
        return out


def judge_played(recordings, ref, cycle, what, ramp=0, ramps=0):
    """Whether every frame of `ref` was played once, as decoded but for up to `ramps` runs of
    fewer than 2 * `ramp` frames (a ramp down and the ramp up after it), as the module says.
    `what` names the effect's way in the verdicts."""
    index = frame_index(ref)
    n = len(ref) // 2
    carried = set()
    for name, m, start in recordings:
        got, back = carried_frames(m, start, ref, index)
        info("%s carries %d of %d frames as decoded" % (name, len(got), n))
        check(back == 0, "%s repeats no frame (%d jumps back)" % (name, back))
        carried |= got.keys()
    misses = [miss for _, m, start in recordings[1:]
              for miss in own_misses(m, start, place_in(index))]
    if misses:
        info("the graph's recording missed cycles itself (frame before, length): %s" % misses)
    runs = runs_of(set(range(n)) - carried)
    ramped = [r for r in runs if r[1] - r[0] < 2 * ramp]
    lost = [r for r in runs if r not in ramped]
    unjudged = [r for r in lost if missed_by_recorder(r, misses, cycle)]
    if unjudged:
        info("frames no recording carries where the graph's recorder missed them itself, not "
             "judged: %s" % unjudged)
    lost = [r for r in lost if r not in unjudged]
    check(not lost, "%s loses no frame (%d of %d played as decoded, %d in ramps; lost: %s)"
          % (what, len(carried), n, sum(b - a + 1 for a, b in ramped), lost[:4]))
    if ramp:
        check(len(ramped) <= ramps, "every frame is as decoded but for %d ramp(s) (%s)"
              % (ramps, ramped[:4]))
