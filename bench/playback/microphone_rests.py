#!/usr/bin/env python3
"""The host's voice through 内放 while the board's stream rests and wakes, on a private
PipeWire with WirePlumber and pipewire-pulse.

A stand-in microphone (the default source) plays a steady 440 Hz tone. It is recorded twice in
the same run, as a call program records: through the board's clapdeck_mic, and directly (the
reference). The board rests after --rest-ms of silence; every --cycle-ms an effect of silence
wakes it, so that the recording spans rests and wakes without an effect on top of the voice.
Printed for both recordings side by side: 10 ms blocks whose level is off by more than 20 %
(drop-outs) and phase jumps, how often the board's stream rested and woke meanwhile, and
what the board's voice counted: the cycles it captured, those the microphone gave it nothing
in, the holes in what it gave (cycles it missed) and those the full queue had no room for;
the cycles it played, those its queue ran dry in, the steps its player took and the frames
it steered.

--stall then stops the stand-in microphone's own client for 2 s while an effect plays and says
how much of that time reached a call recording clapdeck_mic, beside the sink's monitor.

--delay then says how long the microphone takes to reach clapdeck_mic: a stand-in microphone of
short bursts is recorded by one recorder of two channels, the microphone itself on the left and
clapdeck_mic on the right, so the two paths are timed on one clock; with --delay-beside PROBE,
another build's board is timed the same way in the same run.

--busy-seconds N then does the same for N seconds with one busy process per core, this
process, both recorders, the stand-in and the sound server at real-time priority and the board
at normal priority.

--live-microphone (PipeWire) makes the stand-in microphone a sine node inside the daemon,
filled in the graph's own cycle as a sound card's microphone is; the default stand-in is a
client's stream, which a loaded machine starves and which then delivers in clumps.

Prints figures; asserts nothing.
Usage: microphone_rests.py <clapdeck_play_probe> [--server pipewire|pulse] [--live-microphone]
       [--cycles 6] [--rest-ms 1000]
       [--cycle-ms 2500] [--busy-seconds 0] [--stall] [--delay [--delay-beside PROBE]]
"""
import argparse
import atexit
import os
import shutil
import signal
import sys
import statistics
import struct
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import child_process as cp  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from stand_in_microphone import LiveStandIn, PulseStandIn, StandIn, make_tone  # noqa: E402
from voice_continuity import Continuity, describe  # noqa: E402

TONE = 0.25


def count_in(path, text):
    with open(path, errors="replace") as f:
        return f.read().count(text)


def realtime(pids):
    """Every thread of `pids` at SCHED_FIFO 20, as a desktop runs its sound server."""
    for pid in pids:
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(20))
            except OSError:
                pass  # the thread ended meanwhile


