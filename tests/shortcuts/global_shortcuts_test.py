#!/usr/bin/env python3
"""The board's global shortcuts as a desktop drives them: the built program under a private
Xvfb, playing into a private PulseAudio null sink whose monitor is recorded, on a private
session bus.

Portal cases run Debian's real xdg-desktop-portal frontend with fake_portal_backend.py behind
it: the 51 shortcuts registered with their ids, captions and Shortcuts.ini's preferred triggers;
no settings opened at start on Plasma 5.27, one Bind on GNOME 48; Activated plays the effect, a
repeat before Deactivated is ignored; a portal restart is survived. X11 cases (no portal
backend): Shortcuts.ini's combinations grabbed while another window has the focus, which does
not get the key; with Num Lock or Caps Lock on; one another client holds skipped with one log
line; bad lines skipped; the grabs let go at exit; none under XWayland; CLAPDECK_SHORTCUTS=off.

Usage: global_shortcuts_test.py --program build/Clapdeck/Clapdeck
"""
import argparse
import ctypes
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import child_process as cp  # noqa: E402
import program_folder  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
import verdicts  # noqa: E402
from board_ui import Board, Failure, main_window, sounding, wait_until  # noqa: E402
from portal_stand import PortalStand  # noqa: E402
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402

RATE = ps.RATE
EFFECT_TONES = {8: 660.0, 14: 990.0}
CAPTIONS = {1: "鄙视声音", 8: "刀剑出鞘", 14: "鼓声", 49: "做人要厚道点"}
SHORTCUT_IDS = ["effect-%d" % n for n in range(1, 50)] + ["pause", "stop"]

XK = {"Control_L": 0xFFE3, "Alt_L": 0xFFE9, "Num_Lock": 0xFF7F, "Caps_Lock": 0xFFE5,
      "KP_0": 0xFFB0, "KP_1": 0xFFB1, "KP_4": 0xFFB4, "KP_8": 0xFFB8}
CONTROL_MASK, MOD1_MASK = 1 << 2, 1 << 3
KEY_PRESS, KEY_PRESS_MASK, FOCUS_CHANGE_MASK = 2, 1, 1 << 21


# ---- the board ---------------------------------------------------------------------------

class Run:
    """One board in a fresh program folder, with its private servers."""

    def __init__(self, program, work, display, shortcuts_ini=None):
        self.work = tempfile.mkdtemp(dir=work)
        self.executable = program_folder.make_program_folder(
            program, os.path.join(self.work, "board"),
            {n: (6, "sine", str(f), "vol", "0.5") for n, f in EFFECT_TONES.items()}, strip=False)
        if shortcuts_ini is not None:
            with open(os.path.join(self.work, "board", "Shortcuts.ini"), "w") as f:
                f.write(shortcuts_ini)
        self.display = display
        self.proc = None
        self.log_path = os.path.join(self.work, "board.log")

    def start(self, env, **extra):
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        env = dict(env, DISPLAY=self.display, HOME=home, QT_QPA_PLATFORM="xcb",
                   QT_LOGGING_RULES="clapdeck.shortcuts.info=true")
        env.update(extra)
        self.proc = cp.spawn([self.executable], env=env, log=self.log_path)

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_log(self, text, what, count=1):
        wait_until(lambda: self.log().count(text) >= count or self.proc.poll() is not None,
                   what)
        if self.log().count(text) < count:
            raise Failure("%s: the board said:\n%s" % (what, self.log()[-2000:]))

    def stop(self):
        status = cp.stop(self.proc)
        shutil.rmtree(self.work, ignore_errors=True)
        return status


def remote(ctx, env, *args):
    """clapdeck-remote's exit status, run beside the program."""
    command = os.path.join(os.path.dirname(ctx.program), "clapdeck-remote")
    return subprocess.run([command, *args], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, timeout=10).returncode


def wait_sounding(recorder, wanted, what, timeout=5.0):
    """True once the sink's monitor carries `wanted` (an effect number or None)."""
    return bool(cp.wait_until(lambda: sounding(recorder, EFFECT_TONES) == wanted, timeout, 0.02))


# ---- X11: a focused window of another program, and key presses -------------------------

