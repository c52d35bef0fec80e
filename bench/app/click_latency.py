#!/usr/bin/env python3
"""Click on an effect button -> first audible sample, for the real program.

The built program runs from a temporary program folder whose effect 1 is a short loud tone
(0.3 s, 1 kHz, -6 dBFS, LAME-encoded) and whose Config.ini holds the volume at 100, under a
private Xvfb, playing into a private PulseAudio null sink whose monitor is recorded with
CLOCK_MONOTONIC stamps. Each click is a button press and release sent through XTest from this
process (no helper process to start); the reference time is taken just before the press (with
--hold-ms, the button is held that long, as a hand holds it, and the reference is the release,
where the click is made). In the
same run, in a shuffled order, clapdeck_play_probe plays the same file through the engine on the
same sink, timed from its play call, so the click figure can be read against the engine's own.

With --pipewire, a bare native stream (bench_app_bare_pipewire_stream: one pw_stream at the
board's quantum that writes a tone into the next buffer once triggered, no decoder, no mixer,
no window) is timed the same way from its trigger: the floor a click can reach on that graph.

Prints median, p95, worst and dropouts inside the tone for each, the differences and the
ratios of the medians. Asserts nothing.

With --microphone, the board's virtual microphone clapdeck_mic is recorded too, as
a call program records it: each click is timed on the sink and on clapdeck_mic, and their
difference printed. Then a stand-in microphone (the default source) is fed tone bursts, and
each burst is timed from the stand-in's own recording to clapdeck_mic's (the pass-through).
The probe makes no virtual microphone of its own then.

With --after-rest MS, the board rests after MS of silence (instead of its 30 s), and then the
first press after a rest is timed as a host makes it, beside the same press while the board is
awake, in a shuffled order: Space on the focused effect button (held 80 ms, timed from its
release, where it clicks), Enter (timed from its press, where it clicks), and the pointer
arriving on the button 150 ms before a click held 80 ms (timed from the release). Run it with
--record-ms 40 so that the recorder does not keep the graph's quantum short while the board
rests (the clicks before them may find it resting too).

Usage: click_latency.py --build build [--clicks 40] [--pipewire] [--hold-ms 80] [--microphone]
                        [--after-rest 2000 --record-ms 40]
  --pipewire  a private PipeWire + WirePlumber + pipewire-pulse instead of PulseAudio
"""
import argparse
import os
import random
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from board_bench import ClickBench, add_options, make_program_folder, print_found  # noqa: E402
import child_process as cp  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from x11 import XK_RETURN, XK_SPACE  # noqa: E402
from latency import onset_after, summary  # noqa: E402  (same onset and dropout reading)

CLICK = "click (XTest)"
ENGINE = "engine play call"
ENGINE_CREATE = "engine create+play"  # the same plays, from before the stream's creation
BARE = "bare pw_stream"


MIC_CLICK = "click -> clapdeck_mic"
MIC_GAP = "clapdeck_mic - sink"
MIC_PASS = "microphone pass-through"
BURSTS = 12