def busy_cores():
    return [cp.spawn([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count())]


def record_cycles(pa, probe, silence, seconds, cycle_ms):
    """Both recordings over `seconds`, an effect of silence every cycle_ms."""
    through = ps.CallRecording(pa)
    direct = ps.CallRecording(pa, device="standin")
    realtime([through.rec.proc.pid, direct.rec.proc.pid])
    a, b = through.frames(), direct.frames()
    began = time.monotonic()
    end = began + seconds
    while time.monotonic() < end:
        probe.send("play " + silence)
        time.sleep(min(cycle_ms / 1000, max(0.0, end - time.monotonic())))
    m, d = through.samples(), direct.samples()
    wall = time.monotonic() - began
    through.stop()
    direct.stop()
    return (m, a, len(m) // 2, wall), (d, b, len(d) // 2, wall)


def report(title, through, direct, rests, wakes):
    judge = Continuity(TONE, ps.RATE)
    print(title)
    print("  board's stream: %d rests, %d wakes" % (rests, wakes))
    for name, (samples, start, end, wall) in (("clapdeck_mic", through), ("direct", direct)):
        # Frames the recorder never got (a cycle the graph could not finish for it) show as
        # fewer seconds recorded than went by.
        print("  %-13s %s; %.2f s recorded in %.2f s" % (
            name, describe(judge.judge(samples, start, end), ps.RATE), (end - start) / ps.RATE,
            wall))


def run(pa, exe, work, args, seconds, title, busy=False):
    log = os.path.join(work, "probe.log")
    rest = "CLAPDECK_PULSE_REST_MS" if args.server == "pulse" else "CLAPDECK_PIPEWIRE_REST_MS"
    env = dict(pa.env, CLAPDECK_OUTPUT=args.server)
    env[rest] = str(args.rest_ms)
    env.pop("CLAPDECK_MICROPHONE", None)
    probe = ps.Probe(exe, env, log=log)
    if not cp.wait_until(lambda: any(s.get("Name") == "clapdeck_mic"
                                      for s in pa.list("sources")), 5, 0.05):
        probe.quit()
        print(title + "\n  the board made no clapdeck_mic")
        return
    hogs = busy_cores() if busy else []
    if busy:
        realtime([os.getpid()] + pa.pids() + pa.standin.pids())
    try:
        through, direct = record_cycles(pa, probe, pa.silence, seconds, args.cycle_ms)
    finally:
        for hog in hogs:
            cp.kill(hog)
        probe.quit()
    report(title, through, direct, count_in(log, "stream rests"), count_in(log, "stream awake"))
    with open(log, errors="replace") as f:
        for line in f:
            if "the voice ends" in line:
                print("  board's voice: " + line.split("the voice ends: ")[1].strip())


def stalled_microphone(pa, exe, work, effect):
    """The stand-in's own client stopped for 2 s (SIGSTOP) while an effect plays and a call
    records: how much of those 2 s reached the call, beside the sink's monitor."""
    env = dict(pa.env, CLAPDECK_OUTPUT="pipewire")
    env.pop("CLAPDECK_MICROPHONE", None)
    probe = ps.Probe(exe, env, log=os.path.join(work, "stall.log"))
    call = ps.CallRecording(pa)
    monitor = ps.MonitorRecorder(pa, latency_ms=10)
    monitor.wait_frames(ps.RATE // 4, timeout=5)
    probe.send("play " + effect)
    probe.wait_state(1, 2)
    a, b = call.frames(), monitor.frames()
    for pid in pa.standin.pids():
        os.kill(pid, signal.SIGSTOP)
    began = time.monotonic()
    time.sleep(2)
    got_call, got_monitor = call.frames() - a, monitor.frames() - b
    stalled = time.monotonic() - began
    for pid in pa.standin.pids():
        os.kill(pid, signal.SIGCONT)
    call.stop()
    monitor.stop()
    probe.quit()
    print("the microphone's client stopped for %.2f s while an effect played:" % stalled)
    print("  clapdeck_mic  %.2f s recorded" % (got_call / ps.RATE))
    print("  sink monitor  %.2f s recorded" % (got_monitor / ps.RATE))


BURST_EVERY = 0.5  # seconds between the bursts of the delay's stand-in microphone
BURST_FRAMES = 64


def bursts_wav(path, seconds):
    """Silence with a burst of BURST_FRAMES frames at half scale every BURST_EVERY seconds."""
    period = int(ps.RATE * BURST_EVERY)
    one = struct.pack("<hh", 16384, 16384) * BURST_FRAMES + b"\0\0\0\0" * (period - BURST_FRAMES)
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(ps.RATE)
        w.writeframes(one * int(seconds / BURST_EVERY))


def onsets(samples, channel, threshold=0.1):
    """Frames where a burst begins on `channel` of interleaved stereo `samples`."""
    found, last = [], None
    for f in range(len(samples) // 2):
        if abs(samples[2 * f + channel]) > threshold:
            if last is None or f - last > ps.RATE * BURST_EVERY / 2:
                found.append(f)
            last = f
    return found


def read_wav(path):
    with wave.open(path, "rb") as w:
        raw = w.readframes(w.getnframes())
    return [v / 32768 for v in struct.unpack("<%dh" % (len(raw) // 2), raw)]


def last_cycle(log):
    """The graph's cycle the board last logged, in frames (None before any)."""
    with open(log, errors="replace") as f:
        lines = [line for line in f if "frames a cycle" in line]
    return lines[-1].split("takes ")[1].split(" frames")[0] if lines else None


def pass_through_delay(pa, exe, work, title, seconds=6):
    """The microphone on the left, clapdeck_mic on the right of one recording: how much later
    each burst comes on the right."""
    pa.pactl("set-default-source", "burstmic")
    cp.wait_until(lambda: cp.run(["pactl", "get-default-source"], env=pa.env,
                                 check=False).strip() == "burstmic", 5, 0.1)
    log = os.path.join(work, "delay.log")
    env = dict(pa.env, CLAPDECK_OUTPUT="pipewire")
    env.pop("CLAPDECK_MICROPHONE", None)
    probe = ps.Probe(exe, env, log=log)
    cp.wait_until(lambda: any(s.get("Name") == "clapdeck_mic" for s in pa.list("sources")), 5,
                  0.05)
    out = os.path.join(work, "delay.wav")
    rec = cp.spawn(["pw-record", "--latency", "20ms", "--rate", str(ps.RATE), "--channels", "2",
                    "--format", "s16", "-P", "{ node.autoconnect = false, node.name = delayrec }",
                    out], env=pa.env)
    for into, out_port in (("FL", "burstmic:capture_FL"), ("FR", "clapdeck_mic:capture_FL")):
        cp.wait_until(lambda: cp.succeeds(["pw-link", out_port, "delayrec:input_" + into],
                                          env=pa.env), 5, 0.1)
    realtime([rec.pid])
    time.sleep(seconds)
    rec.send_signal(signal.SIGINT)
    rec.wait(5)
    cycle = last_cycle(log)
    probe.quit()
    m = read_wav(out)
    left, right = onsets(m, 0), onsets(m, 1)
    lags = []
    for f in left:
        later = [g - f for g in right if 0 <= g - f < ps.RATE * BURST_EVERY / 2]
        if later:
            lags.append(later[0])
    print(title)
    if not lags:
        print("  no burst reached clapdeck_mic (%d on the microphone)" % len(left))
        return
    print("  %d of %d bursts; clapdeck_mic after the microphone: median %.1f ms (%d frames), "
          "%d..%d frames; the graph's cycle %s frames"
          % (len(lags), len(left), 1000 * statistics.median(lags) / ps.RATE,
             statistics.median(lags), min(lags), max(lags), cycle or "?"))


def delays(pa, args, work):
    wav = os.path.join(work, "bursts.wav")
    bursts_wav(wav, 60)
    burst = StandIn(pa, "burstmic", wav)
    probes = [(args.probe, "microphone to clapdeck_mic, this build:")]
    if args.delay_beside:
        probes.append((args.delay_beside, "microphone to clapdeck_mic, %s:" % args.delay_beside))
    for exe, title in probes:
        pass_through_delay(pa, exe, work, title)
    burst.remove()
    pa.pactl("set-default-source", "standin")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--server", choices=("pipewire", "pulse"), default="pipewire",
                        help="pulse: a private PulseAudio and the libpulse output")
    parser.add_argument("--live-microphone", action="store_true",
                        help="PipeWire: the stand-in microphone a sine node inside the daemon, "
                        "filled in the graph's cycle as a sound card's is, not a client's stream")
    parser.add_argument("--cycles", type=int, default=6)
    parser.add_argument("--rest-ms", type=int, default=1000)
    parser.add_argument("--cycle-ms", type=int, default=2500)
    parser.add_argument("--busy-seconds", type=int, default=0)
    parser.add_argument("--stall", action="store_true",
                        help="then the microphone's client stopped for 2 s during an effect")
    parser.add_argument("--delay", action="store_true",
                        help="then the microphone's delay to clapdeck_mic")
    parser.add_argument("--delay-beside", metavar="PROBE",
                        help="with --delay: another build's probe, timed in the same run")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="clapdeck-mic-rests-")
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    seconds = args.cycles * args.cycle_ms / 1000
    tone = os.path.join(work, "tone.wav")
    make_tone(tone, seconds + args.busy_seconds + 30, TONE)
    silence = os.path.join(work, "silence.mp3")
    ps.make_mp3(silence, 0.3, "sine", "1000", "vol", "0")
    pulse = args.server == "pulse"
    if pulse and (args.stall or args.delay or args.live_microphone):
        parser.error("--stall, --delay and --live-microphone are PipeWire's")
    if args.live_microphone and args.stall:
        parser.error("--stall stops the stand-in's client, which a live microphone has not")
    with ps.PulseSandbox() if pulse else ps.PipeWireSandbox() as pa:
        if pulse:
            pa.standin = PulseStandIn(pa, "standin", tone)
            pa.pactl("set-default-source", "standin")
        else:
            pa.force_rate()
            pa.standin = (LiveStandIn(pa, "standin", TONE) if args.live_microphone
                          else StandIn(pa, "standin", tone))
        pa.silence = silence
        if not cp.wait_until(lambda: cp.run(["pactl", "get-default-source"], env=pa.env,
                                            check=False).strip() == "standin", 5, 0.1):
            print("the stand-in microphone did not become the default source")
            return 1
        run(pa, args.probe, work, args, seconds,
            "%d rest/wake cycles (rest after %d ms, an effect every %d ms):"
            % (args.cycles, args.rest_ms, args.cycle_ms))
        if args.busy_seconds:
            run(pa, args.probe, work, args, args.busy_seconds,
                "%d s with %d busy processes (measuring side real-time, board normal):"
                % (args.busy_seconds, os.cpu_count()), busy=True)
        if args.stall:
            effect = os.path.join(work, "effect.mp3")
            ps.make_mp3(effect, 4, "sine", "1000", "vol", "0.5")
            stalled_microphone(pa, args.probe, work, effect)
        if args.delay:
            delays(pa, args, work)
        pa.standin.remove()
    return 0


if __name__ == "__main__":
    sys.exit(main())