class OtherClient:
    """Another program on the display: a window that takes the focus and records its key
    presses, and key grabs of its own."""

    def __init__(self, display):
        self.x = X11(display)
        lib = self.lib = self.x.lib
        lib.XCreateSimpleWindow.restype = ctypes.c_ulong
        lib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 \
            + [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
        lib.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        lib.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        lib.XSetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                       ctypes.c_ulong]
        lib.XPending.argtypes = [ctypes.c_void_p]
        lib.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                                 ctypes.c_int, ctypes.c_int, ctypes.c_int]
        self.window = None
        self.pressed = []  # keycodes of the KeyPress events the window got

    def code(self, name):
        return self.lib.XKeysymToKeycode(self.x.dpy, XK[name])

    def take_focus(self):
        dpy = self.x.dpy
        self.window = self.lib.XCreateSimpleWindow(dpy, self.x.root, 0, 0, 200, 100, 0, 0, 0)
        self.lib.XSelectInput(dpy, self.window, KEY_PRESS_MASK | FOCUS_CHANGE_MASK)
        self.lib.XMapRaised(dpy, self.window)
        self.lib.XSync(dpy, 0)
        focus, revert = ctypes.c_ulong(), ctypes.c_int()

        def focused():
            self.lib.XSetInputFocus(dpy, self.window, 1, 0)  # RevertToPointerRoot, CurrentTime
            self.lib.XSync(dpy, 0)
            self.lib.XGetInputFocus(dpy, ctypes.byref(focus), ctypes.byref(revert))
            return focus.value == self.window
        wait_until(focused, "the other window to take the focus")

    def read_events(self):
        """The window's events so far (the server has sent all it made before this sync)."""
        self.lib.XSync(self.x.dpy, 0)
        event = ctypes.create_string_buffer(192)
        while self.lib.XPending(self.x.dpy):
            self.lib.XNextEvent(self.x.dpy, event)
            if ctypes.c_int.from_buffer(event, 0).value == KEY_PRESS:
                self.pressed.append(ctypes.c_uint.from_buffer(event, 84).value)

    def chord(self, *names):
        """Presses the keys in order and lets go of them in the reverse order, synced."""
        codes = [self.code(n) for n in names]
        for code in codes:
            self.x.xtst.XTestFakeKeyEvent(self.x.dpy, code, 1, 0)
        for code in reversed(codes):
            self.x.xtst.XTestFakeKeyEvent(self.x.dpy, code, 0, 0)
        self.lib.XSync(self.x.dpy, 0)

    def grab(self, key, modifiers):
        """Grabs the combination on the root; True when the server granted it."""
        errors = []
        handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(
            lambda dpy, error: errors.append(1) or 0)
        self.lib.XSetErrorHandler(handler)
        self.lib.XGrabKey(self.x.dpy, self.code(key), modifiers, self.x.root, 0, 1, 1)
        self.lib.XSync(self.x.dpy, 0)
        self.lib.XSetErrorHandler(self.x._ignore)
        return not errors

    def close(self):
        self.x.close()


# ---- the cases ---------------------------------------------------------------------------

def recorded_sound_server():
    pulse = ps.PulseSandbox().start()
    recorder = ps.MonitorRecorder(pulse, latency_ms=10)
    wait_until(lambda: recorder.frames() > 3 * RATE, "the recorder to warm up")
    return pulse, recorder


def case_portal_kde527(ctx):
    """Plasma 5.27: registered from CreateSession, no Bind, Activated once a press, restart."""
    with PortalStand("kde527") as portal:
        run = Run(ctx.program, ctx.work, ctx.display, "[Shortcuts]\neffect-14=Ctrl+Alt+KP_4\n")
        try:
            run.start(portal.env(ctx.pulse.env))
            run.wait_log("51 shortcuts", "the session")
            backend = portal.backend()
            registered = [tuple(str(v) for v in row) for row in backend.Registered()]
            verdicts.check([r[0] for r in registered] == SHORTCUT_IDS,
                           "kde527: the 51 ids registered in order")
            described = {r[0]: r[1] for r in registered}
            verdicts.check(all(described.get("effect-%d" % n) == c for n, c in CAPTIONS.items())
                           and described.get("pause") == "暂停" and described.get("stop") == "停止",
                           "kde527: the buttons' captions as descriptions")
            triggers = {r[0]: r[2] for r in registered if r[2]}
            verdicts.check(triggers == {"effect-14": "CTRL+ALT+KP_4"},
                           "kde527: Shortcuts.ini's combination as the only preferred trigger")
            verdicts.check(int(backend.SettingsOpened()) == 0
                           and [str(c) for c in backend.Calls()] == ["CreateSession"]
                           and "listed by the session" in run.log(),
                           "kde527: no BindShortcuts, System Settings never opened at start")
            check_activation(ctx, backend)
            portal.restart_frontend()
            run.wait_log("51 shortcuts", "the session again", count=2)
            backend.Press("effect-8")
            verdicts.check(wait_sounding(ctx.recorder, 8, "effect 8"),
                           "kde527: after the portal restarted, Activated plays the effect")
            backend.Release("effect-8")
            verdicts.check(int(backend.SettingsOpened()) == 0,
                           "kde527: the new session opened no settings either")
        finally:
            run.stop()


