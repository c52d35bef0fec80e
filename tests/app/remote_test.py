#!/usr/bin/env python3
"""The board reached from outside its window, on a private session bus: the built program in a
temporary program folder with fixture effects, under a private Xvfb, playing into a private
PulseAudio whose sink's monitor is recorded. Calls go through gdbus and the built
clapdeck-remote, as a desktop's shortcut or a Stream Deck tool would make them.

Checks: a table of calls (the board's own interface, org.freedesktop.Application, the command)
-> the play state the properties give and what the sink hears, each call leaving the window
unfocused and unraised, with PropertiesChanged sent; Activate raises and focuses; bad numbers,
types and actions refused with their error names and no sound; the command's exit codes; a call
with no board fails at once (no activation); a status reply of another form (a stand-in board)
refused in one line; a second board serves nothing; MPRIS only with
CLAPDECK_MPRIS=on, Pause and Stop through it, no Play while stopped, Next refused.

Usage: remote_test.py --program build/Clapdeck/Clapdeck [--remote build/Clapdeck/clapdeck-remote]
                      [--check NAME | --entries]
"""
import argparse
import ctypes
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import child_process as cp  # noqa: E402
import program_folder  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from board_ui import Failure, check, main_window, sounding, wait_until, xenv  # noqa: E402
from session_bus import SessionBus  # noqa: E402
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402

RATE = ps.RATE
EFFECT_TONES = {1: 440.0, 8: 660.0, 14: 990.0, 49: 1320.0}
EFFECT_SECONDS = 30
NAME = "org.clapdeck.Clapdeck"
PATH = "/org/clapdeck/Clapdeck"
BOARD = "org.clapdeck.Clapdeck.Board"
APP = "org.freedesktop.Application"
MPRIS = "org.mpris.MediaPlayer2.clapdeck"
MPRIS_PATH = "/org/mpris/MediaPlayer2"
PLAYER = "org.mpris.MediaPlayer2.Player"


class Session:
    """One Xvfb, session bus and PulseAudio for the whole run, and the boards started on them."""

    def __init__(self, program, remote, work):
        self.program, self.remote, self.work = program, remote, work
        self.xvfb = self.bus = self.pulse = self.recorder = None
        self.boards = []

    def __enter__(self):
        self.xvfb = Xvfb().start()
        self.bus = SessionBus().start()
        self.pulse = ps.PulseSandbox().start()
        self.recorder = ps.MonitorRecorder(self.pulse, latency_ms=10)
        wait_until(lambda: self.recorder.frames() > 3 * RATE, "the recorder to warm up")
        return self

    def __exit__(self, *exc):
        for proc in self.boards:
            cp.kill(proc)
        for part in (self.recorder, self.pulse, self.bus, self.xvfb):
            if part:
                part.stop()

    def start_board(self, name, extra_env=None):
        """A board in a program folder of its own; (process, its log's path)."""
        folder = os.path.join(self.work, name)
        executable = program_folder.make_program_folder(
            self.program, folder,
            {n: (EFFECT_SECONDS, "sine", f, "vol", "0.5") for n, f in EFFECT_TONES.items()},
            volume=100, strip=False)
        home = os.path.join(self.work, name + "-home")
        os.makedirs(home, mode=0o700, exist_ok=True)
        env = self.bus.env(xenv(self.xvfb.display))
        env.update(HOME=home, XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="xcb",
                   PULSE_SERVER=self.pulse.server, QT_LOGGING_RULES="clapdeck.remote.info=true")
        env.pop("CLAPDECK_MPRIS", None)
        env.update(extra_env or {})
        log = os.path.join(self.work, name + ".log")
        proc = cp.spawn([executable], env=env, log=log)
        self.boards.append(proc)
        return proc, log

    def stop_board(self, proc):
        cp.stop(proc)
        self.boards.remove(proc)

    def sounds(self, expected, what):
        wait_until(lambda: sounding(self.recorder, EFFECT_TONES) == expected, what)

    def command(self, *args, env=None):
        """clapdeck-remote's (status, stdout, stderr)."""
        done = subprocess.run([self.remote, *args], capture_output=True, text=True, timeout=10,
                              env=env or self.bus.env())
        return done.returncode, done.stdout.strip(), done.stderr.strip()


def log_text(log):
    with open(log, "rb") as f:
        return f.read().decode(errors="replace")


