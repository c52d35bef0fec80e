#!/usr/bin/env python3
"""内放 on PulseAudio: the virtual microphone `clapdeck_mic`, a pipe source the board writes
into, through a private PulseAudio (started and stopped here, with module-switch-on-connect as a
desktop has it), recorded as a call program records a microphone.

A stand-in microphone is a remap source over a null sink that plays a steady 440 Hz tone. The
server runs at the effects' rate, in float, so the effects reach the recording unconverted
and are judged sample by sample against the engine's own decode.

The board group's checks share one server and one running board; the lifetime group's share
a server and start and end boards of their own; the pipewire_pulse group's run the libpulse
output on a private PipeWire through pipewire-pulse. Each can run alone.

Usage: pulse_microphone_test.py <play_probe executable> [--list] [--check NAME]...
"""
import argparse
import array
import contextlib
import glob
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pulse_sandbox as ps  # noqa: E402
import child_process as cp  # noqa: E402
from child_process import wait_until  # noqa: E402
from named_checks import Abort, Group, Skip, add_arguments, run  # noqa: E402
from verdicts import check, info  # noqa: E402
from microphone_checks import check_effect_over_microphone, tone_beside  # noqa: E402
from stand_in_microphone import PulseStandIn  # noqa: E402

MIC = "clapdeck_mic"
VOICE = "内放: microphone"  # the board's capture of the real microphone
TONE = 0.25  # the stand-in microphone's peak
VOLUME = 0.5  # the slider's volume in these checks
TOL = 1e-5
QUIET = 2e-4  # the loudest sample of an encoded silence's decode
DECLINED = "内放: no virtual microphone: %s is the board's with process id" % MIC


def modules(pa):
    """The loaded modules as (index, name, argument)."""
    out = pa.pactl("list", "short", "modules")
    found = []
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) >= 2:
            found.append((fields[0], fields[1], fields[2] if len(fields) > 2 else ""))
    return found


def board_modules(pa):
    return [m for m in modules(pa) if "clapdeck.owner=" in m[2]]


def owners(pa):
    return sorted({int(re.search(r"clapdeck\.owner=(\d+)", m[2]).group(1))
                   for m in board_modules(pa)})


def voices(pa):
    """The sources the board records its voice from: one per capture stream of the board's."""
    names = {s["title"].split("#")[-1]: s.get("Name") for s in pa.list("sources")}
    return [names.get(o.get("Source")) for o in pa.list("source-outputs")
            if o.get("properties", {}).get("media.name") == VOICE]


def captures_of(pa, source):
    """The capture streams on the source named `source`, whoever made them."""
    index = [s["title"].split("#")[-1] for s in pa.list("sources") if s.get("Name") == source]
    return [o for o in pa.list("source-outputs") if index and o.get("Source") == index[0]]


def pipe_folders(pa):
    """The folders boards made for clapdeck_mic's pipe in the runtime folder."""
    return sorted(glob.glob(os.path.join(pa.dir, "clapdeck-mic-*")))


def mic_sources(pa):
    return [s for s in pa.list("sources") if s.get("Name") == MIC]


def real_captures(pa):
    """Capture streams on a source that is not a monitor: what a desktop shows as the
    microphone in use."""
    monitors = {s["title"].split("#")[-1] for s in pa.list("sources")
                if s.get("Monitor of Sink", "n/a") != "n/a"}
    return [o for o in pa.list("source-outputs") if o.get("Source") not in monitors]


def board_sinks(pa):
    """Sinks that are the board's: named or marked as such."""
    return [x.get("Name") for x in pa.list("sinks")
            if "clapdeck" in x.get("Name", "")
            or any(k.startswith("clapdeck.") for k in x.get("properties", {}))]


def default_sink(pa):
    return pa.pactl("get-default-sink").strip()


def sink_of(pa, media_name):
    sinks = {s["title"].split("#")[-1]: s.get("Name") for s in pa.list("sinks")}
    for i in pa.list("sink-inputs"):
        if i.get("properties", {}).get("media.name") == media_name:
            return sinks.get(i.get("Sink"))
    return None


def tone_present(m, start, end):
    return ps.tone_present(m, start, end, TONE)


def start_board(pa, exe, env, log=None):
    probe = ps.Probe(exe, env, log=log)
    check(probe.first == "ready pulse", "the board plays through libpulse (%s)" % probe.first)
    made = wait_until(lambda: len(mic_sources(pa)) == 1, 3, 0.05)
    check(made, "the board makes %s" % MIC)
    return probe


def check_made(pa, pid, player):
    found = mic_sources(pa)
    if found:
        check(found[0].get("Description") == "欢乐音匣 内放"
              and found[0].get("Channel Map") == "front-left,front-right",
              "it is a stereo source described as 欢乐音匣 内放 (%s, %s)"
              % (found[0].get("Description"), found[0].get("Channel Map")))
    check([m[1] for m in board_modules(pa)] == ["module-pipe-source"] and board_sinks(pa) == [],
          "it is one pipe source, and the board has no sink (%s, %s)"
          % ([m[1] for m in board_modules(pa)], board_sinks(pa)))
    check(owners(pa) == [pid], "its module carries the board's process id (%s)" % owners(pa))
    check(default_sink(pa) == "probe" and sink_of(pa, player) == "probe",
          "with module-switch-on-connect loaded, the default sink and another program's "
          "stream stay where they were (%s, %s)" % (default_sink(pa), sink_of(pa, player)))


