"""What the benchmarks that time the real program's clicks share, so that how a click is
measured changes in one place: a private PulseAudio (or PipeWire) whose null sink's monitor is
recorded with CLOCK_MONOTONIC stamps, a private Xvfb with an XTest connection of this process,
and the built program started on them from a program folder of its own whose effect 1 is the
click tone (volume 100, no web strip), in the environment a desktop gives it; then how one trial
on it is read: the tone's onset once it has played, and a press after the board has rested.

Used by click_latency.py, remote_latency.py and shortcut_latency.py.
"""
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "playback"))
import board_ui  # noqa: E402
import child_process as cp  # noqa: E402
import program_folder as pf  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from latency import onset_after, summary  # noqa: E402  (the same onset and dropout reading)
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402

WINDOW_SIZE = board_ui.WINDOW_SIZE
BUTTON1_CENTRE = board_ui.effect_centre(1)  # in the window
TRIAL_S = 0.45  # a trial's wait: the 0.3 s tone has ended before the next trial
AFTER_REST_TRIAL_S = 0.6  # the same after a rest, whose wake may hold the tone back
POINTER_AHEAD_S = 0.15  # a hand's pointer reaches the button this long before its click


def add_options(parser):
    """The options of the set-up: the build folder, the sound server, the recorder's latency
    and the board's rest."""
    parser.add_argument("--build", default="build")
    parser.add_argument("--pipewire", action="store_true",
                        help="a private PipeWire + WirePlumber + pipewire-pulse instead of "
                        "PulseAudio")
    parser.add_argument("--record-ms", type=int, default=2,
                        help="latency the monitor recorder asks for; on PipeWire a short one "
                        "also shortens the graph's quantum for the board")
    parser.add_argument("--after-rest", type=int, default=0, metavar="MS",
                        help="the board rests after MS of silence; time the first press after "
                        "a rest beside the same press awake")


def make_program_folder(program, work):
    """The program beside Sound/1.mp3 (the click tone) and a Config.ini with the volume at 100;
    no web strip. (the executable, the tone's path)"""
    executable = pf.make_program_folder(program, os.path.join(work, "prog"), {1: pf.CLICK_TONE},
                                        volume=100, strip=False)
    return executable, os.path.join(work, "prog", "Sound", "1.mp3")


def program_env(base, display, home):
    env = dict(base, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="xcb")
    # A PipeWire daemon's socket lives in the sound server's runtime folder: the board finds
    # it there as it would on a desktop (a PulseAudio sandbox has none).
    if "XDG_RUNTIME_DIR" in base:
        env["PIPEWIRE_RUNTIME_DIR"] = base["XDG_RUNTIME_DIR"]
    env.pop("SDL_AUDIODRIVER", None)  # the program picks its output as it would for a user
    env.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu")
    if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
        env.setdefault("QTWEBENGINE_DISABLE_SANDBOX", "1")
    return env


class Window:
    """The board's window on the screen: where a hand points at Button1, and a place away
    from every button."""

    def __init__(self, place):
        self.place = place
        self.button = (place[0] + BUTTON1_CENTRE[0], place[1] + BUTTON1_CENTRE[1])
        self.away = (place[0] + WINDOW_SIZE[0] + 100, place[1] + WINDOW_SIZE[1] + 100)


class ClickBench:
    """The sound server, its recorder and the X server a benchmark times the board on, and
    the boards it starts there; stop() (or the end of a with block) ends them all and removes
    the work folder."""

    def __init__(self, pipewire, record_ms, prefix):
        self.work = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.work, 0o700)
        self.server = "PipeWire" if pipewire else "PulseAudio"
        self.sandbox = ps.PipeWireSandbox() if pipewire else ps.PulseSandbox()
        self.record_ms = record_ms
        self.xvfb = Xvfb()
        self.recorder = self.xtest = self.display = None
        self.boards = []

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def start(self):
        self.start_server()
        self.start_recording()
        return self

    def start_server(self):
        """The sound server alone, for what must be on it before anything records."""
        self.sandbox.start()

    def start_recording(self):
        """The sink's monitor recorded (with `record_ms` asked for), then the X server."""
        self.recorder = ps.MonitorRecorder(self.sandbox, latency_ms=self.record_ms)
        time.sleep(3)  # the null sink renders ahead until a client sets its period
        self.display = self.xvfb.start().display
        self.xtest = X11(self.display)

    def board_env(self, home, base=None, rest_ms=0):
        """The board's environment on these servers (over `base`, the sound server's by
        default), `home` its HOME; with rest_ms its output rests after that much silence."""
        env = program_env(self.sandbox.env if base is None else base, self.display, home)
        if rest_ms:
            env["CLAPDECK_PIPEWIRE_REST_MS"] = env["CLAPDECK_PULSE_REST_MS"] = str(rest_ms)
        return env

    def start_board(self, executable, env, log):
        """(the board's process, its Window) once its window is mapped."""
        board = cp.spawn([executable], env=env, log=log)
        self.boards.append(board)
        place = cp.wait_until(
            lambda: board.poll() is not None or self.xtest.mapped_window(WINDOW_SIZE), 30)
        if board.poll() is not None or not place:
            raise RuntimeError("the board's window did not show")
        return board, Window(self.xtest.mapped_window(WINDOW_SIZE))

    def stop_board(self, board):
        self.boards.remove(board)
        cp.stop(board, timeout=15)

    def stop_boards(self):
        """Every board started here, ended (before what they use outside, a session bus)."""
        for board in self.boards:
            cp.stop(board, timeout=15)
        self.boards = []

    def timed(self, t_ref):
        """(ms from t_ref to the tone's first audible sample, dropouts inside the tone), read
        once the tone has played."""
        time.sleep(TRIAL_S)
        return onset_after(self.recorder, t_ref)

    def rest(self, window, rest_ms):
        """The pointer away from the window until the board's output has rested."""
        self.xtest.move(*window.away)
        time.sleep(rest_ms / 1000 + 1.5)

    def arrive(self, window):
        """The pointer arriving on Button1 as a hand's does, ahead of its click."""
        self.xtest.move(*window.button)
        time.sleep(POINTER_AHEAD_S)

    def timed_after_rest(self, t_ref):
        """ms from t_ref to the tone's first audible sample (None when not found), timed by
        what the recorder got after t_ref alone: its delay changes with the graph's cycle, which
        the wake changed."""
        time.sleep(AFTER_REST_TRIAL_S)
        return onset_after(self.recorder, t_ref, settled_after_ns=t_ref)[0]

    def stop(self):
        if self.xtest:
            self.xtest.close()
        self.stop_boards()
        self.xvfb.stop()
        if self.recorder:
            self.recorder.stop()
        self.sandbox.stop()
        shutil.rmtree(self.work, ignore_errors=True)


def print_found(results, missing="not found"):
    """Prints summary() of each {name: [ms, or None where not found]} in name order, and how
    many were not found; the medians by name."""
    medians = {}
    for name in sorted(results):
        found = [v for v in results[name] if v is not None]
        if found:
            medians[name] = summary(name, found, 0)
        if len(found) < len(results[name]):
            print("%s: %d %s" % (name, len(results[name]) - len(found), missing))
    return medians
