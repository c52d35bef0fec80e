#!/usr/bin/env python3
"""内放 on PipeWire: the virtual microphone `clapdeck_mic`, through a private PipeWire with
WirePlumber and pipewire-pulse (started and stopped here), recorded as a call program records
a microphone: through the PulseAudio protocol.

A stand-in microphone is a virtual source fed with a steady 440 Hz tone. The graph runs at the
effects' rate, so the effects reach the recording unconverted and are judged sample by sample
against the engine's own decode.

Two groups of checks, each over one private server: `microphone`, with one board running
throughout, and `boards`, whose checks start and end boards of their own.

Usage: microphone_test.py <play_probe executable> [--graph-recorder EXE] [--list] [--check NAME]...
"""
import array
import contextlib
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pulse_sandbox as ps  # noqa: E402
import child_process as cp  # noqa: E402
from child_process import wait_until  # noqa: E402
from verdicts import check, info  # noqa: E402
from named_checks import Abort, Group  # noqa: E402
from probe_checks import probe_parser, probe_work, run_probe_checks  # noqa: E402
from microphone_checks import check_effect_over_microphone, tone_beside  # noqa: E402
from stand_in_microphone import StandIn, make_tone  # noqa: E402
from voice_continuity import Continuity, describe  # noqa: E402
from played_frames import Recordings, graph_recording, judge_played  # noqa: E402

MIC = "clapdeck_mic"
CAPTURE = "clapdeck_mic_capture"  # the board's node the microphone is linked into
TONE = 0.25  # the stand-in microphone's peak
VOLUME = 0.5  # the slider's volume in these checks
TOL = 1e-5
QUANTUM = 1024  # the graph's, forced while these checks run
AUX_HZ = (300, 500, 700, 900)  # the tones of an AUX0..AUX3 stand-in's channels
SURROUND = ["FL", "FR", "FC", "LFE", "RL", "RR"]


def mic_sources(pa):
    return [s for s in pa.list("sources") if s.get("Name") == MIC]


def mic_node_id(pa):
    found = mic_sources(pa)
    return int(found[0]["properties"]["object.id"]) if len(found) == 1 else None


def links(pa):
    """The graph's links as (output port, input port) names; pw-link may stall while
    clients come and go, so it is retried."""
    for _ in range(5):
        try:
            out = cp.run(["pw-link", "-l", "-I"], env=pa.env, timeout=3)
        except (cp.Failed, cp.subprocess.TimeoutExpired):
            time.sleep(0.2)
            continue
        pairs, port = set(), None
        for line in out.splitlines():
            fields = line.split()
            if not fields:
                continue
            if "|->" in fields:
                pairs.add((port, fields[-1]))
            elif "|" not in line:
                port = fields[-1]
        return pairs
    return None


def links_into(pa, node):
    """The links into `node`'s ports, sorted ([] when the graph could not be read)."""
    return sorted(p for p in links(pa) or [] if p[1].startswith(node + ":"))


def links_into_mic(pa):
    found = links(pa)
    return None if found is None else sorted(p for p in found if p[1].startswith(MIC + ":"))


def board_source_outputs(pa, pid):
    """Capture streams of the process `pid` (a board that holds the microphone has one)."""
    return [o for o in pa.list("source-outputs")
            if o.get("properties", {}).get("application.process.id") == str(pid)]


def default_source(pa):
    return cp.run(["pactl", "get-default-source"], env=pa.env, check=False).strip()


class CallProgram:
    """A call program's recording of `device` as it asks for it (by name, movable by the
    server, as Chromium's is), its sound discarded: to see which source it is on."""

    def __init__(self, pa, device=MIC, program=None):
        """None for `device`: the default input, followed as it changes; `program`: the
        application name it records under (parec's own by default)."""
        self.pa = pa
        self.proc = cp.spawn(["parec", *(["-d", device] if device else []), "--raw",
                              "--latency-msec=10",
                              *(["--property=application.name=" + program] if program else [])],
                             env=pa.env)

    def source(self):
        """The name of the source it records now, or None."""
        names = {s["title"].split("#")[-1]: s.get("Name") for s in self.pa.list("sources")}
        for o in self.pa.list("source-outputs"):
            if o["properties"].get("application.process.id") == str(self.proc.pid):
                return names.get(o.get("Source"))
        return None

    def moved_from(self, device, within):
        """True if it leaves `device` within `within` seconds."""
        return wait_until(lambda: self.source() not in (device, None), within, 0.05)

    def stop(self):
        cp.stop(self.proc)


def tone_present(m, start, end):
    return ps.tone_present(m, start, end, TONE)


