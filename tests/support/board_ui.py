"""The running board as its end-to-end tests meet it: its window on an X server (found by
xdotool, read off the screen with ImageMagick's import, clicked with xdotool), the sound it makes
on a recorded sink, and the verdicts, one line per check.

Used by tests/app/end_to_end_test.py and tests/package/package_test.py.
"""
import math
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import child_process as cp  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
import verdicts  # noqa: E402
from x11 import X11  # noqa: E402

TITLE = "欢乐音匣"
RATE = ps.RATE
WINDOW_SIZE = (747, 470)
BUTTON_SIZE = (97, 30)


def effect_place(n):
    """Effect button n's top left corner in the window."""
    rows = [72, 116, 160, 203, 246, 289, 332]
    return 16 + 103 * ((n - 1) % 7), rows[(n - 1) // 7]


def effect_centre(n):
    """The middle of effect button n in the window, where a hand clicks it."""
    left, top = effect_place(n)
    return left + BUTTON_SIZE[0] // 2, top + BUTTON_SIZE[1] // 2


class Failure(Exception):
    pass


def wait_until(condition, what, timeout=10.0):
    value = cp.wait_until(condition, timeout, 0.02)
    if not value:
        raise Failure("timed out waiting for " + what)
    return value


# ---- sound ---------------------------------------------------------------------------

def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


def tone_power(samples, freq):
    """Goertzel: the share of the signal's power at freq (0..1)."""
    if not samples:
        return 0.0
    coeff = 2 * math.cos(2 * math.pi * freq / RATE)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    total = sum(x * x for x in samples) * len(samples) / 2
    return power / total if total else 0.0


def recent_mono(recorder, seconds=0.1):
    """The last seconds of the sink's monitor, its two channels mixed to one."""
    stereo = recorder.recent(int(seconds * RATE))
    return [(stereo[i] + stereo[i + 1]) / 2 for i in range(0, len(stereo) - 1, 2)]


# ---- the screen ------------------------------------------------------------------------

def sounding(recorder, tones):
    """Which of the effects in `tones` ({number: frequency}) sounds now: its number, None for
    silence, '?' for anything else."""
    window = recent_mono(recorder, 0.1)
    if rms(window) < 0.01:
        return None
    for number, freq in tones.items():
        if tone_power(window, freq) > 0.6:
            return number
    return "?"


def xenv(display):
    return dict(os.environ, DISPLAY=display)


def visible_windows(display):
    out = cp.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % TITLE],
                 env=xenv(display), check=False)
    windows = []
    for wid in out.split():
        geometry = {}
        for line in cp.run(["xdotool", "getwindowgeometry", "--shell", wid],
                           env=xenv(display), check=False).splitlines():
            key, _, value = line.partition("=")
            geometry[key] = int(value) if value.isdigit() else value
        if "WIDTH" in geometry:
            windows.append((int(wid), geometry))
    return windows


def main_window(display):
    for wid, g in visible_windows(display):
        if (g["WIDTH"], g["HEIGHT"]) == (747, 470):
            return wid, g["X"], g["Y"]
    return None


def dialog_window(display):
    for wid, g in visible_windows(display):
        if (g["WIDTH"], g["HEIGHT"]) != (747, 470):
            return wid
    return None


def grab(display, x, y, w, h):
    """Grey levels of a screen rectangle, rows of ints."""
    data = cp.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x, y),
                   "+repage", "ppm:-"], env=xenv(display), text=False)
    fields = data.split(maxsplit=4)  # P6, width, height, maxval, pixels
    width, height, pixels = int(fields[1]), int(fields[2]), fields[4]
    return [[sum(pixels[(r * width + c) * 3:(r * width + c) * 3 + 3]) // 3
             for c in range(width)] for r in range(height)]


class Board:
    """The running program's window: click its buttons, read its Pause and Stop buttons."""

    def __init__(self, display, wid, x, y):
        self.display, self.wid, self.x, self.y = display, wid, x, y

    def click_at(self, left, top):
        env = xenv(self.display)
        cp.run(["xdotool", "mousemove", str(self.x + left + BUTTON_SIZE[0] // 2),
                str(self.y + top + BUTTON_SIZE[1] // 2)], env=env)
        cp.run(["xdotool", "click", "1"], env=env)
        # Away from the buttons, so that hover does not change how they look.
        cp.run(["xdotool", "mousemove", str(self.x + 400), str(self.y + 440)], env=env)

    def click_effect(self, n):
        self.click_at(*effect_place(n))

    def click_pause(self):
        self.click_at(16, 420)

    def click_stop(self):
        self.click_at(119, 420)

    def button_look(self, left, top):
        """(enabled, mask of caption pixels) read off the screen."""
        grey = grab(self.display, self.x + left + 8, self.y + top + 6, 81, 18)
        background = sorted(v for row in grey for v in row)[len(grey) * len(grey[0]) // 2]
        darkest = min(v for row in grey for v in row)
        # The caption's strokes, whatever their shade (grey when disabled, black when enabled).
        cut = background - max(20, (background - darkest) // 2)
        mask = {(r, c) for r, row in enumerate(grey) for c, v in enumerate(row) if v < cut}
        return darkest < 90, mask

    def volume_full(self):
        """Puts the volume slider at its maximum: a click on its track, then End."""
        env = xenv(self.display)
        cp.run(["xdotool", "mousemove", str(self.x + 581 + 140), str(self.y + 424 + 11)], env=env)
        cp.run(["xdotool", "click", "1", "key", "End"], env=env)

    def pause_look(self):
        return self.button_look(16, 420)

    def wait_painted(self):
        """Until the window's first frame is on the screen (before it, the X window is black)."""
        def painted():
            grey = grab(self.display, self.x + 16, self.y + 420, 97, 30)
            values = sorted(v for row in grey for v in row)
            return values[len(values) // 2] > 150
        wait_until(painted, "the window to be painted")

    def stop_enabled(self):
        return self.button_look(119, 420)[0]


def similar(a, b):
    """Two caption masks show the same text (the overlap of their strokes)."""
    return len(a & b) / max(1, len(a | b)) > 0.5


def close_window(display, wid):
    """Asks the window to close, as a window manager's close box does (WM_DELETE_WINDOW)."""
    try:
        x = X11(display)
    except RuntimeError as e:
        raise Failure(str(e)) from None
    x.close_window(wid)
    x.close()


def wait_exit(proc, what):
    try:
        return proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        cp.kill(proc)
        raise Failure(what + ": the program did not end")


# ---- verdicts ---------------------------------------------------------------------------

def check(results, name, body):
    """Runs body(); a check passed when it returns true, failed when it returns false or raises
    Failure (or a failed command): said, and kept in results and in the kit's verdicts."""
    try:
        ok = bool(body())
        detail = ""
    except (Failure, subprocess.CalledProcessError) as e:
        ok, detail = False, str(e)
    results.append((name, ok, detail))
    verdicts.check(ok, name + (": " + detail if detail else ""))
    return ok
