"""What a call program hears on the board's virtual microphone, judged the same way on every
sound server."""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_sandbox as ps  # noqa: E402
from verdicts import check  # noqa: E402


# How much later than the microphone recorded directly its voice may reach clapdeck_mic: a gap
# the microphone left shows in clapdeck_mic within this many frames after it.
VOICE_LAG = ps.RATE // 5


def tone_beside(m, d, start, end, peak):
    """ps.tone_present over frames [start, end) of `m`, a recording of clapdeck_mic, allowed
    as many gaps as `d`, the microphone recorded directly beside it (both read at one moment),
    has over the same time: the microphone's own program, starved of the CPU on a loaded
    machine, leaves gaps both recordings carry, and those are not the board's."""
    if d is None:
        return ps.tone_present(m, start, end, peak)
    shift = len(d) // 2 - len(m) // 2
    lo = max(0, start + shift - VOICE_LAG)
    hi = max(lo, min(len(d) // 2, end + shift))
    own = ps.dropouts(d, lo, hi, threshold=0.001)
    ok, what = ps.tone_present(m, start, end, peak, allowed_gaps=own)
    return ok, "%s; directly %d" % (what, own)


def check_effect_over_microphone(rec, probe, sweep, peak, direct=None):
    """With a microphone playing a steady 440 Hz sine of `peak` into clapdeck_mic, recorded by
    `rec` (a CallRecording): before an effect the recording is the tone alone, the effect
    (`sweep`, played by `probe`) is heard on top of it, and after Stop the tone goes on alone.
    With `direct` (the microphone's CallRecording), the tone may have the gaps it has too."""
    a = rec.frames()
    probe.send("play " + sweep)
    rec.wait_frames(a + ps.RATE // 2)
    b = rec.frames()
    probe.send("stop")
    rec.wait_frames(b + ps.RATE // 2)
    c = rec.frames()
    m, d = rec.samples(), direct.samples() if direct else None
    quiet_ok, quiet = tone_beside(m, d, max(0, a - ps.RATE // 4), a, peak)
    check(quiet_ok, "before the effect the recording is the microphone's tone (%s)" % quiet)
    louder = ps.rms(m, a + ps.RATE // 10, b, 0)
    check(louder > peak / math.sqrt(2) + 0.05, "the effect is heard on top of it (rms %.3f)"
          % louder)
    after_ok, after = tone_beside(m, d, b + ps.RATE // 5, c, peak)
    check(after_ok, "after Stop the tone goes on alone (%s)" % after)