def check_node(pa):
    found = mic_sources(pa)
    check(len(found) == 1, "%s is listed as a source through the PulseAudio protocol" % MIC)
    if not found:
        return
    props = found[0]["properties"]
    check(found[0].get("Description") == "欢乐音匣 内放" and props.get("media.class")
          == "Audio/Source/Virtual" and found[0].get("Channel Map") == "front-left,front-right",
          "it is a stereo virtual source described as 欢乐音匣 内放 (%s, %s, %s)"
          % (found[0].get("Description"), props.get("media.class"), found[0].get("Channel Map")))


def check_effects_only(pa, probe, short, ref, graph_recorder=None):
    """No microphone at all: nothing goes in while nobody records; a recording gets the
    effect exactly as the sink does, at the slider's volume; the links go with the recorder.
    With `graph_recorder`, clapdeck_mic is also recorded on the graph, and a frame counts as
    lost only when neither recording carries it (played_frames.py)."""
    pid = probe.proc.pid
    check(links_into_mic(pa) == [], "nobody records: nothing is linked into %s" % MIC)
    check(board_source_outputs(pa, pid) == [], "the board holds no capture stream")
    t0 = time.monotonic()
    rec = ps.CallRecording(pa)
    linked = wait_until(lambda: len(links_into_mic(pa) or []) == 2, 2, 0.05)
    check(linked, "a recorder starts: the effects are linked in (%.0f ms)"
          % (1000 * (time.monotonic() - t0)))
    check(board_source_outputs(pa, pid) == [], "recorded: the board still holds no capture stream")
    probe.send("volume %g" % VOLUME)
    with graph_recording(pa, graph_recorder, MIC) as graph:
        marks = Recordings(rec.rec, graph, "the call's recording")
        probe.send("play " + short)
        probe.wait_state(0, 5)
        rec.rec.wait_frames(rec.frames() + ps.RATE // 5)
        recordings = marks.taken()
    if check(all(ps.first_frame_above(m, 0.0, start) is not None for _, m, start in recordings),
             "the effect reaches %s" % MIC):
        at_volume = array.array("f", (VOLUME * x for x in ref))
        judge_played(recordings, at_volume, QUANTUM,
                     "the decode at the slider's volume, sample by sample,")
    rec.stop()
    t0 = time.monotonic()
    check(wait_until(lambda: links_into_mic(pa) == [], 1.0, 0.05),
          "the recorder gone: the links are gone within a second (%.0f ms)"
          % (1000 * (time.monotonic() - t0)))
    probe.send("volume 1")


def check_chosen_microphone_kept(pa, tone_wav):
    """No microphone: clapdeck_mic is not made the default input; a call that picked it keeps
    it while a microphone comes and goes (the default input changing each time)."""
    check(default_source(pa) not in (MIC, ""),
          "no microphone: %s is not the default input (%s)" % (MIC, default_source(pa)))
    call = CallProgram(pa)
    on_mic = wait_until(lambda: call.source() == MIC, 3, 0.05)
    check(on_mic, "a call picks %s (%s)" % (MIC, call.source()))
    plugged = StandIn(pa, "plugged", tone_wav)
    came = wait_until(lambda: default_source(pa) == "plugged", 3, 0.05)
    check(came and not call.moved_from(MIC, 1.0),
          "a microphone comes and becomes the default input: the call stays on %s (%s)"
          % (MIC, call.source()))
    plugged.remove()
    went = wait_until(lambda: default_source(pa) != "plugged", 3, 0.05)
    check(went and not call.moved_from(MIC, 1.0),
          "the microphone goes: the call stays on %s (%s), the default input is %s"
          % (MIC, call.source(), default_source(pa)))
    call.stop()


def check_microphone_carried(pa, probe, sweep, tone_wav):
    """A microphone appears and becomes the default source: nothing captures it while nobody
    records; a recording carries its tone throughout, the effect on top of it; cut-off and stop
    act on the effect alone, the tone stays."""
    pid = probe.proc.pid
    standin = StandIn(pa, "standin", tone_wav)
    check(wait_until(lambda: default_source(pa) == "standin", 3, 0.1),
          "a microphone appears: it becomes the default source, not %s (%s)"
          % (MIC, default_source(pa)))
    check(links_into_mic(pa) == [] and not board_source_outputs(pa, pid),
          "with a microphone but nobody recording, nothing captures it")
    rec = ps.CallRecording(pa)
    check(wait_until(lambda: len(links_into_mic(pa) or []) == 4
                     and len(links_into(pa, CAPTURE)) == 2, 2, 0.05),
          "recorded: the effects and the board's voice are linked in (%s), the stand-in "
          "microphone into the board's capture (%s)" % (links_into_mic(pa), links_into(pa, CAPTURE)))
    check(not any(out.startswith("standin:") for out, _ in links_into_mic(pa) or []),
          "nothing of the microphone's is linked into %s itself" % MIC)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 4, timeout=5)
    check_effect_over_microphone(rec, probe, sweep, TONE)
    rec.stop()
    check(wait_until(lambda: links_into_mic(pa) == [] and links_into(pa, CAPTURE) == [], 1.0, 0.05),
          "the recorder gone: the microphone is let go within a second")
    standin.remove()


