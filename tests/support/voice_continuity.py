"""Whether a recording of a steady tone came through whole: its drop-outs (10 ms blocks whose
level is off by more than 20 %) and its phase jumps (a block whose tone is out of step with the
last whole block's), judged from the first channel of float stereo samples."""
import math
import operator

BLOCK_MS = 10
LEVEL_TOLERANCE = 0.2
# A slip of four frames of a 440 Hz tone at 44.1 kHz moves its phase by 0.25 rad; the fit of a
# whole block of a clean tone moves by less than 0.01.
PHASE_TOLERANCE = 0.2


class Continuity:
    """The drop-outs and phase jumps of a recording of a sine of `peak` and `hz` at `rate`."""

    def __init__(self, peak, rate, hz=440):
        self.peak, self.rate, self.hz = peak, rate, hz
        self.block = rate * BLOCK_MS // 1000
        w = 2 * math.pi * hz / rate
        self.sin = [math.sin(w * n) for n in range(self.block)]
        self.cos = [math.cos(w * n) for n in range(self.block)]
        ss = sum(s * s for s in self.sin)
        cc = sum(c * c for c in self.cos)
        sc = sum(s * c for s, c in zip(self.sin, self.cos))
        det = ss * cc - sc * sc
        # The inverse of the fit's normal matrix [[ss, sc], [sc, cc]].
        self.inverse = (cc / det, -sc / det, ss / det)
        self.step = w * self.block

    def fit(self, x):
        """The tone in one block: (amplitude, phase at the block's first frame)."""
        xs = sum(map(operator.mul, x, self.sin))
        xc = sum(map(operator.mul, x, self.cos))
        a = self.inverse[0] * xs + self.inverse[1] * xc
        b = self.inverse[1] * xs + self.inverse[2] * xc
        return math.hypot(a, b), math.atan2(b, a)

    def judge(self, samples, start, end):
        """{"blocks", "dropouts", "jumps", "dropout_at", "jump_at"} over frames [start, end)
        of `samples` (float stereo); the *_at lists hold the blocks' first frames."""
        left = samples[0::2]
        expected_rms = self.peak / math.sqrt(2)
        result = {"blocks": 0, "dropouts": 0, "jumps": 0, "dropout_at": [], "jump_at": []}
        previous = None  # (block index, phase) of the last whole block
        for i, at in enumerate(range(start, end - self.block + 1, self.block)):
            x = left[at:at + self.block]
            result["blocks"] += 1
            level = math.sqrt(sum(map(operator.mul, x, x)) / self.block)
            if abs(level - expected_rms) > LEVEL_TOLERANCE * expected_rms:
                result["dropouts"] += 1
                result["dropout_at"].append(at)
                continue
            _, phase = self.fit(x)
            if previous is not None:
                drift = phase - previous[1] - self.step * (i - previous[0])
                drift = (drift + math.pi) % (2 * math.pi) - math.pi
                if abs(drift) > PHASE_TOLERANCE:
                    result["jumps"] += 1
                    result["jump_at"].append(at)
            previous = (i, phase)
        return result


def describe(found, rate):
    """One line for a judge() result: counts, and where the first few were (s)."""
    where = ", ".join("%.2f" % (f / rate) for f in (found["dropout_at"] + found["jump_at"])[:6])
    return "%d blocks, %d drop-outs, %d phase jumps%s" % (
        found["blocks"], found["dropouts"], found["jumps"], " (at %s s)" % where if where else "")
