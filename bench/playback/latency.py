#!/usr/bin/env python3
"""Play-call to first audible sample, measured on a private sound server's null sink monitor.

Interleaves, in one run and in a shuffled order: the engine on its libpulse output and the
engine on SDL2 at 512 frames (two clapdeck_play_probe processes, CLAPDECK_OUTPUT=pulse / sdl;
from the play call's own timestamp), and paplay of the same effect as WAV (from process
start). Underruns of the libpulse output are read from the probe.
With --microphone, 内放 instead, on the libpulse output: each click is timed on the sink and on
clapdeck_mic as a call program records it (their difference printed), and a stand-in
microphone (the default source) fed tone bursts is timed from its own recording to
clapdeck_mic's (the pass-through). With --against OTHER_PROBE, another build's probe is timed
the same way in the same run, a round of each in turn (one board at a time: a second one
would make no clapdeck_mic).

Usage: latency.py <clapdeck_play_probe> [plays each] [--pipewire]
       latency.py <clapdeck_play_probe> [clicks each] --microphone [--against OTHER_PROBE]
                  [--rounds 3] [--record-ms 2]
  --pipewire  a private PipeWire + WirePlumber + pipewire-pulse instead of PulseAudio
"""
import atexit
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import child_process as cp  # noqa: E402
import program_folder as pf  # noqa: E402
import pulse_sandbox as ps  # noqa: E402

TONE_FRAMES = 13230  # 0.3 s