def recording_went_silent(rec, start, frames):
    """The recording has gone on `frames` frames past `start`, the last of them silent."""
    m = rec.samples()
    end = len(m) // 2
    return end >= start + frames and max(map(abs, m[2 * (end - frames):])) == 0.0


def check_stalled_microphone(pa, probe, short, ref, tone_wav):
    """The microphone's own program stops (SIGSTOP) while a call records clapdeck_mic, as a
    noise-suppression program between the microphone and the desktop can stall: the recording
    goes on, an effect played meanwhile arrives in it whole, sample by sample, and the voice is
    back once the program goes on (SIGCONT)."""
    standin = StandIn(pa, "stallmic", tone_wav)
    pa.pactl("set-default-source", "stallmic")
    wait_until(lambda: default_source(pa) == "stallmic", 3, 0.05)
    rec = ps.CallRecording(pa)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 4, timeout=5)
    probe.send("volume %g" % VOLUME)
    for pid in standin.pids():
        os.kill(pid, signal.SIGSTOP)
    try:
        stopped = rec.frames()
        went_on = wait_until(lambda: recording_went_silent(rec, stopped, ps.RATE // 10), 2, 0.02)
        check(went_on, "the microphone's program stopped: the recording goes on, without the "
              "voice (%.2f s recorded since)" % ((rec.frames() - stopped) / ps.RATE))
        start = rec.frames()
        probe.send("play " + short)
        probe.wait_state(0, 5)
        rec.rec.wait_frames(rec.frames() + ps.RATE // 5, timeout=2)
        m = rec.samples()
        onset = ps.first_frame_above(m, 0.0, start)
        n = len(ref) // 2
        if check(onset is not None and 2 * (onset + n) <= len(m),
                 "an effect played meanwhile reaches %s" % MIC):
            worst = max(abs(m[2 * onset + k] - VOLUME * ref[k]) for k in range(2 * n))
            check(worst <= TOL, "it arrives whole, the decode at the slider's volume sample by "
                  "sample (largest difference %.2g)" % worst)
    finally:
        for pid in standin.pids():
            os.kill(pid, signal.SIGCONT)
    probe.send("volume 1")
    rec.rec.wait_frames(rec.frames() + ps.RATE // 2, timeout=5)
    m = rec.samples()
    ok, what = tone_present(m, len(m) // 2 - ps.RATE // 4, len(m) // 2)
    check(ok, "the microphone's program goes on: the voice is back (%s)" % what)
    rec.stop()
    standin.remove()


def check_own_node_as_default(pa, tone_wav):
    """clapdeck_mic made the default source: the board keeps the last real microphone (recorded
    directly beside it too, for the gaps that are its own), and never records itself."""
    standin = StandIn(pa, "standin", tone_wav)
    wait_until(lambda: default_source(pa) == "standin", 3, 0.05)
    pa.pactl("set-default-source", MIC)
    wait_until(lambda: default_source(pa) == MIC, 3, 0.05)
    rec = ps.CallRecording(pa)
    wait_until(lambda: len(links_into_mic(pa) or []) == 4, 2, 0.05)
    found = links_into_mic(pa) or []
    check(not any(out.startswith(MIC + ":") for out, _ in found),
          "%s as the default source: it is never linked into itself (%s)" % (MIC, found))
    direct = ps.CallRecording(pa, device="standin")
    rec.rec.wait_frames(rec.frames() + ps.RATE // 2, timeout=5)
    m, d = rec.samples(), direct.samples()
    ok, what = tone_beside(m, d, len(m) // 2 - ps.RATE // 2, len(m) // 2, TONE)
    check(ok, "the recording carries the last real microphone, steady (%s)" % what)
    rec.stop()
    direct.stop()
    standin.remove()


def check_replugged(pa, tone_wav):
    """The microphone goes away and comes back with a new id while recording: its tone comes
    back (with no gap it has not itself, recorded directly), and clapdeck_mic keeps its node
    (call programs hold on to it)."""
    node = mic_node_id(pa)
    rec = ps.CallRecording(pa)
    standin = StandIn(pa, "replug", tone_wav)
    pa.pactl("set-default-source", "replug")
    wait_until(lambda: default_source(pa) == "replug", 3, 0.05)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 2, timeout=5)
    standin.remove()
    wait_until(lambda: default_source(pa) != "replug", 3, 0.05)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 2, timeout=5)
    standin = StandIn(pa, "replug", tone_wav)
    pa.pactl("set-default-source", "replug")
    wait_until(lambda: default_source(pa) == "replug", 3, 0.05)
    direct = ps.CallRecording(pa, device="replug")
    start = rec.frames()
    rec.rec.wait_frames(start + ps.RATE, timeout=5)
    m, d = rec.samples(), direct.samples()
    ok, what = tone_beside(m, d, len(m) // 2 - ps.RATE // 2, len(m) // 2, TONE)
    check(ok, "the re-plugged microphone's tone is back in the recording (%s)" % what)
    check(mic_node_id(pa) == node, "%s keeps its node id (%s, %s)" % (MIC, node, mic_node_id(pa)))
    rec.stop()
    direct.stop()
    standin.remove()


def check_mono(pa, tone_wav):
    standin = StandIn(pa, "mono_mic", tone_wav, mono=True)
    pa.pactl("set-default-source", "mono_mic")
    wait_until(lambda: default_source(pa) == "mono_mic", 3, 0.05)
    rec = ps.CallRecording(pa)
    direct = ps.CallRecording(pa, device="mono_mic")
    rec.rec.wait_frames(rec.frames() + ps.RATE // 2, timeout=5)
    m, d = rec.samples(), direct.samples()
    ok, what = tone_beside(m, d, len(m) // 2 - ps.RATE // 4, len(m) // 2, TONE)
    check(ok, "a mono microphone is carried on both channels equally (%s)" % what)
    rec.stop()
    direct.stop()
    standin.remove()


def check_voice_through_rests(pa, exe, env, tone_wav, silence):
    """The board's stream rests and wakes while a call records clapdeck_mic: the microphone's
    voice comes through without a drop-out of the board's. The microphone recorded directly
    beside it says what the microphone's own program lost (starved of the CPU on a loaded
    machine, it leaves a gap both recordings carry): clapdeck_mic may have that many, no more."""
    rest_ms = 300
    probe = ps.Probe(exe, dict(env, CLAPDECK_PIPEWIRE_REST_MS=str(rest_ms)))
    standin = StandIn(pa, "restmic", tone_wav)
    pa.pactl("set-default-source", "restmic")
    wait_until(lambda: mic_node_id(pa) is not None, 3, 0.05)
    through = ps.CallRecording(pa)
    direct = ps.CallRecording(pa, device="restmic")
    start, direct_start = through.frames(), direct.frames()
    # Long enough for a rest, then an effect of silence (a wake), then again.
    for _ in range(2):
        through.rec.wait_frames(through.frames() + 3 * ps.RATE * rest_ms // 1000, timeout=5)
        probe.send("play " + silence)
    through.rec.wait_frames(through.frames() + 3 * ps.RATE * rest_ms // 1000, timeout=5)
    judge = Continuity(TONE, ps.RATE)
    m, d = through.samples(), direct.samples()
    found = judge.judge(m, start, len(m) // 2)
    own = judge.judge(d, direct_start, len(d) // 2)
    info("directly: %s" % describe(own, ps.RATE))
    check(found["blocks"] > 0 and found["dropouts"] <= own["dropouts"],
          "rested and woken twice (rest after %d ms): clapdeck_mic carries the voice without a "
          "drop-out the microphone recorded directly has not (%s; directly %d)"
          % (rest_ms, describe(found, ps.RATE), own["dropouts"]))
    through.stop()
    direct.stop()
    standin.remove()
    check(probe.quit() == 0, "the board closes cleanly")


def channel_frequency(samples, start, end, channel):
    crossings = sum(1 for f in range(start + 1, end)
                    if (samples[2 * (f - 1) + channel] < 0) != (samples[2 * f + channel] < 0))
    return crossings / 2 * ps.RATE / max(1, end - start)


def check_positions_order(pa, aux_wav):
    """A microphone whose channels are AUX0..AUX3 (each its own tone): clapdeck_mic carries
    AUX0 on the left and AUX1 on the right, whatever ids the daemon gave its ports (ids freed
    by a microphone that came and went are handed out again first)."""
    positions = ["AUX0", "AUX1", "AUX2", "AUX3"]
    StandIn(pa, "auxmic", aux_wav, positions=positions).remove()
    standin = StandIn(pa, "auxmic", aux_wav, positions=positions)
    pa.pactl("set-default-source", "auxmic")
    wait_until(lambda: default_source(pa) == "auxmic", 3, 0.05)
    rec = ps.CallRecording(pa)
    start = rec.frames()
    rec.rec.wait_frames(start + ps.RATE // 2, timeout=5)
    m = rec.samples()
    end = len(m) // 2
    found = [channel_frequency(m, end - ps.RATE // 4, end, c) for c in (0, 1)]
    check(abs(found[0] - AUX_HZ[0]) < 5 and abs(found[1] - AUX_HZ[1]) < 5,
          "an AUX0..AUX3 microphone: AUX0 on the left, AUX1 on the right (%.0f Hz, %.0f Hz; "
          "AUX0..3 are %s Hz)" % (found[0], found[1], "/".join(map(str, AUX_HZ))))
    rec.stop()
    standin.remove()


def check_call_back_after_restart(pa, exe, env, tone_wav):
    """A call on clapdeck_mic while the board ends is moved to the microphone (the host is
    still heard) and back to clapdeck_mic when a board starts again; recorders that never were
    on it (one following the default, one that picked the microphone) stay where they are."""
    standin = StandIn(pa, "callmic", tone_wav)
    pa.pactl("set-default-source", "callmic")
    wait_until(lambda: default_source(pa) == "callmic", 3, 0.05)
    probe = ps.Probe(exe, env)
    wait_until(lambda: mic_node_id(pa) is not None, 3, 0.05)
    call = CallProgram(pa)
    follower = CallProgram(pa, device=None)
    chooser = CallProgram(pa, device="callmic")
    wait_until(lambda: call.source() == MIC, 3, 0.05)
    check(probe.quit() == 0, "the board closes cleanly")
    check(wait_until(lambda: call.source() == "callmic", 3, 0.05),
          "the board ends mid-call: the call is moved to the microphone (%s)" % call.source())
    probe = ps.Probe(exe, env)
    check(wait_until(lambda: call.source() == MIC, 3, 0.05),
          "a board starts: the call is back on %s (%s)" % (MIC, call.source()))
    check(not follower.moved_from("callmic", 0.5) and chooser.source() == "callmic",
          "recorders that never were on %s stay on the microphone (%s, %s)"
          % (MIC, follower.source(), chooser.source()))
    for program in (call, follower, chooser):
        program.stop()
    check(probe.quit() == 0, "the board closes cleanly")
    standin.remove()


def stored_target(pa, program):
    """The device WirePlumber has stored for `program`'s recordings (a line of its state file,
    written within a second of a change), or None."""
    path = os.path.join(pa.env["HOME"], ".local", "state", "wireplumber", "restore-stream")
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    key = "Input/Audio:application.name:%s:target=" % program
    return next((line[len(key):] for line in lines if line.startswith(key)), None)


def move_recorder(pa, program, device):
    index = next(o["title"].split("#")[-1] for o in pa.list("source-outputs")
                 if o["properties"].get("application.process.id") == str(program.proc.pid))
    pa.pactl("move-source-output", index, device)


def check_give_back_keeps_stored_choice(pa, exe, env, tone_wav, choice):
    """The session manager keeps the device a program's recording was last sent to as that
    program's choice, for its later recordings that ask for none. A call given back its
    clapdeck_mic neither makes clapdeck_mic that choice nor erases one the host made, while
    the board runs and after it quits. `choice`: the device a mixer sent a recording of the
    same program to while no board ran (`othermic`), or None (no choice: the default). Each
    case records under a program name of its own: the server keeps choices across checks."""
    program = "call-" + (choice or "default")
    standins = [StandIn(pa, "callmic", tone_wav), StandIn(pa, "othermic", tone_wav, priority=1000)]
    pa.pactl("set-default-source", "callmic")
    wait_until(lambda: default_source(pa) == "callmic", 3, 0.05)
    probe = ps.Probe(exe, env)
    wait_until(lambda: mic_node_id(pa) is not None, 3, 0.05)
    call = CallProgram(pa, program=program)
    wait_until(lambda: call.source() == MIC, 3, 0.05)
    check(probe.quit() == 0, "the board closes cleanly")
    wait_until(lambda: call.source() == "callmic", 3, 0.05)
    if choice:
        chosen = CallProgram(pa, device=None, program=program)
        wait_until(lambda: chosen.source() == "callmic", 3, 0.05)
        move_recorder(pa, chosen, choice)
        check(wait_until(lambda: stored_target(pa, program) == choice, 5, 0.05),
              "a mixer sends a recording to %s: stored as the program's choice (%s)"
              % (choice, stored_target(pa, program)))
        chosen.stop()
    expected = choice or "callmic"
    probe = ps.Probe(exe, env)
    check(wait_until(lambda: call.source() == MIC, 3, 0.05),
          "a board starts: the call is back on %s (%s)" % (MIC, call.source()))
    later = CallProgram(pa, device=None, program=program)
    check(wait_until(lambda: later.source() is not None, 3, 0.05)
          and not later.moved_from(expected, 1.5) and call.source() == MIC,
          "the board runs: a later recording of the program goes to %s (%s), the call stays "
          "on %s (%s)" % (expected, later.source(), MIC, call.source()))
    for recorder in (later, call):
        recorder.stop()
    check(probe.quit() == 0, "the board closes cleanly")
    after = CallProgram(pa, device=None, program=program)
    check(wait_until(lambda: after.source() is not None, 3, 0.05)
          and not after.moved_from(expected, 1.5),
          "the board gone: a later recording goes to %s (%s; stored %s)"
          % (expected, after.source(), stored_target(pa, program)))
    after.stop()
    for standin in standins:
        standin.remove()


def check_taken_name(pa, exe, env, work):
    """Another program's source named clapdeck_mic before the board starts: the board says so
    and makes its own under another name, listed as 欢乐音匣 内放, which carries the effects;
    the other one is left as it was."""
    other = pa.pactl("load-module", "module-null-sink", "sink_name=" + MIC,
                     "media.class=Audio/Source/Virtual", "channel_map=front-left,front-right",
                     "sink_properties=device.description=another_program").strip()
    log = os.path.join(work, "taken.log")
    probe = ps.Probe(exe, env, log=log)
    renamed = "clapdeck_mic.2"
    made = wait_until(lambda: any(s.get("Name") == renamed for s in pa.list("sources")), 3, 0.05)
    ours = [s for s in pa.list("sources") if s.get("Name") == renamed]
    check(made and ours and ours[0].get("Description") == "欢乐音匣 内放",
          "the name is taken: the board's microphone is %s, listed as 欢乐音匣 内放" % renamed)
    check(probe.said("another program's node is already named clapdeck_mic"),
          "the board's log says the name is taken")
    check([s.get("Description") for s in mic_sources(pa)] == ["another_program"],
          "the other program's %s is left as it was" % MIC)
    rec = ps.CallRecording(pa, device=renamed)
    start = rec.frames()
    probe.send("play " + os.path.join(work, "cosine.mp3"))
    probe.wait_state(0, 5)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 10, timeout=5)
    check(ps.first_frame_above(rec.samples(), 0.05, start) is not None,
          "recording %s gets the board's effect" % renamed)
    rec.stop()
    check(probe.quit() == 0, "the board closes cleanly")
    pa.pactl("unload-module", other)


def check_second_board(pa, exe, env, work):
    """A second board beside a running one makes no second clapdeck_mic and says which
    answers; once the first ends, the second makes its own."""
    first = ps.Probe(exe, env)
    wait_until(lambda: mic_node_id(pa) is not None, 3, 0.05)
    log = os.path.join(work, "second.log")
    second = ps.Probe(exe, env, log=log)
    said = wait_until(lambda: second.said("another board's clapdeck_mic"), 3, 0.05)
    check(said and len(mic_sources(pa)) == 1
          and not any(s.get("Name", "").startswith(MIC + ".") for s in pa.list("sources")),
          "a second board makes no second %s, and says another board's answers (%d listed)"
          % (MIC, len(mic_sources(pa))))
    node = mic_node_id(pa)
    check(first.quit() == 0, "the first board closes cleanly")
    check(wait_until(lambda: mic_node_id(pa) not in (None, node), 3, 0.05),
          "the first board ends: the second makes its own %s" % MIC)
    check(second.quit() == 0, "the second board closes cleanly")


def check_defaults_gone(pa, exe, env, work):
    """WirePlumber ends (its defaults metadata with it) while a board gives way to another; the
    other ends, and the board makes its own clapdeck_mic with no defaults to act on: it keeps
    running, and once WirePlumber is back, a call records the effects from it."""
    first = ps.Probe(exe, env)
    wait_until(lambda: mic_node_id(pa) is not None, 3, 0.05)
    call = CallProgram(pa)
    wait_until(lambda: call.source() == MIC, 3, 0.05)
    log = os.path.join(work, "defaults_gone.log")
    second = ps.Probe(exe, env, log=log)
    check(wait_until(lambda: second.said("another board's clapdeck_mic"), 3, 0.05),
          "the second board gives way to the first")
    pa.stop_session_manager()
    check(wait_until(lambda: second.said("the session manager's defaults are gone"), 3, 0.05),
          "WirePlumber ends: the second board sees its defaults go")
    node = mic_node_id(pa)
    check(first.quit() == 0, "the first board closes cleanly")
    check(wait_until(lambda: second.said("this board makes its own"), 3, 0.05)
          and wait_until(lambda: mic_node_id(pa) not in (None, node), 3, 0.05),
          "with no defaults, the second board makes its own %s" % MIC)
    pa.start_session_manager()
    check(wait_until(lambda: call.source() == MIC, 5, 0.05),
          "WirePlumber back: the call is on the second board's %s (%s)" % (MIC, call.source()))
    check(second.proc.poll() is None, "the second board keeps running")
    call.stop()
    rec = ps.CallRecording(pa)
    # The board links its effects in once it sees the recorder, which a loaded machine may
    # take longer for than the recorder's first quarter second.
    check(wait_until(lambda: len(links_into_mic(pa) or []) == 2, 5, 0.05),
          "a recorder comes: the board links its effects into %s" % MIC)
    start = rec.frames()
    second.send("play " + os.path.join(work, "cosine.mp3"))
    second.wait_state(0, 5)
    rec.rec.wait_frames(rec.frames() + ps.RATE // 10, timeout=5)
    check(ps.first_frame_above(rec.samples(), 0.05, start) is not None,
          "a recorder that comes then gets the board's effect from %s" % MIC)
    rec.stop()
    check(second.quit() == 0, "the second board closes cleanly")


def check_boards_started_together(pa, exe, env, work):
    """Two boards started at the same moment (both may find the name free): one answers as
    clapdeck_mic, the other says so and makes none; a race, so it is run several times."""
    rounds, doubled = 20, []
    for n in range(rounds):
        logs = [os.path.join(work, "together%d-%d.log" % (n, i)) for i in range(2)]
        boards = [None, None]

        def start(i):
            boards[i] = ps.Probe(exe, env, log=logs[i])
        starters = [threading.Thread(target=start, args=(i,)) for i in range(2)]
        for t in starters:
            t.start()
        for t in starters:
            t.join()
        settled = wait_until(
            lambda: any(b.said("another board's clapdeck_mic") for b in boards), 2, 0.05)
        count = len([s for s in pa.list("sources") if s.get("Name", "").startswith(MIC)])
        if not settled or count != 1:
            doubled.append(count)
        for b in boards:
            b.quit()
        wait_until(lambda: mic_node_id(pa) is None, 3, 0.05)
    check(not doubled, "two boards started together, %d times: one %s each time, the other "
          "board says it answers (otherwise: %s)" % (rounds, MIC, doubled))


def check_layouts(pa, work):
    """Microphones of other layouts and rates are carried whole: 5.1 (its FL and FR), and
    stereo at 96 kHz and at 8 kHz (converted to the graph's rate)."""
    for what, rate, positions in (("a 5.1 microphone", ps.RATE, SURROUND),
                                  ("a 96 kHz microphone", 96000, None),
                                  ("an 8 kHz microphone", 8000, None)):
        wav = os.path.join(work, "layout-%d-%d.wav" % (rate, len(positions or "..")))
        make_tone(wav, 30, TONE, rate=rate, channels=len(positions) if positions else 2)
        standin = StandIn(pa, "layoutmic", wav, positions=positions, rate=rate)
        pa.pactl("set-default-source", "layoutmic")
        wait_until(lambda: default_source(pa) == "layoutmic", 3, 0.05)
        rec = ps.CallRecording(pa)
        rec.rec.wait_frames(rec.frames() + ps.RATE // 2, timeout=5)
        m = rec.samples()
        ok, found = tone_present(m, len(m) // 2 - ps.RATE // 4, len(m) // 2)
        check(ok, "%s is carried whole (%s)" % (what, found))
        rec.stop()
        standin.remove()


def check_restart_and_kill(pa, exe, env):
    probe = ps.Probe(exe, env)
    check(wait_until(lambda: mic_node_id(pa) is not None, 3, 0.05), "a board makes %s" % MIC)
    pa.kill()
    pa.start()
    t0 = time.monotonic()
    back = wait_until(lambda: mic_node_id(pa) is not None, 5, 0.02)
    check(back and time.monotonic() - t0 < 1.5, "the daemon restarted: %s is back (%.0f ms after "
          "pipewire-pulse answers)" % (MIC, 1000 * (time.monotonic() - t0)))
    os.kill(probe.proc.pid, signal.SIGKILL)
    probe.proc.wait()
    check(wait_until(lambda: mic_node_id(pa) is None, 3, 0.05),
          "the board killed (SIGKILL): %s is gone with it" % MIC)
    off = dict(env, CLAPDECK_MICROPHONE="off")
    probe = ps.Probe(exe, off)
    appeared = wait_until(lambda: mic_node_id(pa) is not None, 1.0, 0.05)
    check(probe.first == "ready pipewire" and not appeared,
          "CLAPDECK_MICROPHONE=off: the board plays and makes no %s" % MIC)
    check(probe.quit() == 0, "the board closes cleanly")


class Files:
    """The effects, the stand-ins' tones and the engine's own decode of the short effect."""

    def __init__(self, work):
        self.work = work
        self.short = os.path.join(work, "cosine.mp3")
        self.sweep = os.path.join(work, "sweep.mp3")
        self.silence = os.path.join(work, "silence.mp3")
        self.tone_wav = os.path.join(work, "tone.wav")
        self.aux_wav = os.path.join(work, "aux.wav")
        ps.make_mp3(self.short, 0.4, "sine", "1000", "0", "25", "vol", "0.5")
        ps.make_mp3(self.sweep, 2.0, "sine", "300-3000", "0", "25", "vol", "0.5")
        ps.make_mp3(self.silence, 0.3, "sine", "1000", "vol", "0")
        cp.run(["sox", "-q", "-n", "-r", str(ps.RATE), "-c", "4", "-b", "16", self.aux_wav,
                "synth", "60", *[w for hz in AUX_HZ for w in ("sine", str(hz))],
                "vol", str(TONE)])
        cp.run(["sox", "-q", "-n", "-r", str(ps.RATE), "-c", "2", "-b", "16", self.tone_wav,
                "synth", "600", "sine", "440", "vol", str(TONE)])


class Fixture:
    """A private PipeWire at the effects' rate and a forced quantum, the files, and the
    board's environment; `probe` is the board running throughout (the microphone group)."""

    def __init__(self, pa, exe, files, graph_recorder=None):
        self.pa, self.exe, self.files = pa, exe, files
        self.graph_recorder = graph_recorder
        self.env = dict(pa.env, CLAPDECK_OUTPUT="pipewire")
        self.env.pop("CLAPDECK_MICROPHONE", None)
        self.probe = None
        self.ref = None

    def start_board(self):
        self.probe = ps.Probe(self.exe, self.env)
        if not check(self.probe.first == "ready pipewire", "the board plays through PipeWire "
                     "(%s)" % self.probe.first):
            print(self.pa.log())
            raise Abort()
        raw = os.path.join(self.files.work, "ref.raw")
        assert self.probe.send("decode %s %s" % (self.files.short, raw))[2] == "1"
        self.ref = array.array("f")
        with open(raw, "rb") as f:
            self.ref.frombytes(f.read())
        check(wait_until(lambda: mic_node_id(self.pa) is not None, 3, 0.05),
              "the board makes %s" % MIC)

    def end_board(self):
        check(self.probe.quit() == 0, "the board closes cleanly")
        check(wait_until(lambda: mic_node_id(self.pa) is None, 2, 0.05),
              "closed: %s is gone" % MIC)


@contextlib.contextmanager
def server(args):
    with probe_work(args, "microphone_test.py", "clapdeck-mic-") as work:
        files = Files(work)
        with ps.PipeWireSandbox() as pa:
            pa.force_rate(quantum=QUANTUM)
            yield Fixture(pa, args.probe, files, args.graph_recorder)


@contextlib.contextmanager
def one_board(args):
    with server(args) as f:
        f.start_board()
        yield f
        f.end_board()


def groups():
    microphone = Group("microphone", one_board)
    for name, function in (
            ("node", lambda f: check_node(f.pa)),
            ("effects_only", lambda f: check_effects_only(
                f.pa, f.probe, f.files.short, f.ref, f.graph_recorder)),
            ("chosen_microphone_kept",
             lambda f: check_chosen_microphone_kept(f.pa, f.files.tone_wav)),
            ("microphone_carried", lambda f: check_microphone_carried(
                f.pa, f.probe, f.files.sweep, f.files.tone_wav)),
            ("own_node_as_default", lambda f: check_own_node_as_default(f.pa, f.files.tone_wav)),
            ("replugged", lambda f: check_replugged(f.pa, f.files.tone_wav)),
            ("mono", lambda f: check_mono(f.pa, f.files.tone_wav)),
            ("stalled_microphone", lambda f: check_stalled_microphone(
                f.pa, f.probe, f.files.short, f.ref, f.files.tone_wav)),
            ("positions_order", lambda f: check_positions_order(f.pa, f.files.aux_wav)),
            ("layouts", lambda f: check_layouts(f.pa, f.files.work))):
        microphone.add(name, function)
    boards = Group("boards", server)
    for name, function in (
            ("voice_through_rests", lambda f: check_voice_through_rests(
                f.pa, f.exe, f.env, f.files.tone_wav, f.files.silence)),
            ("call_back_after_restart",
             lambda f: check_call_back_after_restart(f.pa, f.exe, f.env, f.files.tone_wav)),
            ("give_back_keeps_stored_choice", lambda f: check_give_back_keeps_stored_choice(
                f.pa, f.exe, f.env, f.files.tone_wav, "othermic")),
            ("give_back_stores_no_choice", lambda f: check_give_back_keeps_stored_choice(
                f.pa, f.exe, f.env, f.files.tone_wav, None)),
            ("taken_name", lambda f: check_taken_name(f.pa, f.exe, f.env, f.files.work)),
            ("second_board", lambda f: check_second_board(f.pa, f.exe, f.env, f.files.work)),
            ("boards_started_together",
             lambda f: check_boards_started_together(f.pa, f.exe, f.env, f.files.work)),
            ("defaults_gone",
             lambda f: check_defaults_gone(f.pa, f.exe, f.env, f.files.work)),
            ("restart_and_kill", lambda f: check_restart_and_kill(f.pa, f.exe, f.env))):
        boards.add(name, function)
    return [microphone, boards]


def main():
    parser = probe_parser(__doc__)
    parser.add_argument("--graph-recorder", metavar="EXE",
                        help="clapdeck_graph_recorder, which also records clapdeck_mic where a "
                             "check judges every frame")
    return run_probe_checks(__doc__, groups, parser)


if __name__ == "__main__":
    sys.exit(main())