def check_activation(ctx, backend):
    board = Board(ctx.display, *wait_until(lambda: main_window(ctx.display), "the window"))
    backend.Press("effect-14")
    verdicts.check(wait_sounding(ctx.recorder, 14, "effect 14"),
                   "portal: Activated effect-14 plays effect 14")
    backend.Release("effect-14")
    # Pause does what its button does, which can be clicked once the poll has seen the effect.
    wait_until(lambda: board.pause_look()[0], "Pause to be enabled")
    backend.Press("pause")
    verdicts.check(wait_sounding(ctx.recorder, None, "pause"), "portal: Activated pause pauses")
    # The key held: a second Activated before Deactivated. Taken as a press, it would resume,
    # and the real press after it would pause again.
    backend.Press("pause")
    backend.Release("pause")
    backend.Press("pause")
    verdicts.check(wait_sounding(ctx.recorder, 14, "effect 14 resumed"),
                   "portal: a repeated Activated is ignored until Deactivated")
    backend.Release("pause")
    backend.Press("stop")
    backend.Release("stop")
    verdicts.check(wait_sounding(ctx.recorder, None, "stop"), "portal: Activated stop stops")


def case_portal_gnome48(ctx):
    """GNOME 48: nothing from CreateSession, so one BindShortcuts."""
    with PortalStand("gnome48") as portal:
        run = Run(ctx.program, ctx.work, ctx.display)
        try:
            run.start(portal.env(ctx.pulse.env))
            run.wait_log("51 shortcuts bound", "the binding")
            backend = portal.backend()
            verdicts.check([str(c) for c in backend.Calls()] == ["CreateSession", "BindShortcuts"],
                           "gnome48: CreateSession, then one BindShortcuts")
            verdicts.check([str(r[0]) for r in backend.Registered()] == SHORTCUT_IDS,
                           "gnome48: the 51 ids bound")
            backend.Press("effect-14")
            verdicts.check(wait_sounding(ctx.recorder, 14, "effect 14"),
                           "gnome48: Activated effect-14 plays effect 14")
            backend.Release("effect-14")
            asked = remote(ctx, portal.env(ctx.pulse.env), "shortcuts")
            verdicts.check(asked == 0 and cp.wait_until(
                lambda: int(backend.SettingsOpened()) == 2, 10, 0.02)
                and [str(c) for c in backend.Calls()][2:] == ["CreateSession", "BindShortcuts"],
                "gnome48: clapdeck-remote shortcuts binds again, in a new session")
        finally:
            run.stop()


X11_SHORTCUTS = """[Shortcuts]
effect-14=Ctrl+Alt+KP_4
effect-8=CTRL+ALT+KP_8
effect-1=CTRL+ALT+KP_1
effect-2=HYPER+KP_2
stop=CTRL+ALT+KP_0
"""


def case_x11(ctx):
    """No portal backend on X11: Shortcuts.ini's combinations grabbed."""
    other = OtherClient(ctx.display)
    with PortalStand("none") as portal:
        run = Run(ctx.program, ctx.work, ctx.display, X11_SHORTCUTS)
        try:
            verdicts.check(other.grab("KP_1", CONTROL_MASK | MOD1_MASK),
                           "x11: another program holds Ctrl+Alt+KP_1 before the board starts")
            run.start(portal.env(ctx.pulse.env))
            run.wait_log("X11 key grabs: 3 of 4", "the grabs")
            log = run.log()
            verdicts.check(log.count("effect-1 CTRL+ALT+KP_1 skipped: another program holds it")
                           == 1, "x11: the combination another program holds: one log line")
            verdicts.check("line 5: effect-2=HYPER+KP_2" in log, "x11: a bad line is logged")
            verdicts.check(log.count("No GlobalShortcuts portal:") == 1,
                           "x11: the portal without GlobalShortcuts said once, in the log")
            check_grabbed_keys(ctx, other)
            verdicts.check(remote(ctx, portal.env(ctx.pulse.env), "shortcuts") == 1,
                           "x11: clapdeck-remote shortcuts is refused (nothing to open)")
        finally:
            status = run.stop()
        verdicts.check(status == 0 and other.grab("KP_4", CONTROL_MASK | MOD1_MASK),
                       "x11: the board let go of its grabs at exit")
    other.close()


