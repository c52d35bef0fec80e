"""What a call program hears on the board's virtual microphone, judged the same way on every
sound server."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_sandbox as ps  # noqa: E402
from verdicts import check  # noqa: E402


def check_effect_over_microphone(rec, probe, sweep, peak):
    """With a microphone playing a steady 440 Hz sine of `peak` into clapdeck_mic, recorded by
    `rec` (a CallRecording): before an effect the recording is the tone alone, the effect
    (`sweep`, played by `probe`) is heard on top of it, and after Stop the tone goes on alone."""
    a = rec.frames()
    probe.send("play " + sweep)
    rec.wait_frames(a + ps.RATE // 2)
    b = rec.frames()
    probe.send("stop")
    rec.wait_frames(b + ps.RATE // 2)
    c = rec.frames()
    m = rec.samples()
    quiet_ok, quiet = ps.tone_present(m, max(0, a - ps.RATE // 4), a, peak)
    check(quiet_ok, "before the effect the recording is the microphone's tone (%s)" % quiet)
    louder = ps.rms(m, a + ps.RATE // 10, b, 0)
    check(louder > peak / math.sqrt(2) + 0.05, "the effect is heard on top of it (rms %.3f)"
          % louder)
    after_ok, after = ps.tone_present(m, b + ps.RATE // 5, c, peak)
    check(after_ok, "after Stop the tone goes on alone (%s)" % after)