# ---- the window: focus and stacking ----------------------------------------------------

def top_level_order(display):
    """The root's children, bottom to top (XQueryTree's order)."""
    x = X11(display)
    try:
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        x.lib.XQueryTree(x.dpy, x.root, ctypes.byref(root), ctypes.byref(parent),
                         ctypes.byref(children), ctypes.byref(count))
        order = [children[i] for i in range(count.value)]
        if children:
            x.lib.XFree(children)
        return order
    finally:
        x.close()


def focused(display):
    out = cp.run(["xdotool", "getwindowfocus"], env=xenv(display), check=False).strip()
    return int(out) if out.isdigit() else None


class OtherWindow:
    """A window of another program, over the board and focused: the host's call program."""

    def __init__(self, display):
        self.display = display
        self.proc = cp.spawn(["xmessage", "-name", "call-program", "-title", "call-program",
                              "-geometry", "400x300+0+0", "the call program"],
                             env=xenv(display))
        out = wait_until(lambda: cp.run(["xdotool", "search", "--onlyvisible", "--name",
                                         "^call-program$"],
                                        env=xenv(display), check=False).split(),
                         "the other program's window")
        self.wid = int(out[0])

    def take_focus(self):
        cp.run(["xdotool", "windowraise", str(self.wid), "windowfocus", "--sync", str(self.wid)],
               env=xenv(self.display))

    def is_in_front(self, board_wid):
        """Focused, and above the board in the stacking order."""
        order = top_level_order(self.display)
        if self.wid not in order or board_wid not in order:
            raise Failure("a window is not a top-level one: %s" % order)
        return (focused(self.display) == self.wid
                and order.index(self.wid) > order.index(board_wid))

    def stop(self):
        cp.kill(self.proc)


# ---- the cases -------------------------------------------------------------------------

def board_call(method, *args):
    return lambda s: s.bus.call(NAME, PATH, BOARD + "." + method, *args)


def app_action(action, parameter="[]"):
    return lambda s: s.bus.call(NAME, PATH, APP + ".ActivateAction", action, parameter, "{}")


def command(*args):
    def run(s):
        status, out, err = s.command(*args)
        return status == 0, out or err
    return run


def open_effect(n):
    def run(s):
        uri = "file://" + os.path.join(s.work, "first", "Sound", "%d.mp3" % n)
        return s.bus.call(NAME, PATH, APP + ".Open", "['%s']" % uri, "{}")
    return run


# (what, call, the state it leaves, the effect heard (None: silence), the state's effect)
CALLS = [
    ("Board.Play(14) sounds 14", board_call("Play", "uint32 14"), "playing", 14, 14),
    ("Board.Play(8) cuts 14 off", board_call("Play", "uint32 8"), "playing", 8, 8),
    ("Board.Pause while playing pauses", board_call("Pause"), "paused", None, 8),
    ("Board.Pause while paused resumes", board_call("Pause"), "playing", 8, 8),
    ("Board.Stop stops", board_call("Stop"), "stopped", None, 0),
    ("Board.Stop while stopped is done, nothing moves", board_call("Stop"), "stopped", None, 0),
    ("ActivateAction play <uint32 49>", app_action("play", "[<uint32 49>]"), "playing", 49, 49),
    ("ActivateAction play <int32 1>", app_action("play", "[<int32 1>]"), "playing", 1, 1),
    ("ActivateAction play <'14'>", app_action("play", "[<'14'>]"), "playing", 14, 14),
    ("ActivateAction pause", app_action("pause"), "paused", None, 14),
    ("ActivateAction pause again resumes", app_action("pause"), "playing", 14, 14),
    ("ActivateAction stop", app_action("stop"), "stopped", None, 0),
    ("Open(file://.../Sound/8.mp3) sounds 8", open_effect(8), "playing", 8, 8),
    ("clapdeck-remote play 49", command("play", "49"), "playing", 49, 49),
    ("clapdeck-remote pause", command("pause"), "paused", None, 49),
    ("clapdeck-remote pause resumes", command("pause"), "playing", 49, 49),
    ("clapdeck-remote stop", command("stop"), "stopped", None, 0),
]