def check_grabbed_keys(ctx, other):
    other.take_focus()
    other.chord("Control_L", "Alt_L", "KP_4")
    verdicts.check(wait_sounding(ctx.recorder, 14, "effect 14"),
                   "x11: Ctrl+Alt+KP_4 plays effect 14 while another window has the focus")
    other.read_events()
    verdicts.check(other.code("KP_4") not in other.pressed
                   and other.code("Control_L") in other.pressed,
                   "x11: the focused window got Ctrl but not the grabbed KP_4")
    # Each lock state from another effect or from silence, so that only the grab can make it.
    rows = [("Num Lock", ["Num_Lock"], "KP_8", 8), ("Caps Lock", ["Caps_Lock"], "KP_4", 14),
            ("Num Lock and Caps Lock", ["Num_Lock", "Caps_Lock"], "KP_8", 8)]
    board = Board(ctx.display, *wait_until(lambda: main_window(ctx.display), "the window"))
    for name, locks, key, effect in rows:
        # Stop does what its button does, which can be clicked once the poll has seen the effect.
        cp.wait_until(board.stop_enabled, 5, 0.02)
        other.chord("Control_L", "Alt_L", "KP_0")
        verdicts.check(wait_sounding(ctx.recorder, None, "stop"),
                       "x11: Ctrl+Alt+KP_0 stops (before %s)" % name)
        for lock in locks:
            other.chord(lock)
        other.chord("Control_L", "Alt_L", key)
        verdicts.check(wait_sounding(ctx.recorder, effect, "effect %d" % effect),
                       "x11: with %s on, Ctrl+Alt+%s plays effect %d" % (name, key, effect))
        for lock in locks:
            other.chord(lock)
    other.read_events()
    verdicts.check(not {other.code("KP_4"), other.code("KP_8"), other.code("KP_0")}
                   & set(other.pressed), "x11: the focused window got none of the grabbed keys")


def case_x11_modifiers_wake(ctx):
    """After a rest, a bound combination's modifiers going down wake the output ahead of its
    key, as the pointer's arrival on a button does."""
    other = OtherClient(ctx.display)
    with PortalStand("none") as portal:
        run = Run(ctx.program, ctx.work, ctx.display, X11_SHORTCUTS)
        try:
            other.x.move(0, 0)  # off the board's buttons
            run.start(portal.env(ctx.pulse.env), CLAPDECK_PULSE_REST_MS="300",
                      QT_LOGGING_RULES="clapdeck.shortcuts.info=true;clapdeck.playback.info=true")
            run.wait_log("X11 key grabs: 4 of 4", "the grabs")
            # The focus on another window (once the board's has shown and taken it): no key of
            # the board's own wakes it.
            wait_until(lambda: main_window(ctx.display), "the window")
            other.take_focus()
            run.wait_log("libpulse stream rests", "the output to rest")
            woken = run.log().count("libpulse stream awake")
            code = other.code("Control_L"), other.code("Alt_L")
            for key in code:
                other.x.xtst.XTestFakeKeyEvent(other.x.dpy, key, 1, 0)
            other.lib.XSync(other.x.dpy, 0)
            run.wait_log("libpulse stream awake", "the output to wake", count=woken + 1)
            verdicts.check(True, "x11: Ctrl+Alt down wakes a resting output before any key")
            for key in reversed(code):
                other.x.xtst.XTestFakeKeyEvent(other.x.dpy, key, 0, 0)
            other.lib.XSync(other.x.dpy, 0)
        finally:
            run.stop()
    other.close()


def case_x11_left_out(ctx):
    """Under XWayland, and with CLAPDECK_SHORTCUTS=off, the board grabs nothing."""
    rows = [("under XWayland", {"WAYLAND_DISPLAY": "wayland-clapdeck-test"},
             "No X11 key grabs under XWayland"),
            ("CLAPDECK_SHORTCUTS=off", {"CLAPDECK_SHORTCUTS": "off"}, "Global shortcuts off")]
    for name, extra, said in rows:
        other = OtherClient(ctx.display)
        with PortalStand("none") as portal:
            run = Run(ctx.program, ctx.work, ctx.display, X11_SHORTCUTS)
            try:
                run.start(dict(portal.env(ctx.pulse.env), **extra))
                run.wait_log(said, "the board to say why")
                verdicts.check(other.grab("KP_4", CONTROL_MASK | MOD1_MASK),
                               "x11 %s: Ctrl+Alt+KP_4 left to other programs" % name)
            finally:
                run.stop()
        other.close()


CASES = [case_portal_kde527, case_portal_gnome48, case_x11, case_x11_modifiers_wake,
         case_x11_left_out]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("cases", nargs="*", help="case names (all when none)")
    args = parser.parse_args()
    ctx = Context()
    ctx.program = os.path.abspath(args.program)
    ctx.work = tempfile.mkdtemp(prefix="clapdeck-shortcuts-")
    try:
        with Xvfb() as xvfb:
            ctx.display = xvfb.display
            ctx.pulse, ctx.recorder = recorded_sound_server()
            try:
                for case in CASES:
                    if args.cases and case.__name__ not in args.cases:
                        continue
                    try:
                        case(ctx)
                    except (Failure, RuntimeError) as e:
                        verdicts.check(False, "%s: %s" % (case.__name__, e))
            finally:
                ctx.recorder.stop()
                ctx.pulse.stop()
    finally:
        shutil.rmtree(ctx.work, ignore_errors=True)
    return verdicts.verdict()


if __name__ == "__main__":
    sys.exit(main())
