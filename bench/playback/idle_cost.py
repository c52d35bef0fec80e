#!/usr/bin/env python3
"""What an idle board costs the desktop, and what resting costs the next effect.

1. CPU, as a share of one core, of the sound server and of the engine (clapdeck_play_probe)
   over a window that starts 2 s after an effect: first on a private PulseAudio (the reference,
   resting after its default silence), then there again with the stream resting after 1 s
   (CLAPDECK_PULSE_REST_MS), then on a private PipeWire through the native output, which rests
   after its default silence.
   Read from /proc/<pid>/task/*/schedstat, which counts run time in nanoseconds (tick-based
   counts alias with a short audio period).
2. On PulseAudio and on PipeWire, with the stream resting after 1 s: play call to first
   audible sample for an effect played while the stream is awake, while it rests, and while it
   rests but warned (the probe's "expect") some time before, as the board does when the
   pointer reaches a button or a key goes down. On PipeWire the recorder asks for 40 ms, so the
   graph runs at the desktop's long quantum whenever the board's stream is not there to
   shorten it; on PulseAudio for 2 ms (its stamps time nothing finer). The recorder, the sound server and
   this process run at real-time priority for this part.

With --microphone, part 1 is also measured with 内放 off (CLAPDECK_MICROPHONE=off) on both
servers, after the same runs with it on (the default) and nothing recording it.

Prints figures; asserts nothing.
Usage: idle_cost.py <clapdeck_play_probe> [--window 60] [--plays 8] [--microphone]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support"))
sys.path.insert(0, os.path.dirname(__file__))
import pulse_sandbox as ps  # noqa: E402
from latency import onset_after  # noqa: E402


def run_ns(pid):
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def cpu_share(pids, seconds):
    before = [run_ns(p) for p in pids]
    time.sleep(seconds)
    return [100.0 * (run_ns(p) - b) / 1e9 / seconds for p, b in zip(pids, before)]


def probe(sandbox, exe, **env_extra):
    env = dict(sandbox.env)
    env.pop("SDL_AUDIODRIVER", None)
    env.update(env_extra)
    return ps.Probe(exe, env)


def idle_cpu(sandbox, exe, server_pid, tone, window, output, microphone="on", **env):
    p = probe(sandbox, exe, CLAPDECK_OUTPUT=output, CLAPDECK_MICROPHONE=microphone, **env)
    p.send("play " + tone)
    time.sleep(2)
    server, board = cpu_share([server_pid, p.proc.pid], window)
    p.quit()
    return server, board


def first_effects(sandbox, exe, tone, plays, record_ms, output):
    p = probe(sandbox, exe, CLAPDECK_OUTPUT=output, CLAPDECK_PIPEWIRE_REST_MS="1000",
              CLAPDECK_PULSE_REST_MS="1000")
    recorder = ps.MonitorRecorder(sandbox, latency_ms=record_ms)
    # The measuring side at real-time priority, as a desktop runs its sound server, so that
    # a gap in the recording is the board's and not the recorder's.
    for pid in [os.getpid(), recorder.proc.pid] + sandbox.pids():
        for tid in os.listdir("/proc/%d/task" % pid):
            try:
                os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(20))
            except OSError:
                pass  # not allowed here: measured at normal priority
    time.sleep(2)
    cases = (("awake (0.7 s apart, no rest)", 0.1, None), ("resting, no warning", 2.5, None),
             ("resting, warned 80 ms before", 2.5, 0.08),
             ("resting, warned 300 ms before", 2.5, 0.3))
    rows = []
    p.send("play " + tone)  # the first play of a run is cold; not counted
    for name, wait, warning in cases:
        values, gaps = [], 0
        for _ in range(plays):
            time.sleep(wait)
            if warning:
                p.send("expect")
                time.sleep(warning)
            t_ref = int(p.send("play " + tone)[1])
            time.sleep(0.6)
            # The recorder's delay changes when the sink's period does: frames are timed by
            # what came after the play call alone.
            latency, g = onset_after(recorder, t_ref, settled_after_ns=t_ref)
            if latency is not None:
                values.append(latency)
                gaps += g
        rows.append((name, values, gaps))
    recorder.stop()
    p.quit()
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe")
    parser.add_argument("--window", type=float, default=60.0)
    parser.add_argument("--plays", type=int, default=8)
    parser.add_argument("--record-ms", type=int, default=40,
                        help="the recorder's latency; 40 leaves the graph at a long quantum")
    parser.add_argument("--skip-cpu", action="store_true")
    parser.add_argument("--microphone", action="store_true",
                        help="also with 内放 off, to read what it costs while unused")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="clapdeck-idle-")
    tone = os.path.join(work, "tone.mp3")
    ps.make_mp3(tone, 0.3, "sine", "1000", "0", "25", "vol", "0.5")

    with ps.PulseSandbox() as pa:
        # PulseAudio's recorder asks 2 ms: its stamps time nothing finer than what it asks.
        pa_rows = first_effects(pa, args.probe, tone, args.plays, 2, "pulse")
        if not args.skip_cpu:
            pa_server, pa_board = idle_cpu(pa, args.probe, pa.pids()[0], tone, args.window,
                                           "pulse")
            # The server with no board at all, as the floor of the rows below.
            pa_alone = cpu_share([pa.pids()[0]], args.window)[0]
            # Resting after 1 s, as the PipeWire row rests after its own default.
            pa_rest = idle_cpu(pa, args.probe, pa.pids()[0], tone, args.window, "pulse",
                               CLAPDECK_PULSE_REST_MS="1000")
            if args.microphone:
                pa_off = idle_cpu(pa, args.probe, pa.pids()[0], tone, args.window, "pulse",
                                  "off")
    with ps.PipeWireSandbox() as pw:
        if not args.skip_cpu:
            daemon = next(p.pid for p in pw.procs if os.path.basename(p.args[0]) == "pipewire")
            pw_server, pw_board = idle_cpu(pw, args.probe, daemon, tone, args.window, "pipewire")
            if args.microphone:
                pw_off = idle_cpu(pw, args.probe, daemon, tone, args.window, "pipewire", "off")
        pw_rows = first_effects(pw, args.probe, tone, args.plays, args.record_ms, "pipewire")

    if not args.skip_cpu:
        print_cpu(args.window, pa_server, pa_board, pw_server, pw_board)
        print("  PulseAudio, resting after 1 s server %5.2f %%   engine %5.2f %%" % pa_rest)
        print("  PulseAudio, no board at all   server %5.2f %%" % pa_alone)
        if args.microphone:
            print("  PulseAudio, 内放 off           server %5.2f %%   engine %5.2f %%" % pa_off)
            print("  PipeWire, 内放 off             server %5.2f %%   engine %5.2f %%" % pw_off)
    for server, rows, record_ms in (("PulseAudio", pa_rows, 2),
                                    ("PipeWire", pw_rows, args.record_ms)):
        print("First audible sample after the play call, %s, stream resting after 1 s, "
              "recorder asking %d ms:" % (server, record_ms))
        for name, values, gaps in rows:
            if values:
                print("  %-30s n=%2d  median %6.2f ms  worst %6.2f ms  dropouts %d"
                      % (name, len(values), statistics.median(values), max(values), gaps))
    return 0


def print_cpu(window, pa_server, pa_board, pw_server, pw_board):
    print("CPU over %.0f s from 2 s after an effect (%% of one core):" % window)
    print("  PulseAudio (reference)        server %5.2f %%   engine %5.2f %%" % (pa_server, pa_board))
    print("  PipeWire, native, may rest    server %5.2f %%   engine %5.2f %%" % (pw_server, pw_board))
    print("  PipeWire / PulseAudio, server and engine together: %.2f"
          % ((pw_server + pw_board) / max(pa_server + pa_board, 1e-9)))


if __name__ == "__main__":
    sys.exit(main())