# (what, call, the error name the reply carries); each is made while effect 1 plays, which
# must go on untouched.
REFUSED = [
    ("Play(0)", board_call("Play", "uint32 0"), "org.clapdeck.Clapdeck.Error.NoSuchEffect"),
    ("Play(50)", board_call("Play", "uint32 50"), "org.clapdeck.Clapdeck.Error.NoSuchEffect"),
    ("Play(4294967295)", board_call("Play", "uint32 4294967295"),
     "org.clapdeck.Clapdeck.Error.NoSuchEffect"),
    ("Play(int32 -1)", lambda s: s.bus.send(NAME, PATH, BOARD + ".Play", "int32:-1"),
     "org.freedesktop.DBus.Error.UnknownMethod"),
    ("Play(string 14)", lambda s: s.bus.send(NAME, PATH, BOARD + ".Play", "string:14"),
     "org.freedesktop.DBus.Error.UnknownMethod"),
    ("Play(double 14)", lambda s: s.bus.send(NAME, PATH, BOARD + ".Play", "double:14"),
     "org.freedesktop.DBus.Error.UnknownMethod"),
    ("Play() with no number", lambda s: s.bus.send(NAME, PATH, BOARD + ".Play"),
     "org.freedesktop.DBus.Error.UnknownMethod"),
    ("ActivateAction play <int32 -1>", app_action("play", "[<int32 -1>]"),
     "org.clapdeck.Clapdeck.Error.NoSuchEffect"),
    ("ActivateAction play <'50'>", app_action("play", "[<'50'>]"),
     "org.clapdeck.Clapdeck.Error.NoSuchEffect"),
    ("ActivateAction play <'14a'>", app_action("play", "[<'14a'>]"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("ActivateAction play <1.5>", app_action("play", "[<1.5>]"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("ActivateAction play with no number", app_action("play"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("ActivateAction play with two numbers", app_action("play", "[<uint32 1>, <uint32 2>]"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("ActivateAction stop <uint32 1>", app_action("stop", "[<uint32 1>]"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("ActivateAction next", app_action("next"), "org.freedesktop.DBus.Error.InvalidArgs"),
    ("Open(http://...)", lambda s: s.bus.call(NAME, PATH, APP + ".Open",
                                               "['http://example.invalid/Sound/14.mp3']", "{}"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("Open(a file outside Sound/)", lambda s: s.bus.call(NAME, PATH, APP + ".Open",
                                                         "['file:///tmp/14.mp3']", "{}"),
     "org.freedesktop.DBus.Error.InvalidArgs"),
    ("ConfigureShortcuts with nothing to set them",
     board_call("ConfigureShortcuts"), "org.clapdeck.Clapdeck.Error.NoShortcuts"),
]


def state(s):
    """(State, Effect) as gdbus prints them, read in one GetAll."""
    ok, text = s.bus.call(NAME, PATH, "org.freedesktop.DBus.Properties.GetAll", BOARD)
    values = dict(re.findall(r"'(State|Effect)': <([^>]*)>", text)) if ok else {}
    return values.get("State"), values.get("Effect")


def expect_state(s, name, effect, what):
    want = ("'%s'" % name, "uint32 %d" % effect)
    wait_until(lambda: state(s) == want, "%s (now %s)" % (what, state(s)), timeout=5)


def changed_property(before, after):
    """What PropertiesChanged must carry going from one (state, effect) to another, or None."""
    if before[0] != after[0]:
        return "'State': <'%s'>" % after[0]
    if before[1] != after[1]:
        return "'Effect': <uint32 %d>" % after[1]
    return None


def run_calls(s, board_wid, other, monitor_log, results):
    previous = ("stopped", 0)
    for what, call, state_name, heard, effect in CALLS:
        def case(call=call, state_name=state_name, heard=heard, effect=effect, what=what,
                 signal=changed_property(previous, (state_name, effect))):
            mark = len(log_text(monitor_log))
            ok, text = call(s)
            if not ok:
                raise Failure("the call failed: " + text)
            expect_state(s, state_name, effect, "the state after " + what)
            s.sounds(heard, "%s on the sink after %s" % (heard or "silence", what))
            if signal:
                wait_until(lambda: signal in log_text(monitor_log)[mark:],
                           "PropertiesChanged with " + signal)
            if not other.is_in_front(board_wid):
                raise Failure("the board's window came to the front or took the focus")
            return True
        check(results, what, case)
        previous = (state_name, effect)


def run_refusals(s, results):
    board_call("Play", "uint32 1")(s)
    expect_state(s, "playing", 1, "effect 1 playing before the refusals")
    s.sounds(1, "effect 1 before the refusals")
    for what, call, error in REFUSED:
        def case(call=call, error=error):
            ok, text = call(s)
            if ok or error not in text:
                raise Failure("expected %s, got %s" % (error, text))
            if state(s) != ("'playing'", "uint32 1"):
                raise Failure("the refused call moved the board: %s" % (state(s),))
            # Still effect 1 (a dropout under load may hide it for a moment, a refusal that
            # acted would not bring it back).
            s.sounds(1, "effect 1 still sounding")
            return True
        check(results, "refused: " + what, case)
    board_call("Stop")(s)
    expect_state(s, "stopped", 0, "stopped after the refusals")
    s.sounds(None, "silence after the refusals")

    def pause_stopped():
        status, _, err = s.command("pause")
        ok, text = board_call("Pause")(s)
        return (status == 1 and "nothing is playing" in err and not ok
                and "org.clapdeck.Clapdeck.Error.NothingPlays" in text
                and sounding(s.recorder, EFFECT_TONES) is None and state(s)[0] == "'stopped'")
    check(results, "Pause while stopped: refused (NothingPlays), exit 1, silence", pause_stopped)


def run_command_codes(s, results):
    def status_lines():
        rows = [(("play", "14"), "playing 14"), (("pause",), "paused 14"),
                (("pause",), "playing 14"), (("stop",), "stopped")]
        for args, shown in rows:
            if s.command(*args)[0] != 0:
                raise Failure("clapdeck-remote %s did not exit 0" % " ".join(args))
            wait_until(lambda: s.command("status") == (0, shown, ""), "status: " + shown)
        return True
    check(results, "clapdeck-remote status prints playing N, paused N, stopped", status_lines)

    usage = [(), ("bogus",), ("play",), ("play", "0"), ("play", "50"), ("play", "14", "15"),
             ("stop", "now")]

    def usage_codes():
        for args in usage:
            status, out, err = s.command(*args)
            if status != 2 or "usage: clapdeck-remote" not in err:
                raise Failure("clapdeck-remote %s: exit %d, %r" % (" ".join(args), status, err))
        return sounding(s.recorder, EFFECT_TONES) is None
    check(results, "clapdeck-remote: usage errors exit 2 and reach nothing", usage_codes)


def run_no_board(s, results):
    def no_board():
        with SessionBus() as empty:
            status, out, err = s.command("play", "14", env=empty.env())
            if status != 1 or "no board is running" not in err or len(err.splitlines()) != 1:
                raise Failure("exit %d, %r" % (status, err))
            ok, text = empty.call(NAME, PATH, BOARD + ".Play", "uint32 14")
            if ok or "ServiceUnknown" not in text:
                raise Failure("gdbus with no board: " + text)
            env = dict(os.environ)
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env["XDG_RUNTIME_DIR"] = s.work
            status, _, err = s.command("stop", env=env)
            return status == 1 and "no session bus" in err
    check(results, "no board: the command exits 1 in one line, a call fails (no activation)",
          no_board)


def run_odd_status(s, results):
    stand_in = os.path.join(os.path.dirname(os.path.abspath(__file__)), "odd_status_board.py")

    def odd_status():
        for form in ("int_keys", "plain_values"):
            with SessionBus() as bus:
                board = subprocess.Popen(["/usr/bin/python3", stand_in, "--form", form],
                                         env=bus.env(), stdout=subprocess.PIPE, text=True)
                try:
                    if board.stdout.readline().strip() != "ready":
                        raise Failure("the stand-in board did not start (%s)" % form)
                    status, out, err = s.command("status", env=bus.env())
                finally:
                    board.kill()
                    board.wait()
                    board.stdout.close()
                if status != 1 or len(err.splitlines()) != 1 or out:
                    raise Failure("%s: exit %d, %r, %r" % (form, status, out, err))
        return True
    check(results, "a status reply of another form: the command exits 1 in one line",
          odd_status)


def run_second_board(s, results):
    def second():
        proc, log = s.start_board("second")
        wait_until(lambda: "this one takes no remote calls" in log_text(log),
                   "the second board's line in its log", timeout=30)
        ok, _ = board_call("Play", "uint32 8")(s)
        s.sounds(8, "effect 8 from the first board")
        wait_until(lambda: s.command("status") == (0, "playing 8", ""), "the first's status")
        s.stop_board(proc)
        board_call("Stop")(s)
        return ok and s.bus.has_owner(NAME)
    check(results, "a second board logs one line and serves nothing; the first answers", second)


def run_mpris(s, results):
    proc, _ = s.start_board("mpris", {"CLAPDECK_MPRIS": "on"})
    wait_until(lambda: s.bus.has_owner(MPRIS), "the MPRIS player", timeout=30)
    monitor_log = os.path.join(s.work, "mpris-monitor.log")
    monitor = cp.spawn(["gdbus", "monitor", "--address", s.bus.address, "--dest", MPRIS,
                        "--object-path", MPRIS_PATH], log=monitor_log)

    def player(prop):
        return s.bus.get(MPRIS, MPRIS_PATH, PLAYER, prop)

    def call(method):
        return s.bus.call(MPRIS, MPRIS_PATH, PLAYER + "." + method)

    def follows(status, can_play):
        wait_until(lambda: (player("PlaybackStatus"), player("CanPlay"))
                   == ("'%s'" % status, can_play), "PlaybackStatus " + status, timeout=5)

    def mpris_cases():
        follows("Stopped", "false")
        for method in ("Play", "PlayPause", "Pause"):
            call(method)
        follows("Stopped", "false")
        if sounding(s.recorder, EFFECT_TONES) is not None:
            raise Failure("a media key started a sound while stopped")
        board_call("Play", "uint32 14")(s)
        s.sounds(14, "effect 14")
        follows("Playing", "false")
        rows = [("PlayPause", "Paused", "true", None), ("Play", "Playing", "false", 14),
                ("Pause", "Paused", "true", None), ("PlayPause", "Playing", "false", 14),
                ("Stop", "Stopped", "false", None)]
        for method, status, can_play, heard in rows:
            mark = len(log_text(monitor_log))
            ok, text = call(method)
            if not ok:
                raise Failure(method + ": " + text)
            follows(status, can_play)
            s.sounds(heard, "%s after %s" % (heard, method))
            signal = "'PlaybackStatus': <'%s'>" % status
            wait_until(lambda: signal in log_text(monitor_log)[mark:],
                       "PropertiesChanged with " + signal)
        ok, text = call("Next")
        if ok or "NotSupported" not in text:
            raise Failure("Next: " + text)
        return s.bus.get(MPRIS, MPRIS_PATH, "org.mpris.MediaPlayer2", "DesktopEntry") \
            == "'org.clapdeck.Clapdeck'"
    try:
        check(results, "MPRIS: Pause/PlayPause/Play between Playing and Paused (with "
              "PropertiesChanged), Stop, no Play while stopped, Next refused", mpris_cases)
    finally:
        cp.kill(monitor)
        s.stop_board(proc)


def run_activate(s, board_wid, other, results):
    def activate():
        ok, text = s.bus.call(NAME, PATH, APP + ".Activate", "{}")
        if not ok:
            raise Failure(text)
        # Raised over the other program's window. (The focus follows only where the X server
        # takes the board's request: with no window manager, Qt's request carries the time of
        # the board's last event, older than the focus the other program was given.)
        wait_until(lambda: stacked_above(s.xvfb.display, board_wid, other.wid),
                   "the board raised over the other window")
        return True
    check(results, "Activate raises the window (the one call that does)", activate)


def stacked_above(display, upper, lower):
    order = top_level_order(display)
    return upper in order and lower in order and order.index(upper) > order.index(lower)


class FirstBoard:
    """The board the checks call, with another program's window in front of it and the
    board's signals recorded (gdbus monitor)."""

    def __init__(self, s):
        self.s = s
        self.proc, self.log = s.start_board("first")
        self.wid = wait_until(lambda: main_window(s.xvfb.display), "the main window")[0]
        wait_until(lambda: s.bus.has_owner(NAME), "the board's name on the bus", timeout=30)
        self.monitor_log = os.path.join(s.work, "monitor.log")
        self.monitor = cp.spawn(["gdbus", "monitor", "--address", s.bus.address, "--dest", NAME,
                                 "--object-path", PATH], log=self.monitor_log)
        self.other = OtherWindow(s.xvfb.display)
        self.other.take_focus()

    def stop(self):
        self.other.stop()
        cp.kill(self.monitor)
        if self.proc in self.s.boards:
            self.s.stop_board(self.proc)
        print("---- the first board's log\n" + log_text(self.log)[-3000:])


def check_calls(s, b, results):
    check(results, "the other program is in front", lambda: b.other.is_in_front(b.wid))
    ok, xml = s.bus.call(NAME, PATH, "org.freedesktop.DBus.Introspectable.Introspect")
    check(results, "introspectable: the board's interface and org.freedesktop.Application",
          lambda: ok and BOARD in xml and APP in xml and 'name="Play"' in xml)
    run_calls(s, b.wid, b.other, b.monitor_log, results)


def check_name(s, b, results):
    check(results, "no MPRIS player without CLAPDECK_MPRIS=on",
          lambda: not s.bus.has_owner(MPRIS))
    s.stop_board(b.proc)
    check(results, "the name goes with the board", lambda: wait_until(
        lambda: not s.bus.has_owner(NAME), "the name released"))


def check_volume(s, b, results):
    """The slider, moved by the host: Volume follows, with PropertiesChanged."""
    def volume():
        maximum = s.bus.get(NAME, PATH, BOARD, "VolumeMaximum")
        if s.bus.get(NAME, PATH, BOARD, "Volume") != maximum:
            raise Failure("the volume at start is not the saved 100: %s of %s"
                          % (s.bus.get(NAME, PATH, BOARD, "Volume"), maximum))
        _, x, y = main_window(s.xvfb.display)
        # The wheel over the slider: the host's hand, with no keyboard focus needed.
        mark = len(log_text(b.monitor_log))
        cp.run(["xdotool", "mousemove", str(x + 581 + 75), str(y + 424 + 11),
                "click", "--repeat", "3", "5"], env=xenv(s.xvfb.display))
        wait_until(lambda: s.bus.get(NAME, PATH, BOARD, "Volume") != maximum,
                   "Volume to leave %s after the wheel on the slider" % maximum)
        now = s.bus.get(NAME, PATH, BOARD, "Volume")
        wait_until(lambda: "'Volume': <%s>" % now in log_text(b.monitor_log)[mark:],
                   "PropertiesChanged with Volume %s" % now)
        return True
    check(results, "Volume follows the slider, with PropertiesChanged", volume)


# (name, whether it calls the first board, body): run in this order, or one alone by name.
CHECKS = [
    ("calls", True, check_calls),
    ("refusals", True, lambda s, b, results: run_refusals(s, results)),
    ("command", True, lambda s, b, results: run_command_codes(s, results)),
    ("no_board", False, lambda s, b, results: run_no_board(s, results)),
    ("odd_status", False, lambda s, b, results: run_odd_status(s, results)),
    ("second_board", True, lambda s, b, results: run_second_board(s, results)),
    ("activate", True, lambda s, b, results: run_activate(s, b.wid, b.other, results)),
    ("volume", True, check_volume),
    ("name_released", True, check_name),
    ("mpris", False, lambda s, b, results: run_mpris(s, results)),
]


def run(program, remote, work, selected):
    results = []
    with Session(program, remote, work) as s:
        board = None
        try:
            for name, needs_board, body in CHECKS:
                if name not in selected:
                    continue
                if needs_board and (board is None or board.proc not in s.boards):
                    board = FirstBoard(s)
                elif name == "mpris" and board is not None:
                    board.stop()  # the player needs the name free
                    board = None
                body(s, board, results)
        finally:
            if board is not None:
                board.stop()
    failed = [name for name, ok, _ in results if not ok]
    print("%d checks, %d failed" % (len(results), len(failed)))
    return 1 if failed or not results else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program")
    parser.add_argument("--remote")
    parser.add_argument("--check", help="run this check alone (see --entries)")
    parser.add_argument("--entries", action="store_true", help="list the checks, one a line")
    args = parser.parse_args()
    names = [name for name, _, _ in CHECKS]
    if args.entries:
        print("\n".join(names))
        return 0
    if not args.program:
        parser.error("--program is needed")
    if args.check and args.check not in names:
        parser.error("no check %r: %s" % (args.check, ", ".join(names)))
    remote = args.remote or os.path.join(os.path.dirname(args.program), "clapdeck-remote")
    with tempfile.TemporaryDirectory(prefix="clapdeck-remote-test-") as work:
        return run(os.path.abspath(args.program), os.path.abspath(remote), work,
                   [args.check] if args.check else names)


if __name__ == "__main__":
    sys.exit(main())
