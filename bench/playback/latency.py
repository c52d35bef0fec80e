#!/usr/bin/env python3
"""Play-call to first audible sample, measured on a private PulseAudio null sink's monitor.

Interleaves the engine (through clapdeck_play_probe, the play call's own timestamp) with
paplay of the same effect as WAV (from process start), in one run, in a shuffled order.
Usage: latency.py <clapdeck_play_probe> [plays]
"""
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
import pulse_sandbox as ps  # noqa: E402

TONE_FRAMES = 13230  # 0.3 s


def onset_after(recorder, t_ref_ns):
    samples, stamps = recorder.snapshot()
    # Map the reference time to a frame with the same lower envelope the onset uses.
    recent = [(t, n) for t, n in stamps if abs(t - t_ref_ns) < 500_000_000] or stamps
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


def main():
    probe_exe = sys.argv[1]
    plays = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    work = tempfile.mkdtemp(prefix="clapdeck-latency-")
    wav = os.path.join(work, "tone.wav")
    mp3 = os.path.join(work, "tone.mp3")
    subprocess.run(["sox", "-q", "-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "0.3",
                    "sine", "1000", "vol", "0.5", "fade", "t", "0", "0.3", "0.01"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", wav, mp3], check=True)

    with ps.PulseSandbox() as pa:
        recorder = ps.MonitorRecorder(pa)
        time.sleep(3)  # the null sink renders ahead until a client sets its period
        env = dict(pa.env)
        env.pop("SDL_AUDIODRIVER", None)
        probe = subprocess.Popen([probe_exe], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, bufsize=1)
        assert probe.stdout.readline().strip() == "ready"
        time.sleep(1)
        results = {"engine (SDL, 512)": [], "paplay WAV": []}
        drops = {k: 0 for k in results}
        order = ["engine (SDL, 512)", "paplay WAV"] * plays
        random.shuffle(order)
        for who in order:
            if who.startswith("engine"):
                probe.stdin.write("play " + mp3 + "\n")
                probe.stdin.flush()
                t_ref = int(probe.stdout.readline().split()[1])
                time.sleep(0.45)
            else:
                t_ref = time.monotonic_ns()
                subprocess.run(["paplay", wav], env=pa.env)
                time.sleep(0.15)
            latency, gaps = onset_after(recorder, t_ref)
            if latency is not None:
                results[who].append(latency)
                drops[who] += gaps
        sink_latency = [l.strip() for l in pa.pactl("list", "sinks").splitlines() if "Latency" in l]
        probe.stdin.write("quit\n")
        probe.stdin.flush()
        probe.wait()
        recorder.stop()

    print("play call -> first audible sample, private PulseAudio null sink (%s)"
          % (sink_latency[0] if sink_latency else "?"))
    engine = summary("engine (SDL, 512)", results["engine (SDL, 512)"], drops["engine (SDL, 512)"])
    paplay = summary("paplay WAV (exec)", results["paplay WAV"], drops["paplay WAV"])
    print("ratio engine / paplay (median): %.2f" % (engine / paplay))


if __name__ == "__main__":
    main()
