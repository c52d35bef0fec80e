#!/usr/bin/env python3
"""End to end through a real sound server with the SDL2 output (the fallback where no
PulseAudio-protocol server answers): the engine plays an effect into a private PulseAudio's
null sink, and the sink's monitor must hold that effect. Also: the stream is named for
mixers, SDL's audio thread runs at real-time priority, and the engine survives the server
going away and coming back. The libpulse output
has its own test (pulse_output_test.py).

The checks share one server and one probe, started for those that run; each can run alone.

Usage: pulse_e2e_test.py <play_probe executable> [--list] [--check NAME]...
"""
import contextlib
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pulse_sandbox as ps  # noqa: E402
from child_process import wait_until  # noqa: E402
from named_checks import Abort, Group  # noqa: E402
from probe_checks import probe_work, run_probe_checks  # noqa: E402
from pulse_output_test import check_realtime, realtime_allowed, wait_realtime  # noqa: E402
from verdicts import check, info  # noqa: E402


def make_tone(path, seconds, freq):
    ps.make_mp3(path, seconds, "sine", str(freq), "vol", "0.5")


class Fixture:
    """The server, its monitor recorded past its first quarter second, and the probe on the
    SDL output."""

    def __init__(self, pa, exe, work):
        self.pa = pa
        self.short = os.path.join(work, "短 effect.mp3")
        self.long = os.path.join(work, "long.mp3")
        make_tone(self.short, 0.5, 1000)
        make_tone(self.long, 4.0, 440)
        env = dict(pa.env)
        env.pop("SDL_AUDIODRIVER", None)
        env["CLAPDECK_OUTPUT"] = "sdl"
        self.recorder = ps.MonitorRecorder(pa)
        pa.wake_sink()
        self.recorder.wait_frames(ps.RATE // 4)
        self.probe = ps.Probe(exe, env)

    def close(self):
        self.recorder.stop()
        check(self.probe.quit() == 0, "the engine closes cleanly")


@contextlib.contextmanager
def start_sdl(args):
    with probe_work(args, "pulse_e2e_test.py", "clapdeck-e2e-") as work:
        with ps.PulseSandbox() as pa:
            f = Fixture(pa, args.probe, work)
            if not check(f.probe.first == "ready sdl",
                         "the engine opens the sound server's default sink"):
                print(pa.log())
                f.recorder.stop()
                raise Abort()
            if realtime_allowed():
                # The effects are judged whole: on a loaded machine SDL's audio thread at
                # normal priority comes late, and the sink plays the effect with gaps and
                # frames missing.
                wait_realtime(f)
            yield f
            f.close()


def stream_names(f):
    inputs = f.pa.pactl("list", "sink-inputs")
    check('application.name = "欢乐音匣"' in inputs, "the stream is shown as 欢乐音匣")
    check('media.name = "Sound effects"' in inputs, "the stream is named for sound effects")
    check('media.role = "production"' in inputs, "the stream has a role for routing")


def whole_effect(f):
    start = f.recorder.frames()
    f.probe.send("play " + f.short)
    check(f.probe.wait_state(0, 5), "the effect plays to its end")
    # What the sink played until the effect's end, and a little after, has been recorded.
    f.recorder.wait_frames(f.recorder.frames() + int(0.3 * ps.RATE))
    samples, _ = f.recorder.snapshot()
    onset = ps.first_frame_above(samples, 0.05, start)
    last = ps.last_frame_above(samples, 0.05)
    check(onset is not None, "the effect reaches the sink")
    if onset is None:
        return
    length = last - onset + 1
    peak = max(abs(s) for s in samples[2 * onset:2 * (last + 1)])
    # A scheduling hiccup on a loaded machine may insert a gap (reported, not failed); the
    # effect itself must be there whole.
    check(22050 - 64 <= length <= 22050 + 4096,
          "its whole length is heard (%d of 22050 frames)" % length)
    check(abs(peak - 0.5) < 0.03, "at full volume (peak %.3f)" % peak)
    gaps = ps.dropouts(samples, onset, last)
    info("dropouts: %d" % gaps)
    freq = ps.zero_crossing_frequency(samples, onset + 100, last - 100)
    if gaps:  # a gap shifts the crossings count; the pitch is judged on a clean run
        info("pitch not judged (%.1f Hz with gaps)" % freq)
    else:
        check(abs(freq - 1000) < 10, "at its pitch (%.1f Hz)" % freq)


def server_restart(f):
    """The server goes away mid-effect and comes back."""
    f.probe.send("play " + f.long)
    check(f.probe.wait_state(1, 2), "a long effect plays")
    f.recorder.stop()
    f.pa.kill()
    check(f.probe.wait_state(2, 3), "with the server gone the channel reports stalled")
    f.pa.start()
    check(f.probe.wait_state(1, 5), "with the server back it plays again")
    f.recorder = ps.MonitorRecorder(f.pa)
    check(wait_until(lambda: ps.first_frame_above(f.recorder.snapshot()[0], 0.05) is not None,
                     3, 0.05), "and is heard again")


def groups():
    sdl = Group("sdl", start_sdl)
    sdl.add("stream_names", stream_names)
    sdl.add("realtime", check_realtime)
    sdl.add("whole_effect", whole_effect)
    sdl.add("server_restart", server_restart)
    return [sdl]


def main():
    return run_probe_checks(__doc__, groups)


if __name__ == "__main__":
    sys.exit(main())