def check_effects_only(pa, probe, short, ref):
    """No microphone at all: nothing is captured while nobody records; a recording gets the
    effect exactly as the sink does, at the slider's volume."""
    check(voices(pa) == [] and real_captures(pa) == [],
          "nobody records: no capture of a microphone (%s, %s)"
          % (voices(pa), len(real_captures(pa))))
    rec = ps.CallRecording(pa)
    check(voices(pa) == [], "no microphone: nothing is recorded for the voice")
    probe.send("volume %g" % VOLUME)
    start = rec.frames()
    probe.send("play " + short)
    probe.wait_state(0, 5)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 5)
    m = rec.samples()
    onset = ps.first_frame_above(m, 0.0, start)
    n = len(ref) // 2
    if check(onset is not None and 2 * (onset + n) <= len(m), "the effect reaches %s" % MIC):
        worst = max(abs(m[2 * onset + k] - VOLUME * ref[k]) for k in range(2 * n))
        check(worst <= TOL, "it is the decode at the slider's volume, sample by sample "
              "(largest difference %.2g)" % worst)
    rec.stop()
    probe.send("volume 1")


def check_microphone_carried(pa, probe, sweep):
    """The stand-in is the default source: it is recorded only while clapdeck_mic is; the
    recording carries its tone throughout (the stand-in recorded directly beside it says what
    gaps are its own), the effect on top; Stop acts on the effect alone."""
    check(voices(pa) == [] and real_captures(pa) == [],
          "a microphone but nobody recording: nothing captures it")
    t0 = time.monotonic()
    rec = ps.CallRecording(pa)
    check(wait_until(lambda: voices(pa) == ["standin"], 2, 0.05),
          "recorded: the board records the default source (%.0f ms)"
          % (1000 * (time.monotonic() - t0)))
    direct = ps.CallRecording(pa, device="standin")
    rec.wait_frames(rec.frames() + ps.RATE // 2)
    check_effect_over_microphone(rec, probe, sweep, TONE, direct)
    rec.stop()
    direct.stop()
    t0 = time.monotonic()
    check(wait_until(lambda: voices(pa) == [] and real_captures(pa) == [], 1.0, 0.02),
          "the recorder gone: the microphone is let go within a second (%.0f ms)"
          % (1000 * (time.monotonic() - t0)))


def check_own_source_as_default(pa):
    """clapdeck_mic made the default source: the board keeps the last real microphone (recorded
    directly beside it too, for the gaps that are its own)."""
    pa.pactl("set-default-source", MIC)
    wait_until(lambda: pa.pactl("get-default-source").strip() == MIC, 2, 0.02)
    rec = ps.CallRecording(pa)
    wait_until(lambda: voices(pa) != [], 2, 0.05)
    check(voices(pa) == ["standin"], "%s as the default source: the board records the last "
          "real microphone, never %s (%s)" % (MIC, MIC, voices(pa)))
    direct = ps.CallRecording(pa, device="standin")
    start = rec.frames()
    rec.wait_frames(start + ps.RATE // 2)
    m, d = rec.samples(), direct.samples()
    ok, what = tone_beside(m, d, start + ps.RATE // 4, start + ps.RATE // 2, TONE)
    check(ok, "the recording carries it, steady (%s)" % what)
    rec.stop()
    direct.stop()
    pa.pactl("set-default-source", "standin")


def check_follows_default(pa, tone_wav):
    """The default source changes while recorded (here to a mono microphone): the voice
    follows it, and a mono microphone is carried on both channels (with no gap it has not
    itself, recorded directly)."""
    rec = ps.CallRecording(pa)
    wait_until(lambda: voices(pa) == ["standin"], 2, 0.05)
    mono = PulseStandIn(pa, "mono_mic", tone_wav, mono=True)
    pa.pactl("set-default-source", "mono_mic")
    check(wait_until(lambda: voices(pa) == ["mono_mic"], 2, 0.05),
          "the default source changes: the board records the new one (%s)" % voices(pa))
    direct = ps.CallRecording(pa, device="mono_mic")
    start = rec.frames()
    rec.rec.wait_frames(start + ps.RATE, timeout=5)
    m, d = rec.samples(), direct.samples()
    ok, what = tone_beside(m, d, start + ps.RATE // 2, start + ps.RATE, TONE)
    check(ok, "a mono microphone is carried on both channels equally (%s)" % what)
    rec.stop()
    direct.stop()
    pa.pactl("set-default-source", "standin")
    mono.remove()


def check_killed_mid_call(pa, exe, env):
    """A board killed while a call records clapdeck_mic: the server ends the board's capture
    of the microphone with its connection, at once, though the call goes on recording; once
    the call ends nothing captures it; the next board removes what is left."""
    board = start_board(pa, exe, env)
    rec = ps.CallRecording(pa)
    check(wait_until(lambda: voices(pa) == ["standin"], 2, 0.05),
          "a call records: the board records the microphone (%s)" % voices(pa))
    os.kill(board.proc.pid, signal.SIGKILL)
    board.proc.wait()
    t0 = time.monotonic()
    check(wait_until(lambda: captures_of(pa, "standin") == [], 1.0, 0.02),
          "killed mid-call: nothing captures the microphone, the call still recording "
          "(%.0f ms, %d capture(s))" % (1000 * (time.monotonic() - t0),
                                        len(captures_of(pa, "standin"))))
    rec.stop()
    check(wait_until(lambda: captures_of(pa, MIC) == [], 2, 0.02)
          and captures_of(pa, "standin") == [] and owners(pa) == [board.proc.pid],
          "the call gone: nothing captures it, only the board's two modules are left (%s)"
          % [m[1] for m in board_modules(pa)])
    check(len(pipe_folders(pa)) == 1, "its pipe's folder is left too (%s)" % pipe_folders(pa))
    after = start_board(pa, exe, env)
    check(wait_until(lambda: owners(pa) == [after.proc.pid], 3, 0.05),
          "the next board removes them (owners %s)" % owners(pa))
    check(wait_until(lambda: len(pipe_folders(pa)) == 1, 2, 0.05),
          "and the dead one's folder: only its own is there (%s)" % pipe_folders(pa))
    check(after.quit() == 0 and board_modules(pa) == [] and pipe_folders(pa) == [],
          "and takes its own along on closing, folder and all")


def check_taken_names(pa, exe, env):
    """A source named clapdeck_mic made by another program before the board starts: the board
    makes no 内放 over it, never under another name, and leaves the other program's alone, even
    after it quits. A sink named as older boards' feed sink (clapdeck_mic_feed, with an owner
    but no token, as those boards marked it) is another program's too: left alone, and the
    board makes its own clapdeck_mic beside it."""
    theirs = pa.pactl("load-module", "module-null-source", "source_name=" + MIC).strip()
    board = ps.Probe(exe, env)
    check(board.first == "ready pulse", "a source of its name taken: the board plays")
    # The board has looked once its playback stream is there; give its own connection as long
    # again as it takes to make 内放 elsewhere.
    made = wait_until(lambda: board_modules(pa) != [], 1.5, 0.05)
    check(not made and [m[0] for m in modules(pa)].count(theirs) == 1
          and not [s for s in pa.list("sources") if s.get("Name", "").startswith(MIC + ".")],
          "a source named %s taken: nothing of the board's is made, the other's stays (%s)"
          % (MIC, [m[1] for m in board_modules(pa)]))
    check(board.quit() == 0 and theirs in [m[0] for m in modules(pa)],
          "the board closes and leaves the other program's source loaded")
    pa.pactl("unload-module", theirs)
    sink = pa.pactl("load-module", "module-null-sink", "sink_name=clapdeck_mic_feed",
                    "sink_properties='clapdeck.owner=1'").strip()
    board = start_board(pa, exe, env)
    check(sink in [m[0] for m in modules(pa)] and len(mic_sources(pa)) == 1,
          "another program's clapdeck_mic_feed: the board makes %s and leaves the sink" % MIC)
    check(board.quit() == 0 and sink in [m[0] for m in modules(pa)],
          "closing, it leaves the sink loaded")
    pa.pactl("unload-module", sink)


def check_other_pid_namespace(pa, exe, env, work):
    """A second board in another pid namespace (as sandboxes start programs), where the first
    board's process id means nothing: it knows the first one's modules for a running board's
    by their token, leaves them alone and makes none."""
    first = start_board(pa, exe, env)
    wait_until(lambda: owners(pa) == [first.proc.pid], 3, 0.05)
    before = board_modules(pa)
    sandboxed = os.path.join(work, "probe-in-own-pid-namespace")
    # A new pid namespace needs root; another user takes it inside a user namespace of its own,
    # where it is root.
    as_root = "" if os.geteuid() == 0 else "--user --map-root-user "
    with open(sandboxed, "w") as f:
        f.write('#!/bin/sh\nexec unshare %s--pid --fork --mount-proc "$0.exe"\n' % as_root)
    os.chmod(sandboxed, 0o700)
    shutil.copy(exe, sandboxed + ".exe")
    second = ps.Probe(sandboxed, env, log=os.path.join(work, "second-board.log"))
    check(second.first == "ready pulse", "a board in another pid namespace plays (%s)"
          % second.first)
    # It has made its choice once it says whose clapdeck_mic is there.
    check(wait_until(lambda: second.said(DECLINED), 5, 0.05),
          "it says %s is the first board's" % MIC)
    made = board_modules(pa) != before
    check(not made and len(mic_sources(pa)) == 1,
          "it leaves the first board's modules alone and makes none (%s)"
          % [m[1] for m in board_modules(pa)])
    check(second.quit() == 0 and board_modules(pa) == before,
          "it closes without touching them")
    check(first.quit() == 0 and board_modules(pa) == [], "the first board takes them along")


def check_no_random(pa, exe, env, work, shim):
    """getrandom() interrupted once: the board asks again and makes its 内放. getrandom()
    failing for good: with no token to mark them, the board says so once and loads nothing."""
    if not shim:
        raise Skip("no getrandom() stand-in to preload (a sanitizer's build)")
    env = dict(env, LD_PRELOAD=shim)
    board = start_board(pa, exe, env)
    check(len(mic_sources(pa)) == 1, "getrandom() interrupted: the board makes %s" % MIC)
    check(board.quit() == 0 and board_modules(pa) == [], "and takes its modules along")
    log = os.path.join(work, "no-random.log")
    board = ps.Probe(exe, dict(env, CLAPDECK_TEST_GETRANDOM="fail"), log=log)
    check(board.first == "ready pulse", "getrandom() failing: the board plays (%s)"
          % board.first)
    said = wait_until(lambda: board.said("内放: no virtual microphone: the system gave no "
                                         "random token"), 3, 0.05)
    check(said and board_modules(pa) == [] and mic_sources(pa) == [],
          "it says it has no token, makes no 内放 and loads nothing (%s)"
          % [m[1] for m in board_modules(pa)])
    check(board.quit() == 0 and board_modules(pa) == [], "and closes cleanly")
    with open(log, errors="replace") as f:
        lines = [line for line in f if "内放" in line]
    check(len(lines) == 1, "one log line says why (%s)" % lines)


def check_closed_while_making(pa, exe, env):
    """A board closed at once after it starts, while its modules are still being loaded (as
    when a signal ends it early): it leaves nothing on the server, at every moment tried."""
    left = []
    for delay_ms in [d / 2 for d in range(0, 30)] + [20, 40]:
        board = ps.Probe(exe, env)
        time.sleep(delay_ms / 1000)  # the moment of the close is what is varied
        status = board.quit()
        if status != 0 or board_modules(pa) != []:
            left.append((delay_ms, status, [m[1] for m in board_modules(pa)]))
            for index, _, _ in board_modules(pa):
                pa.pactl("unload-module", index)
    check(left == [], "closed 0 to 40 ms after it plays: nothing left on the server (%s)"
          % left)


def check_leftovers(pa, exe, env, work):
    """A board killed leaves its modules; the next one removes them and makes its own; a
    second board beside it makes none; closing removes them all."""
    first = ps.Probe(exe, env)
    wait_until(lambda: len(mic_sources(pa)) == 1, 3, 0.05)
    os.kill(first.proc.pid, signal.SIGKILL)
    first.proc.wait()
    check(owners(pa) == [first.proc.pid], "a board killed leaves its modules behind")
    # Another program's modules that carry a token no client has: a sink of another name, and
    # a sink whose key only ends in the board's.
    strangers = [
        pa.pactl("load-module", "module-null-sink", "sink_name=stranger_sink",
                 "sink_properties='clapdeck.token=%s'" % ("0" * 32)).strip(),
        pa.pactl("load-module", "module-null-sink", "sink_name=stranger_sink2",
                 "sink_properties='xclapdeck.token=%s'" % ("0" * 32)).strip()]
    check(all(strangers), "another program's modules are loaded (%s)" % strangers)
    probe = start_board(pa, exe, env)
    check(wait_until(lambda: owners(pa) == [probe.proc.pid], 3, 0.05)
          and len(mic_sources(pa)) == 1,
          "the next board removes them and makes its own (owners %s)" % owners(pa))
    loaded = [m[0] for m in modules(pa)]
    check(all(s in loaded for s in strangers),
          "it leaves other programs' modules alone, whatever they carry (%s of %s)"
          % (strangers, loaded))
    for s in strangers:
        pa.pactl("unload-module", s)
    before = board_modules(pa)
    second = ps.Probe(exe, env, log=os.path.join(work, "board-beside.log"))
    # It has chosen once it says whose clapdeck_mic is there.
    check(wait_until(lambda: second.said(DECLINED), 5, 0.05),
          "a second board beside it says %s is the first's" % MIC)
    check(board_modules(pa) == before, "and has loaded nothing (%s)" % board_modules(pa))
    check(owners(pa) == [probe.proc.pid] and len(mic_sources(pa)) == 1,
          "a second board beside it makes none and leaves the first's alone (owners %s)"
          % owners(pa))
    second.quit()
    pa.kill()
    pa.start()
    t0 = time.monotonic()
    back = wait_until(lambda: len(mic_sources(pa)) == 1, 5, 0.02)
    check(back and time.monotonic() - t0 < 1.5, "the server restarted: %s is back (%.0f ms "
          "after it answers)" % (MIC, 1000 * (time.monotonic() - t0)))
    check(probe.quit() == 0 and board_modules(pa) == [],
          "the board closes cleanly and takes its modules along (%s)" % board_modules(pa))
    off = ps.Probe(exe, dict(env, CLAPDECK_MICROPHONE="off"))
    wait_until(lambda: board_modules(pa) != [], 1, 0.05)
    check(off.first == "ready pulse" and board_modules(pa) == [],
          "CLAPDECK_MICROPHONE=off: the board plays and loads nothing")
    off.quit()


def check_rest_while_recorded(pa, exe, env, work):
    """The board's stream is let rest soon after silence: while a call records clapdeck_mic
    (no microphone: the speakers' stream paces it) it does not rest, and the call keeps
    getting clapdeck_mic at its pace; once the call ends, it rests."""
    log = os.path.join(work, "rest.log")
    board = start_board(pa, exe, dict(env, CLAPDECK_PULSE_REST_MS="300"), log=log)
    rec = ps.CallRecording(pa)
    start, t0 = rec.frames(), time.monotonic()
    time.sleep(1.5)  # five times the rest's silence: what is judged is what came meanwhile
    got = (rec.frames() - start) / ps.RATE
    elapsed = time.monotonic() - t0
    check(got > 0.8 * elapsed and not board.said("libpulse stream rests"),
          "recorded: the stream never rests, %s keeps coming (%.2f s of %.2f s)"
          % (MIC, got, elapsed))
    rec.stop()
    check(wait_until(lambda: board.said("libpulse stream rests"), 3, 0.05),
          "the call ended: the stream rests again")
    check(board.quit() == 0, "the board closes cleanly")


def underruns(probe):
    return int(probe.send("underruns")[2])


def cut_shape(m, onset, ref, ramp):
    """How the effect `ref` (its decode) came through from `onset` in the recording `m`, cut by
    the next effect: (frames it ran whole, the largest difference from the decode faded out
    over `ramp` frames from that very frame on), or None when it never departs from it."""
    n = min(len(ref) // 2, len(m) // 2 - onset - ramp)
    whole = next((j for j in range(n) for c in (0, 1)
                  if abs(m[2 * (onset + j) + c] - ref[2 * j + c]) > TOL), None)
    if whole is None:
        return None
    worst = 0.0
    for i in range(ramp):
        gain = max(0.0, 1.0 - (i + 1) / ramp)
        for c in (0, 1):
            got = m[2 * (onset + whole + i) + c]
            worst = max(worst, abs(got - gain * ref[2 * (whole + i) + c]))
    return whole, worst


def check_cut_after_underruns(pa, exe, env, work, sweep, silence):
    """The server starved until the board's stream has grown its queue to its longest: an
    effect cut by the next one comes through clapdeck_mic as the speakers play it, each frame
    once: the decode up to a frame, then faded out from that very frame on, then silence. (A
    hold shorter than the speakers' queue lets frames the cut replaced through, and fades out
    frames from before them.)"""
    board = start_board(pa, exe, env)
    raw = os.path.join(work, "sweep.raw")
    assert board.send("decode %s %s" % (sweep, raw))[2] == "1"
    ref = array.array("f")
    with open(raw, "rb") as fr:
        ref.frombytes(fr.read())
    ramp = int(board.send("ramp")[2])
    rec = ps.CallRecording(pa)
    for _ in range(30):
        if underruns(board) >= 5:
            break
        pa.starve(0.1)
        time.sleep(0.1)
    grown = underruns(board)
    if check(grown >= 5, "the starved server made the stream underrun (%d times)" % grown):
        for _ in range(3):
            before, start = underruns(board), rec.frames()
            board.send("play " + sweep)
            time.sleep(0.4)
            board.send("play " + silence)  # cuts it
            board.wait_state(0, 5)
            rec.wait_frames(rec.frames() + ps.RATE // 5)
            if underruns(board) == before:
                break
            info("an underrun fell into the cut: cut again")
        m = rec.samples()
        onset = ps.first_frame_above(m, 0.0, start)
        shape = cut_shape(m, onset, ref, ramp) if onset is not None else None
        if check(shape is not None and shape[0] > ps.RATE // 4,
                 "the effect reaches %s whole up to the cut (%s)" % (MIC, shape)):
            # The next effect is an encoded silence: its decode is not quite zero.
            check(shape[1] <= QUIET, "then fades out from that frame on (largest difference "
                  "%.2g)" % shape[1])
            after = onset + shape[0] + ramp
            rest = max(abs(v) for v in m[2 * after:2 * (after + ps.RATE // 10)])
            check(rest <= QUIET, "then silence (largest sample %.2g)" % rest)
    rec.stop()
    check(board.quit() == 0, "the board closes cleanly")


def check_no_runtime_folder(pa, exe, env, work):
    """No runtime folder to make the pipe in (XDG_RUNTIME_DIR unset, or not a path): the board
    plays, makes no 内放, loads nothing and says why in one line."""
    for value in (None, "relative/folder"):
        board_env = dict(env)
        board_env.pop("XDG_RUNTIME_DIR", None)
        if value is not None:
            board_env["XDG_RUNTIME_DIR"] = value
        log = os.path.join(work, "no-runtime.log")
        board = ps.Probe(exe, board_env, log=log)
        check(board.first == "ready pulse", "XDG_RUNTIME_DIR %r: the board plays" % value)
        said = wait_until(lambda: board.said("内放: no virtual microphone: no runtime folder"),
                          3, 0.05)
        check(said and board_modules(pa) == [] and mic_sources(pa) == [],
              "it says so, and loads nothing (%s)" % [m[1] for m in board_modules(pa)])
        check(board.quit() == 0, "and closes cleanly")


def check_takes_over(pa, exe, env, work):
    """A second board beside a running one makes none; it makes its own once the first one
    quits, and a third beside it once it is killed (its module left behind is unloaded)."""
    first = start_board(pa, exe, env)
    second = ps.Probe(exe, env, log=os.path.join(work, "takes-over-2.log"))
    check(wait_until(lambda: second.said(DECLINED), 5, 0.05)
          and owners(pa) == [first.proc.pid], "a second board beside the first makes none")
    check(first.quit() == 0, "the first board quits")
    check(wait_until(lambda: owners(pa) == [second.proc.pid] and len(mic_sources(pa)) == 1,
                     3, 0.05),
          "the second board makes its own %s (owners %s)" % (MIC, owners(pa)))
    third = ps.Probe(exe, env, log=os.path.join(work, "takes-over-3.log"))
    check(wait_until(lambda: third.said(DECLINED), 5, 0.05), "a third board beside it makes none")
    os.kill(second.proc.pid, signal.SIGKILL)
    second.proc.wait()
    check(wait_until(lambda: owners(pa) == [third.proc.pid] and len(mic_sources(pa)) == 1,
                     3, 0.05),
          "the second one killed: the third unloads its leftover and makes its own (owners %s)"
          % owners(pa))
    check(third.quit() == 0 and board_modules(pa) == [], "and takes it along on closing")


def check_speaker_gone(pa, exe, env, tone_wav):
    """The only real sink goes away (a headset unplugged) while another program plays and a
    call records clapdeck_mic: the other program's sound never lands in anything of the
    board's, and the board has no sink to take it."""
    headset = pa.pactl("load-module", "module-null-sink", "sink_name=headset",
                       "rate=%d" % ps.RATE, "format=float32le", "channels=2").strip()
    pa.pactl("set-default-sink", "headset")
    for index, name, argument in modules(pa):
        if name == "module-null-sink" and "sink_name=%s " % pa.sink in argument + " ":
            pa.pactl("unload-module", index)
    check(pa.sink_names() == ["headset"], "the headset is the only sink (%s)" % pa.sink_names())
    player = cp.spawn(["paplay", "--property=media.name=other program", tone_wav], env=pa.env)
    board = start_board(pa, exe, env)
    rec = ps.CallRecording(pa)
    wait_until(lambda: sink_of(pa, "other program") == "headset", 3, 0.05)
    pa.pactl("unload-module", headset)
    gone = rec.frames()
    time.sleep(1.0)  # what lands anywhere meanwhile is what is judged
    m = rec.samples()
    level = ps.rms(m, gone, len(m) // 2, 0) if len(m) // 2 > gone + 100 else 0.0
    check(board_sinks(pa) == [] and sink_of(pa, "other program") is None,
          "the headset gone: no sink of the board's, the other program's sound in none of "
          "them (%s, %s)" % (board_sinks(pa), sink_of(pa, "other program")))
    check(level < 0.01, "a call recording %s hears none of it (rms %.3f)" % (MIC, level))
    rec.stop()
    cp.stop(player)
    board.quit()


class Files:
    """The fixtures every check may use, in a folder of their own."""

    def __init__(self, exe):
        self.exe = exe
        self.work = tempfile.mkdtemp(prefix="clapdeck-pulse-mic-")
        self.short = os.path.join(self.work, "cosine.mp3")
        self.sweep = os.path.join(self.work, "sweep.mp3")
        self.tone_wav = os.path.join(self.work, "tone.wav")
        ps.make_mp3(self.short, 0.4, "sine", "1000", "0", "25", "vol", "0.5")
        ps.make_mp3(self.sweep, 2.0, "sine", "300-3000", "0", "25", "vol", "0.5")
        self.silence = os.path.join(self.work, "silence.mp3")
        ps.make_mp3(self.silence, 0.3, "sine", "1000", "vol", "0")
        cp.run(["sox", "-q", "-n", "-r", str(ps.RATE), "-c", "2", "-b", "16", self.tone_wav,
                "synth", "600", "sine", "440", "vol", str(TONE)])
        self.pa = self.env = self.probe = self.ref = None

    def serve(self, pa):
        self.pa = pa
        self.env = dict(pa.env, CLAPDECK_OUTPUT="pulse")
        self.env.pop("CLAPDECK_MICROPHONE", None)


@contextlib.contextmanager
def files_and_server(args):
    if not args.probe:
        raise SystemExit("usage: pulse_microphone_test.py <play_probe executable>")
    f = Files(args.probe)
    f.no_random = args.no_random
    try:
        with ps.PulseSandbox() as pa:
            pa.pactl("load-module", "module-switch-on-connect")
            f.serve(pa)
            yield f
    finally:
        shutil.rmtree(f.work, ignore_errors=True)


@contextlib.contextmanager
def running_board(args):
    """A board running on the server, with no microphone there, started while another
    program's stream plays."""
    with files_and_server(args) as f:
        player = cp.spawn(["paplay", "--property=media.name=other program", f.tone_wav],
                          env=f.pa.env)
        f.probe = start_board(f.pa, f.exe, f.env)
        if f.probe.first != "ready pulse" or len(mic_sources(f.pa)) != 1:
            cp.stop(player)
            raise Abort()
        raw = os.path.join(f.work, "ref.raw")
        assert f.probe.send("decode %s %s" % (f.short, raw))[2] == "1"
        f.ref = array.array("f")
        with open(raw, "rb") as fr:
            f.ref.frombytes(fr.read())
        f.player = player
        yield f
        cp.stop(player)
        check(f.probe.quit() == 0, "the board closes cleanly")
        check(board_modules(f.pa) == [], "closed: its modules are unloaded (%s)"
              % board_modules(f.pa))


@contextlib.contextmanager
def standin_default(f):
    """The stand-in microphone, made the default source while the block runs."""
    standin = PulseStandIn(f.pa, "standin", f.tone_wav)
    f.pa.pactl("set-default-source", "standin")
    try:
        yield standin
    finally:
        standin.remove()


def made(f):
    check_made(f.pa, f.probe.proc.pid, "other program")


def effects_only(f):
    check_effects_only(f.pa, f.probe, f.short, f.ref)


def microphone_carried(f):
    with standin_default(f):
        check_microphone_carried(f.pa, f.probe, f.sweep)


def own_source_as_default(f):
    with standin_default(f):
        check_own_source_as_default(f.pa)


def follows_default(f):
    with standin_default(f):
        check_follows_default(f.pa, f.tone_wav)


def microphone_unplugged(f):
    """The microphone goes away while a call records (unplugged): the board records nothing,
    the call keeps the effects; plugged in again, it is recorded for the next recording.
    (The server itself moves a call that follows the default input to the microphone plugged
    in: clapdeck_mic was the default while there was none.)"""
    standin = PulseStandIn(f.pa, "standin", f.tone_wav)
    f.pa.pactl("set-default-source", "standin")
    rec = ps.CallRecording(f.pa)
    check(wait_until(lambda: voices(f.pa) == ["standin"], 2, 0.05),
          "a call records: the board records the microphone (%s)" % voices(f.pa))
    standin.remove()
    check(wait_until(lambda: voices(f.pa) == [], 2, 0.02),
          "unplugged: the board records nothing (%s)" % voices(f.pa))
    start = rec.frames()
    f.probe.send("play " + f.short)
    f.probe.wait_state(0, 5)
    rec.wait_frames(rec.frames() + ps.RATE // 10)
    check(ps.first_frame_above(rec.samples(), 0.01, start) is not None,
          "the call still gets the effects")
    rec.stop()
    standin = PulseStandIn(f.pa, "standin", f.tone_wav)
    f.pa.pactl("set-default-source", "standin")
    rec = ps.CallRecording(f.pa)
    check(wait_until(lambda: voices(f.pa) == ["standin"], 2, 0.05),
          "plugged in again: the board records it again (%s)" % voices(f.pa))
    rec.stop()
    standin.remove()


def microphone_stalled(f):
    """The microphone stalls while a call records (its source suspended: the board's capture
    stays, and gets nothing): clapdeck_mic keeps coming at the speakers' pace and carries the
    effects whole; once the microphone delivers again, its tone is back."""
    with standin_default(f):
        rec = ps.CallRecording(f.pa)
        check(wait_until(lambda: voices(f.pa) == ["standin"], 2, 0.05),
              "a call records: the board records the microphone (%s)" % voices(f.pa))
        f.pa.pactl("suspend-source", "standin", "1")
        start, t0 = rec.frames(), time.monotonic()
        f.probe.send("play " + f.short)
        f.probe.wait_state(0, 5)
        came = rec.wait_frames(start + ps.RATE, timeout=3)
        check(came and voices(f.pa) == ["standin"],
              "stalled: %s keeps coming, the microphone's capture still there (%.2f s in "
              "%.2f s)" % (MIC, (rec.frames() - start) / ps.RATE, time.monotonic() - t0))
        m = rec.samples()
        onset = ps.first_frame_above(m, 0.0005, start)
        n = len(f.ref) // 2
        if check(onset is not None and 2 * (onset + n) <= len(m), "the effect reaches %s" % MIC):
            worst = max(abs(m[2 * onset + k] - f.ref[k]) for k in range(2 * n))
            check(worst <= TOL, "whole, sample by sample (largest difference %.2g)" % worst)
        f.pa.pactl("suspend-source", "standin", "0")

        # The stand-in's own null sink may sleep out an idle period before it plays again.
        def tone_back():
            end = rec.frames()
            return end > ps.RATE // 4 and tone_present(rec.samples(), end - ps.RATE // 4, end)[0]

        check(wait_until(tone_back, 5, 0.05), "the microphone delivers again: its tone is back")
        rec.stop()


def killed_mid_call(f):
    with standin_default(f):
        check_killed_mid_call(f.pa, f.exe, f.env)


# Names pipewire-pulse takes and PulseAudio refuses, as other programs give them.
AWKWARD_NAMES = ("mic with spaces", "x sink=probe '", 'a="b" c=d')


class QuotedStandIn:
    """A stand-in microphone on pipewire-pulse under any name: a virtual source fed with the
    tone by a pw-cat stream linked into it by hand."""

    def __init__(self, pa, name, tone_wav):
        self.pa = pa
        # pipewire-pulse's module arguments: a value in the other kind of quotes.
        quoted = "'%s'" % name if "'" not in name else '"%s"' % name.replace('"', '\\"')
        self.module = pa.pactl("load-module", "module-null-sink", "sink_name=" + quoted,
                               "media.class=Audio/Source/Virtual",
                               "channel_map=front-left,front-right", "rate=%d" % ps.RATE,
                               "sink_properties=priority.session=2000").strip()
        # At the measuring side's priority, as the kit's stand-ins (stand_in_microphone.py).
        self.feeder = cp.spawn(cp.measuring(
            ["pw-cat", "-p", "--latency", "20ms", "-P",
             "{ node.autoconnect = false, node.name = standin_feed }", tone_wav]), env=pa.env)
        self.linked = all(
            wait_until(lambda: cp.succeeds(["pw-link", "standin_feed:output_" + side,
                                            "%s:input_%s" % (name, side)], env=pa.env), 5, 0.1)
            for side in ("FL", "FR"))

    def remove(self):
        cp.stop(self.feeder)
        self.pa.pactl("unload-module", self.module)


@contextlib.contextmanager
def files_and_pipewire(args):
    if not args.probe:
        raise SystemExit("usage: pulse_microphone_test.py <play_probe executable>")
    f = Files(args.probe)
    try:
        with ps.PipeWireSandbox() as pa:
            f.serve(pa)
            yield f
    finally:
        shutil.rmtree(f.work, ignore_errors=True)


def server_names(f):
    """On pipewire-pulse, a default source whose name has spaces, quotes or `=`: the board
    records that very source and the call hears it (the name is never put into an argument
    string)."""
    for name in AWKWARD_NAMES:
        standin = QuotedStandIn(f.pa, name, f.tone_wav)
        check(standin.linked, "fixture: the stand-in microphone %r plays" % name)
        f.pa.pactl("set-default-source", name)
        board = start_board(f.pa, f.exe, f.env)
        rec = ps.CallRecording(f.pa)
        check(wait_until(lambda: voices(f.pa) == [name], 3, 0.05),
              "the default source %r: the board records it (%s)" % (name, voices(f.pa)))
        # That it arrives, a quarter second of it at its level within a few seconds; how
        # soon and how steadily are judged on PulseAudio (microphone_carried).
        quarter = ps.RATE // 4
        levels = [0.0, 0.0]

        def heard():
            recent = rec.rec.recent(quarter)
            levels[:] = [ps.rms(recent, 0, len(recent) // 2, c) for c in (0, 1)]
            return len(recent) // 2 == quarter and min(levels) > TONE / 2
        check(wait_until(heard, 3, 0.05), "the call hears it (rms %.3f/%.3f)" % tuple(levels))
        rec.stop()
        check(board.quit() == 0 and board_modules(f.pa) == [],
              "the board closes cleanly and takes its modules along")
        standin.remove()


def groups():
    board = Group("board", running_board)
    for name, function in (("made", made), ("effects_only", effects_only),
                           ("microphone_carried", microphone_carried),
                           ("own_source_as_default", own_source_as_default),
                           ("follows_default", follows_default),
                           ("microphone_unplugged", microphone_unplugged),
                           ("microphone_stalled", microphone_stalled)):
        board.add(name, function)
    # Each of these starts and ends boards of its own.
    lifetime = Group("lifetime", files_and_server)
    for name, function in (
            ("killed_mid_call", killed_mid_call),
            ("taken_names", lambda f: check_taken_names(f.pa, f.exe, f.env)),
            ("other_pid_namespace",
             lambda f: check_other_pid_namespace(f.pa, f.exe, f.env, f.work)),
            ("closed_while_making", lambda f: check_closed_while_making(f.pa, f.exe, f.env)),
            ("leftovers", lambda f: check_leftovers(f.pa, f.exe, f.env, f.work)),
            ("no_random", lambda f: check_no_random(f.pa, f.exe, f.env, f.work, f.no_random)),
            ("rest_while_recorded",
             lambda f: check_rest_while_recorded(f.pa, f.exe, f.env, f.work)),
            ("takes_over", lambda f: check_takes_over(f.pa, f.exe, f.env, f.work)),
            ("no_runtime_folder",
             lambda f: check_no_runtime_folder(f.pa, f.exe, f.env, f.work)),
            ("cut_after_underruns",
             lambda f: check_cut_after_underruns(f.pa, f.exe, f.env, f.work, f.sweep,
                                                 f.silence))):
        lifetime.add(name, function)
    # The server's only sink is removed here: a server of its own.
    speaker = Group("speaker_gone", files_and_server)
    speaker.add("speaker_gone", lambda f: check_speaker_gone(f.pa, f.exe, f.env, f.tone_wav))
    names = Group("pipewire_pulse", files_and_pipewire)
    names.add("server_names", server_names)
    return [board, lifetime, speaker, names]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("probe", nargs="?", help="the clapdeck_play_probe executable")
    parser.add_argument("--no-random", help="a getrandom() stand-in to preload (no_random)")
    add_arguments(parser)
    return run(groups(), parser.parse_args())


if __name__ == "__main__":
    sys.exit(main())