class Microphone:
    """The board's clapdeck_mic recorded as a call program records it, and a stand-in
    microphone (a virtual source, the default one) that stays silent until pass_through()
    feeds it tone bursts. On PipeWire the stand-in is a null-audio-sink adapter fed by a
    stream linked to it by hand; on PulseAudio a remap source over a null sink's monitor."""

    def __init__(self, sandbox, work, latency_ms):
        self.sandbox, self.latency_ms = sandbox, latency_ms
        self.bursts = os.path.join(work, "bursts.wav")
        # 0.7 s of silence, then 0.3 s of 500 Hz, BURSTS times.
        cp.run(["sox", "-q", "-n", "-r", str(ps.RATE), "-c", "2", "-b", "16",
                self.bursts + ".one.wav", "synth", "0.3", "sine", "500", "vol", "0.5",
                "pad", "0.7", "0"])
        cp.run(["sox", "-q", self.bursts + ".one.wav", self.bursts, "repeat",
                str(BURSTS - 1)])
        self.pipewire = isinstance(sandbox, ps.PipeWireSandbox)
        if self.pipewire:
            self.modules = [sandbox.pactl(
                "load-module", "module-null-sink", "sink_name=standin",
                "media.class=Audio/Source/Virtual", "channel_map=front-left,front-right",
                "rate=%d" % ps.RATE, "sink_properties=priority.session=2000").strip()]
        else:
            self.modules = [sandbox.pactl("load-module", "module-null-sink",
                                          "sink_name=standin_out", "rate=%d" % ps.RATE,
                                          "format=float32le", "channels=2").strip()]
            self.modules.append(sandbox.pactl("load-module", "module-remap-source",
                                              "source_name=standin",
                                              "master=standin_out.monitor").strip())
        sandbox.pactl("set-default-source", "standin")
        self.recorder = self.feeder = None

    def record(self):
        """Records clapdeck_mic, once the board has made it."""
        sandbox = self.sandbox
        if not cp.wait_until(lambda: "clapdeck_mic" in sandbox.pactl("list", "short",
                                                                     "sources"), 10, 0.1):
            raise RuntimeError("the board made no clapdeck_mic")
        self.recorder = ps.MonitorRecorder(sandbox, latency_ms=self.latency_ms,
                                           device="clapdeck_mic")
        time.sleep(1)

    def pass_through(self):
        """ms from each burst's onset on the stand-in to its onset on clapdeck_mic."""
        own = ps.MonitorRecorder(self.sandbox, latency_ms=self.latency_ms, device="standin")
        time.sleep(0.5)
        if self.pipewire:
            self.feeder = cp.spawn(["pw-cat", "-p", "--latency", "10ms", "-P",
                                    "{ node.autoconnect = false, node.name = standin_feed }",
                                    self.bursts], env=self.sandbox.env)
            for side in ("FL", "FR"):
                cp.wait_until(lambda: cp.succeeds(["pw-link", "standin_feed:output_" + side,
                                                   "standin:input_" + side],
                                                  env=self.sandbox.env), 5, 0.05)
        else:
            self.feeder = cp.spawn(["paplay", "-d", "standin_out", "--latency-msec=10",
                                    self.bursts], env=self.sandbox.env)
        self.feeder.wait(timeout=BURSTS + 10)
        time.sleep(0.5)
        src, src_stamps = own.snapshot()
        dst, dst_stamps = self.recorder.snapshot()
        own.stop()
        figures, frame = [], 0
        while True:
            onset = ps.first_frame_above(src, 0.01, frame)
            if onset is None:
                break
            at = ps.frame_time_ns(src_stamps, onset)
            frame = onset + ps.RATE // 2
            # The same burst on clapdeck_mic: its first loud frame from 20 ms before.
            later = [n for t, n in dst_stamps if t >= at - 20_000_000]
            if not later:
                break
            start = max(0, later[0] - ps.RATE // 10)
            got = ps.first_frame_above(dst, 0.01, start)
            if got is not None:
                figures.append((ps.frame_time_ns(dst_stamps, got) - at) / 1e6)
        return figures

    def stop(self):
        cp.stop(self.feeder)
        if self.recorder:
            self.recorder.stop()
        for module in reversed(self.modules):
            self.sandbox.pactl("unload-module", module)


REST_TRIALS = 6  # of each kind


def after_rest(bench, window, rest_ms):
    """{trial name: [ms]} for the first press after a rest and the same press awake."""
    xtest = bench.xtest
    kinds = [(how, rested) for how in ("Space", "Enter", "pointer") for rested in (True, False)]
    order = kinds * REST_TRIALS
    random.shuffle(order)
    results = {}
    for how, rested in order:
        name = "%s %s" % (how, "after a rest" if rested else "awake")
        if rested:
            bench.rest(window, rest_ms)
        else:
            xtest.move(*window.button)  # the pointer's arrival wakes it
            time.sleep(0.3)
            if how == "pointer":
                xtest.move(*window.away)
                time.sleep(0.05)
        if how == "Space":
            t_ref = xtest.key(XK_SPACE, hold_ms=80)
        elif how == "Enter":
            t_ref = xtest.key(XK_RETURN)
        else:
            bench.arrive(window)
            t_ref = xtest.press(hold_ms=80)
        results.setdefault(name, []).append(bench.timed_after_rest(t_ref))
    return results


def main():
    parser = argparse.ArgumentParser()
    add_options(parser)
    parser.add_argument("--clicks", type=int, default=40, help="clicks, and as many probe plays")
    parser.add_argument("--load", action="store_true",
                        help="one busy process per core at normal priority; the sound server, "
                        "the X server and the measuring side at real-time priority, the board "
                        "at normal priority, as on a desktop that streams")
    parser.add_argument("--hold-ms", type=int, default=0,
                        help="hold the button this long and time the click from its release")
    parser.add_argument("--microphone", action="store_true",
                        help="also time each click on the virtual microphone, and the real "
                        "microphone's pass-through")
    args = parser.parse_args()
    program = os.path.join(args.build, "Clapdeck", "Clapdeck")
    probe_exe = ps.probe_executable(args.build)
    bare_exe = os.path.join(args.build, "bench", "app", "bench_app_bare_pipewire_stream")
    for path in (program, probe_exe) + ((bare_exe,) if args.pipewire else ()):
        if not os.path.exists(path):
            print("not built: " + path)
            return 1

    bench = ClickBench(args.pipewire, args.record_ms, "clapdeck-click-")
    work, sandbox = bench.work, bench.sandbox
    home = os.path.join(work, "home")
    os.makedirs(home)
    executable, tone = make_program_folder(program, work)
    probe = mic = bare = None
    busy = []
    try:
        bench.start_server()
        if args.microphone:
            # The host's microphone is the default source before anything records: a
            # PulseAudio recorder that names the default source follows it when it changes.
            mic = Microphone(sandbox, work, args.record_ms)
        bench.start_recording()
        xtest, recorder = bench.xtest, bench.recorder
        board_env = bench.board_env(home, rest_ms=args.after_rest)
        if args.after_rest:
            board_env["QT_LOGGING_RULES"] = "clapdeck.playback.info=true"  # its rests, logged
        _, window = bench.start_board(executable, board_env, os.path.join(work, "program.log"))
        probe_env = dict(sandbox.env)
        probe_env.pop("SDL_AUDIODRIVER", None)
        probe_env.pop("CLAPDECK_OUTPUT", None)  # the output the program itself picks
        if args.microphone:
            probe_env["CLAPDECK_MICROPHONE"] = "off"  # one clapdeck_mic: the board's
            mic.record()
        if "XDG_RUNTIME_DIR" in probe_env:
            probe_env["PIPEWIRE_RUNTIME_DIR"] = probe_env["XDG_RUNTIME_DIR"]
        probe = ps.Probe(probe_exe, probe_env)
        output = probe.first.split()
        if args.pipewire:
            bare = ps.Probe(bare_exe, probe_env)
            if bare.first != "ready pipewire-bare":
                raise RuntimeError("bare stream: " + bare.first)
        if args.load:
            # Started first: a child of a real-time process would inherit its priority.
            busy = [cp.spawn([sys.executable, "-c", "while True: pass"])
                    for _ in range(os.cpu_count() or 1)]
            measuring = [os.getpid(), bench.xvfb.proc.pid, recorder.proc.pid] + sandbox.pids()
            for pid in measuring:  # every thread of each
                for tid in os.listdir("/proc/%d/task" % pid):
                    os.sched_setscheduler(int(tid), os.SCHED_FIFO, os.sched_param(20))
            time.sleep(1)
        if output[:1] != ["ready"]:
            raise RuntimeError("probe: " + " ".join(output))
        xtest.move(*window.button)
        time.sleep(1)

        # The first click and the first play, apart: they include one-off costs.
        first = {}
        t_ref = xtest.press(args.hold_ms)
        time.sleep(1.0)
        first[CLICK] = onset_after(recorder, t_ref)[0]
        t_ref = int(probe.send("play " + tone)[1])
        first[ENGINE] = bench.timed(t_ref)[0]
        probe.send("stop")

        names = ([CLICK, ENGINE, ENGINE_CREATE] + ([BARE] if bare else [])
                 + ([MIC_CLICK, MIC_GAP] if mic else []))
        results = {k: [] for k in names}
        drops = {k: 0 for k in names}
        misses = {k: 0 for k in names}
        call_ms = []  # how long each play call held its thread (a click's would hold the UI's)
        order = ([CLICK, ENGINE] + ([BARE] if bare else [])) * args.clicks
        random.shuffle(order)
        for who in order:
            if who == CLICK:
                t_ref = xtest.press(args.hold_ms)
            elif who == BARE:
                t_ref = int(bare.send("play")[1])
            else:
                _, at, create_ns = probe.send("play " + tone)
                call_ms.append(int(probe.send("playtime")[2]) / 1e6)
                t_ref = int(at)
            latency, gaps = bench.timed(t_ref)
            if who == ENGINE:
                probe.send("stop")
            if latency is None:
                misses[who] += 1
                continue
            results[who].append(latency)
            drops[who] += gaps
            if who == CLICK and mic:
                on_mic, mic_gaps = onset_after(mic.recorder, t_ref)
                if on_mic is None:
                    misses[MIC_CLICK] += 1
                else:
                    results[MIC_CLICK].append(on_mic)
                    results[MIC_GAP].append(on_mic - latency)
                    drops[MIC_CLICK] += mic_gaps
            if who == ENGINE:
                results[ENGINE_CREATE].append(latency + int(create_ns) / 1e6)
        sink_latency = [line.strip() for line in sandbox.pactl("list", "sinks").splitlines()
                        if "Latency" in line]
        if args.pipewire:
            # The graph's quantum while the board plays: what the desktop would run at.
            settings = cp.run(["pw-metadata", "-n", "settings"], env=sandbox.env, check=False)
            sink_latency = ["; ".join(l.split("key:")[1].strip() for l in settings.splitlines()
                                      if "key:'clock." in l)] or sink_latency
        passthrough = mic.pass_through() if mic else []
        underruns = int(probe.send("underruns")[2])
        cycle = int(probe.send("cycle")[2])  # frames the server took in its last cycle
        engine_rate = int(probe.send("rate")[2])
        rest_results, rests = {}, 0
        if args.after_rest:
            # Alone on the graph: the probe's and the bare stream's short quanta would keep
            # the graph quick while the board rests.
            for process in (probe, bare):
                if process:
                    process.quit()
            rest_results = after_rest(bench, window, args.after_rest)
            with open(os.path.join(work, "program.log"), errors="replace") as log:
                rests = sum(" rests " in line for line in log)
    finally:
        for proc in busy:
            cp.kill(proc)
        if mic:
            mic.stop()
        for process in (probe, bare):
            if process and process.proc.poll() is None:
                process.quit()
        bench.stop()

    print("click / play call -> first audible sample, private %s null sink%s (%s), engine "
          "output %s" % (bench.server,
                        ", under load" if args.load else "",
                        sink_latency[0] if sink_latency else "?", output[1]))
    if cycle:
        print("graph cycle while the engine played: %d frames at the engine's %d Hz, %.2f ms"
              % (cycle, engine_rate, cycle * 1e3 / engine_rate))
    for who in (CLICK, ENGINE):
        print("%-22s first (cold): %s" % (who, "%.2f ms" % first[who] if first[who] is not None
                                          else "not found"))
    medians = {who: summary(who, results[who], drops[who]) for who in names if results[who]}
    for who in names:
        if misses[who]:
            print("%s: %d not found on the monitor" % (who, misses[who]))
    print("engine output underruns over the probe's plays: %d" % underruns)
    if call_ms:
        call_ms.sort()
        print("play call's own time    n=%3d  median %7.3f ms  worst %7.3f ms"
              % (len(call_ms), call_ms[len(call_ms) // 2], call_ms[-1]))
    if mic:
        if passthrough:
            summary(MIC_PASS, passthrough, 0)
        else:
            print("%s: no burst found" % MIC_PASS)
    if args.after_rest:
        print("the board's output rested %d times for %d trials after a rest"
              % (rests, 3 * REST_TRIALS))
    print_found(rest_results)
    if len(medians) >= 3:
        for engine in (ENGINE, ENGINE_CREATE) + ((BARE,) if BARE in medians else ()):
            line = "click - %s (medians): %+.2f ms" % (engine, medians[CLICK] - medians[engine])
            if medians[engine] >= 1.0:  # a ratio to a figure near 0 says nothing
                line += "; ratio %.2f" % (medians[CLICK] / medians[engine])
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
