#!/usr/bin/env python3
"""End to end through a real sound server with the SDL2 output (the fallback where no
PulseAudio-protocol server answers): the engine plays an effect into a private PulseAudio's
null sink, and the sink's monitor must hold that effect. Also: the stream is named for
mixers, and the engine survives the server going away and coming back. The libpulse output
has its own test (pulse_output_test.py).

Usage: pulse_e2e_test.py <play_probe executable>
"""
import atexit
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import pulse_sandbox as ps  # noqa: E402

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def make_tone(path, seconds, freq):
    ps.make_mp3(path, seconds, "sine", str(freq), "vol", "0.5")


def main():
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="clapdeck-e2e-")
    atexit.register(shutil.rmtree, work, ignore_errors=True)
    short = os.path.join(work, "短 effect.mp3")
    long = os.path.join(work, "long.mp3")
    make_tone(short, 0.5, 1000)
    make_tone(long, 4.0, 440)

    with ps.PulseSandbox() as pa:
        env = dict(pa.env)
        env.pop("SDL_AUDIODRIVER", None)
        env["CLAPDECK_OUTPUT"] = "sdl"
        recorder = ps.MonitorRecorder(pa)
        recorder.wait_frames(ps.RATE // 4)
        probe = ps.Probe(exe, env)
        check(probe.first == "ready sdl", "the engine opens the sound server's default sink")
        if probe.first != "ready sdl":
            print(pa.log())
            return 1

        inputs = pa.pactl("list", "sink-inputs")
        check('application.name = "欢乐音匣"' in inputs, "the stream is shown as 欢乐音匣")
        check('media.name = "Sound effects"' in inputs, "the stream is named for sound effects")
        check('media.role = "production"' in inputs, "the stream has a role for routing")

        start = recorder.frames()
        probe.send("play " + short)
        check(probe.wait_state(0, 5), "the effect plays to its end")
        time.sleep(0.3)
        samples, _ = recorder.snapshot()
        onset = ps.first_frame_above(samples, 0.05, start)
        last = ps.last_frame_above(samples, 0.05)
        check(onset is not None, "the effect reaches the sink")
        if onset is not None:
            length = last - onset + 1
            peak = max(abs(s) for s in samples[2 * onset:2 * (last + 1)])
            # A scheduling hiccup on a loaded machine may insert a gap (reported, not failed);
            # the effect itself must be there whole.
            check(22050 - 64 <= length <= 22050 + 4096,
                  "its whole length is heard (%d of 22050 frames)" % length)
            check(abs(peak - 0.5) < 0.03, "at full volume (peak %.3f)" % peak)
            gaps = ps.dropouts(samples, onset, last)
            print("info dropouts: %d" % gaps)
            freq = ps.zero_crossing_frequency(samples, onset + 100, last - 100)
            if gaps:  # a gap shifts the crossings count; the pitch is judged on a clean run
                print("info pitch not judged (%.1f Hz with gaps)" % freq)
            else:
                check(abs(freq - 1000) < 10, "at its pitch (%.1f Hz)" % freq)

        # The server goes away mid-effect and comes back.
        probe.send("play " + long)
        check(probe.wait_state(1, 2), "a long effect plays")
        recorder.stop()
        pa.kill()
        check(probe.wait_state(2, 3), "with the server gone the channel reports stalled")
        pa.start()
        check(probe.wait_state(1, 5), "with the server back it plays again")
        recorder = ps.MonitorRecorder(pa)
        heard = False
        deadline = time.monotonic() + 3
        while not heard and time.monotonic() < deadline:
            time.sleep(0.1)
            samples, _ = recorder.snapshot()
            heard = ps.first_frame_above(samples, 0.05) is not None
        check(heard, "and is heard again")
        recorder.stop()
        check(probe.quit() == 0, "the engine closes cleanly")

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