def onset_after(recorder, t_ref_ns, settled_after_ns=None):
    """(ms from t_ref_ns to the first loud frame recorded after it, dropouts inside the tone).
    Frames are mapped to times by the lower envelope of the chunks' arrival stamps within half
    a second of t_ref_ns, or, with settled_after_ns, only from that time on (for a graph whose
    cycle changed shortly before: the recorder's own delay changes with it)."""
    samples, stamps = recorder.snapshot()
    # Map the reference time to a frame with the same lower envelope the onset uses.
    recent = [(t, n) for t, n in stamps if abs(t - t_ref_ns) < 500_000_000
              and (settled_after_ns is None or t >= settled_after_ns)] or stamps
    offset = min(t - n * 1_000_000_000 // ps.RATE for t, n in recent)
    start = max(0, (t_ref_ns - offset) * ps.RATE // 1_000_000_000 - ps.RATE // 50)
    onset = ps.first_frame_above(samples, 0.01, int(start))
    if onset is None:
        return None, 0
    latency = (ps.frame_time_ns(stamps, onset) - t_ref_ns) / 1e6
    end = min(onset + TONE_FRAMES - 200, len(samples) // 2)
    return latency, ps.dropouts(samples, onset, end)


def summary(name, values, drops):
    values = sorted(values)
    p95 = values[min(len(values) - 1, int(round(0.95 * (len(values) - 1))))]
    print("%-22s n=%3d  median %6.2f ms  p95 %6.2f ms  worst %6.2f ms  dropouts %d"
          % (name, len(values), statistics.median(values), p95, values[-1], drops))
    return statistics.median(values)


ENGINES = {"engine (libpulse)": "pulse", "engine (SDL, 512)": "sdl"}


def start_probe(exe, env, output):
    env = dict(env)
    env.pop("SDL_AUDIODRIVER", None)
    env["CLAPDECK_OUTPUT"] = output
    probe = ps.Probe(exe, env)
    assert probe.first == "ready " + output, "probe on %s: %s" % (output, probe.first)
    return probe


MIC_GAP = "clapdeck_mic - sink"
MIC_PASS = "microphone pass-through"


def microphone_round(pa, exe, mp3, clicks, mic, monitor, results, drops):
    """One board: `clicks` plays timed on the sink and on clapdeck_mic, then the bursts."""
    env = dict(pa.env, CLAPDECK_OUTPUT="pulse")
    env.pop("CLAPDECK_MICROPHONE", None)
    probe = ps.Probe(exe, env)
    assert probe.first == "ready pulse", "probe: %s" % probe.first
    mic.record()
    # A null sink that sat idle sleeps out its period (up to 2 s) before it plays the board's
    # stream, and the stand-in's before it delivers: both are given that long.
    mic.recorder.wait_frames(ps.RATE // 2, timeout=5)
    time.sleep(2.5)
    for _ in range(clicks):
        t_ref = int(probe.send("play " + mp3)[1])
        time.sleep(0.45)
        probe.send("stop")
        time.sleep(0.1)
        on_sink, _ = onset_after(monitor, t_ref)
        on_mic, gaps = onset_after(mic.recorder, t_ref)
        if on_sink is not None and on_mic is not None:
            results[MIC_GAP].append(on_mic - on_sink)
            drops[MIC_GAP] += gaps
    results[MIC_PASS] += mic.pass_through()
    mic.recorder.stop()
    cp.stop(mic.feeder)
    probe.quit()


def microphone(probe_exe, clicks, pipewire, work, mp3):
    """内放's two delays for this build and, with --against, another build's, in turns."""
    # The stand-in microphone and its bursts are the click benchmark's.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "app"))
    from click_latency import Microphone  # noqa: E402
    builds = {"this build": probe_exe}
    if "--against" in sys.argv:
        builds["against"] = sys.argv[sys.argv.index("--against") + 1]
    rounds = int(sys.argv[sys.argv.index("--rounds") + 1]) if "--rounds" in sys.argv else 3
    record_ms = (int(sys.argv[sys.argv.index("--record-ms") + 1]) if "--record-ms" in sys.argv
                 else 2)
    figures = {who: ({MIC_GAP: [], MIC_PASS: []}, {MIC_GAP: 0, MIC_PASS: 0}) for who in builds}
    sandbox = ps.PipeWireSandbox() if pipewire else ps.PulseSandbox()
    with sandbox as pa:
        # The stand-in first: made the default source, it would take the monitor's recorder.
        mic = Microphone(pa, work, record_ms)
        monitor = ps.MonitorRecorder(pa)
        time.sleep(3)  # the null sink renders ahead until a client sets its period
        for _ in range(rounds):
            for who, exe in builds.items():
                microphone_round(pa, exe, mp3, clicks, mic, monitor, *figures[who])
        mic.recorder = None
        mic.stop()
        monitor.stop()
    print("内放 on the libpulse output, private %s (clapdeck_mic and the stand-in recorded at "
          "%d ms)" % ("PipeWire + pipewire-pulse" if pipewire else "PulseAudio", record_ms))
    for who, exe in builds.items():
        print("%s: %s" % (who, exe))
        results, drops = figures[who]
        for name in (MIC_GAP, MIC_PASS):
            if results[name]:
                summary("  " + name, results[name], drops[name])


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    for option in ("--against", "--rounds", "--record-ms"):
        if option in sys.argv:
            args.remove(sys.argv[sys.argv.index(option) + 1])
    pipewire = "--pipewire" in sys.argv
    probe_exe = args[0]
    plays = int(args[1]) if len(args) > 1 else 100
    work = tempfile.mkdtemp(prefix="clapdeck-latency-")
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    wav = os.path.join(work, "tone.wav")
    mp3 = os.path.join(work, "tone.mp3")
    cp.run(["sox", "-q", "-n", "-r", str(ps.RATE), "-c", "2", "-b", "16", wav, "synth",
            *(str(a) for a in pf.CLICK_TONE)])
    cp.run(["lame", "--quiet", "-b", "128", wav, mp3])
    if "--microphone" in sys.argv:
        microphone(probe_exe, int(args[1]) if len(args) > 1 else 20, pipewire, work, mp3)
        return

    sandbox = ps.PipeWireSandbox() if pipewire else ps.PulseSandbox()
    with sandbox as pa:
        recorder = ps.MonitorRecorder(pa)
        time.sleep(3)  # the null sink renders ahead until a client sets its period
        probes = {who: start_probe(probe_exe, pa.env, out) for who, out in ENGINES.items()}
        time.sleep(1)
        names = list(ENGINES) + ["paplay WAV (exec)"]
        results = {k: [] for k in names}
        drops = {k: 0 for k in names}
        misses = {k: 0 for k in names}
        order = names * plays
        random.shuffle(order)
        for who in order:
            if who in probes:
                t_ref = int(probes[who].send("play " + mp3)[1])
                time.sleep(0.45)
                probes[who].send("stop")
            else:
                t_ref = time.monotonic_ns()
                cp.run(["paplay", wav], env=pa.env, check=False)
                time.sleep(0.15)
            latency, gaps = onset_after(recorder, t_ref)
            if latency is None:
                misses[who] += 1
            else:
                results[who].append(latency)
                drops[who] += gaps
        sink_latency = [l.strip() for l in pa.pactl("list", "sinks").splitlines() if "Latency" in l]
        underruns = int(probes["engine (libpulse)"].send("underruns")[2])
        for probe in probes.values():
            probe.quit()
        recorder.stop()

    print("play call -> first audible sample, private %s null sink (%s)"
          % ("PipeWire + pipewire-pulse" if pipewire else "PulseAudio",
             sink_latency[0] if sink_latency else "?"))
    medians = {who: summary(who, results[who], drops[who]) for who in names if results[who]}
    for who in names:
        if misses[who]:
            print("%s: %d plays not found on the monitor" % (who, misses[who]))
    print("libpulse output underruns over the run: %d" % underruns)
    for who in ENGINES:
        if who in medians and "paplay WAV (exec)" in medians:
            print("ratio %s / paplay (median): %.2f"
                  % (who, medians[who] / medians["paplay WAV (exec)"]))

if __name__ == "__main__":
    main()
