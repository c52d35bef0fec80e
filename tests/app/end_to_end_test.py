#!/usr/bin/env python3
"""The board as a user meets it: the built program in a temporary program folder with fixture
effects, under a private Xvfb, playing into a private PulseAudio null sink whose monitor is
recorded. Buttons are clicked with xdotool at their places on the screen; the Pause and Stop
buttons are read off the screen.

Checks: button n sounds effect n; a second click cuts the first; Pause silences and a second
Pause resumes; Stop silences; Pause and Stop follow the play state; closing the window ends the
process with status 0; SIGTERM ends it with status 0; with no sound server the "初始化错误"
dialog shows and the board stays usable; a click sent the moment the window maps (while the web
strip's browser is still starting) sounds its effect; the web strip takes no browser switch from
the command line and a stopped strip does not hold up the board's end; the info page's own sound
waits for a click in it.

The cases share one Xvfb and one program folder, made for those that run; each can run alone.

Usage: end_to_end_test.py --program build/Clapdeck/Clapdeck [--list] [--check NAME]...
"""
import argparse
import contextlib
import io
import math
import os
import re
import shutil
import signal
import socket
import struct
import sys
import tempfile
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import child_process as cp  # noqa: E402
import program_folder  # noqa: E402
from info_pages import InfoPages  # noqa: E402
from named_checks import Abort, Group, add_arguments, run  # noqa: E402
import pulse_sandbox as ps  # noqa: E402
from board_ui import (Board, Failure, check, close_window, dialog_window,  # noqa: E402
                      main_window, recent_mono, rms, similar, sounding, tone_power, visible_windows,
                      wait_exit, wait_until, xenv)
from x11 import X11  # noqa: E402
from xvfb import Xvfb  # noqa: E402

RATE = ps.RATE
# Fixture effects: a steady tone per effect, distinct frequencies.
EFFECT_TONES = {1: 440.0, 8: 660.0, 14: 990.0, 49: 1320.0}
EFFECT_SECONDS = 6


# ---- sound analysis --------------------------------------------------------------------

# ---- the program -----------------------------------------------------------------------

# The program folder's name is not UTF-8 ("测试" in GBK, as an archive unpacked from a Chinese
# Windows machine leaves it): the board must find its sounds and Config.ini by the bytes.
FOLDER_NAME = b"\xb2\xe2\xca\xd4"


def make_program_folder(program, work):
    return program_folder.make_program_folder(
        os.fsencode(program), os.path.join(os.fsencode(work), FOLDER_NAME),
        {n: (EFFECT_SECONDS, "sine", freq, "vol", "0.5") for n, freq in EFFECT_TONES.items()})


def config_ini(executable):
    """The bytes of Config.ini beside the program, or None."""
    path = os.path.join(os.path.dirname(executable), b"Config.ini")
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def start_program(executable, display, work, extra_env, args=()):
    home = os.path.join(work, "home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=home,
               QT_QPA_PLATFORM="xcb")
    env.pop("PULSE_SERVER", None)
    env.update(extra_env)
    for name in [name for name, value in env.items() if value is None]:
        del env[name]
    return cp.spawn([executable, *args], env=env, log=os.path.join(work, "program.log"))


def program_log(work):
    """What the program wrote to stdout and stderr so far (every case appends to one file)."""
    try:
        with open(os.path.join(work, "program.log"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


# ---- the cases ---------------------------------------------------------------------------

def recorded_sound_server():
    """A private PulseAudio whose sink's monitor is recorded, past the null sink's warm-up."""
    pulse = ps.PulseSandbox().start()
    try:
        recorder = ps.MonitorRecorder(pulse, latency_ms=10)
        # The null sink renders ahead while it warms up; let that pass.
        wait_until(lambda: recorder.frames() > 3 * RATE, "the recorder to warm up")
        return pulse, recorder
    except BaseException:
        pulse.stop()
        raise


def case_playing(executable, display, work, results):
    pulse, recorder = recorded_sound_server()
    proc = None
    try:
        proc = start_program(executable, display, work, {"PULSE_SERVER": pulse.server})
        wid, x, y = wait_until(lambda: main_window(display), "the main window")
        if dialog_window(display):
            raise Failure("a message box opened although the sound server runs")
        board = Board(display, wid, x, y)
        board.wait_painted()
        idle_enabled, pause_caption = board.pause_look()
        check(results, "Pause and Stop disabled at start",
              lambda: not idle_enabled and not board.stop_enabled())
        board.volume_full()

        def sounds(n):
            return wait_until(lambda: sounding(recorder, EFFECT_TONES) == n, "effect %s to sound" % n)

        def follows(enabled, caption_is_pause, what):
            def state():
                on, mask = board.pause_look()
                return (on == enabled and board.stop_enabled() == enabled
                        and similar(mask, pause_caption) == caption_is_pause)
            wait_until(state, what, timeout=5)
            return True

        def case_buttons():
            for n in (1, 8, 49):
                board.click_effect(n)
                sounds(n)
            return True

        check(results, "button n sounds effect n (1, 8, 49)", case_buttons)
        check(results, "Pause/Stop enabled, caption 暂停 while playing",
              lambda: follows(True, True, "Pause and Stop to be enabled"))

        def case_cut():
            board.click_effect(14)
            sounds(14)
            # The old effect stays cut off: judged again 0.15 s of the sink's sound later.
            recorder.wait_frames(recorder.frames() + int(0.15 * RATE))
            return sounding(recorder, EFFECT_TONES) == 14
        check(results, "a second click cuts the first", case_cut)

        def case_pause():
            board.click_pause()
            wait_until(lambda: sounding(recorder, EFFECT_TONES) is None, "silence after Pause")
            follows(True, False, "the Pause caption 播放")
            board.click_pause()
            sounds(14)
            follows(True, True, "the Pause caption 暂停 again")
            return True
        check(results, "Pause silences, Pause again resumes; caption follows", case_pause)

        def case_stop():
            board.click_stop()
            wait_until(lambda: sounding(recorder, EFFECT_TONES) is None, "silence after Stop")
            follows(False, True, "Pause and Stop disabled after Stop")
            return True
        check(results, "Stop silences; Pause/Stop disabled", case_stop)

        def case_silent_button():
            # A button whose file is missing stays silent, as it must, but says why.
            board.click_effect(2)
            return wait_until(lambda: b"Sound/2.mp3: missing" in program_log(work),
                              "the refused file in the program's log")
        check(results, "a missing effect is silent and its reason is in the log",
              case_silent_button)

        def case_close():
            close_window(display, wid)
            if wait_exit(proc, "close") != 0:
                return False
            saved = config_ini(executable)
            if saved != b"[App]\nVolume=100\n":
                raise Failure("Config.ini after close: %r" % saved)
            return True
        check(results, "closing the window ends with status 0 and saves Config.ini",
              case_close)
    finally:
        cp.kill(proc)
        if recorder:
            recorder.stop()
        pulse.stop()


def case_microphone(executable, display, work, results):
    """内放: a call program records the board's clapdeck_mic while the host clicks."""
    pulse, recorder = recorded_sound_server()
    call = proc = None
    try:
        proc = start_program(executable, display, work, {"PULSE_SERVER": pulse.server})
        wid, x, y = wait_until(lambda: main_window(display), "the main window")
        board = Board(display, wid, x, y)
        board.wait_painted()

        def mics():
            return [line for line in pulse.pactl("list", "short", "sources").splitlines()
                    if "\tclapdeck_mic\t" in line]

        def run_case():
            nonlocal call
            wait_until(lambda: len(mics()) == 1, "clapdeck_mic to be listed")
            call = ps.MonitorRecorder(pulse, latency_ms=10, device="clapdeck_mic")
            wait_until(lambda: call.frames() > RATE // 4, "the call program's first sound")
            board.click_effect(8)
            wait_until(lambda: sounding(call, EFFECT_TONES) == 8 and sounding(recorder, EFFECT_TONES) == 8,
                       "effect 8 on clapdeck_mic and on the speakers")
            board.click_stop()
            wait_until(lambda: sounding(call, EFFECT_TONES) is None, "silence on clapdeck_mic after Stop")
            call.stop()
            proc.send_signal(signal.SIGTERM)
            if wait_exit(proc, "SIGTERM") != 0:
                return False
            left = [m for m in pulse.pactl("list", "short", "modules").splitlines()
                    if "clapdeck.owner=" in m]
            if left:
                raise Failure("modules left after SIGTERM: %s" % left)
            return not mics()
        check(results, "a call program recording clapdeck_mic hears the click; SIGTERM takes "
              "clapdeck_mic along", run_case)
    finally:
        cp.kill(proc)
        if call:
            call.stop()
        recorder.stop()
        pulse.stop()


def case_click_at_map(executable, display, work, results):
    """A host who starts the board and clicks at once: the click, sent the moment the window
    maps, sounds its effect. Judged on the sink, not timed."""
    ini = os.path.join(os.path.dirname(executable), b"Config.ini")
    with open(ini, "wb") as f:
        f.write(b"[App]\nVolume=100\n")
    pulse = ps.PulseSandbox().start()
    recorder = proc = watch = None
    try:
        recorder = ps.MonitorRecorder(pulse, latency_ms=10)
        wait_until(lambda: recorder.frames() > 3 * RATE, "the recorder to warm up")
        # Clicks through XTest from this process: nothing between the map and the click.
        watch = X11(display)

        def run_case():
            nonlocal proc
            proc = start_program(executable, display, work, {"PULSE_SERVER": pulse.server})
            place = cp.wait_until(lambda: watch.mapped_window((747, 470)), 20, 0.001)
            if not place:
                raise Failure("the window did not map")
            watch.click(place[0] + 16 + 48, place[1] + 72 + 15)  # Button1, at once
            wait_until(lambda: sounding(recorder, EFFECT_TONES) == 1, "effect 1 to sound")
            proc.send_signal(signal.SIGTERM)
            return wait_exit(proc, "SIGTERM after the click") == 0
        check(results, "a click the moment the window maps sounds its effect", run_case)
    finally:
        cp.kill(proc)
        if watch:
            watch.close()
        if recorder:
            recorder.stop()
        pulse.stop()
        os.remove(ini)


def children(pid):
    """pid's direct children as (pid, name) pairs."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            if int(stat[stat.rindex(")") + 2:].split()[1]) == pid:
                found.append((int(entry), name))
    return found


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def case_web_strip(executable, display, work, results):
    """The web strip loads the info page once: on X11 in a process of its own that ends with the
    board, elsewhere (here Qt's offscreen platform, as on Wayland) in the board's process. A
    strip that has stopped (or hangs) does not hold up the board's end."""
    ini = os.path.join(os.path.dirname(executable), b"Config.ini")
    for platform, own_process in (("xcb", True), ("offscreen", False)):
        pages = InfoPages()
        proc = None
        try:
            def run_case():
                nonlocal proc
                env = dict(pages.env(), SDL_AUDIODRIVER="dummy", QT_QPA_PLATFORM=platform,
                           QT_LOGGING_RULES="clapdeck.*.info=true")
                if os.path.exists(ini):
                    os.remove(ini)
                proc = start_program(executable, display, work, env)
                if not cp.wait_until(lambda: pages.paths, 30, 0.05):
                    with open(os.path.join(work, "program.log"), errors="replace") as f:
                        said = [line.rstrip() for line in f
                                if "clapdeck.banner" in line or "strip" in line
                                or "ERROR" in line]
                    raise Failure("no request for the info page in 30 s; the program said: "
                                  + " | ".join(said[-8:]))
                once = cp.holds(lambda: len(pages.paths) == 1, 1)
                if not once or not pages.paths[0].startswith("/clapdeck/showinfo.php?"):
                    raise Failure("requests: %r" % pages.paths)
                strips = [pid for pid, name in children(proc.pid) if name == "clapdeck-strip"]
                if bool(strips) != own_process:
                    raise Failure("children: %r" % children(proc.pid))
                for pid in strips:
                    os.kill(pid, signal.SIGSTOP)
                proc.send_signal(signal.SIGTERM)
                if wait_exit(proc, "SIGTERM") != 0:
                    return False
                if config_ini(executable) is None:
                    raise Failure("Config.ini was not saved at the end")
                return cp.wait_until(
                    lambda: not any(os.path.exists("/proc/%d" % pid) for pid in strips), 10, 0.05)
            check(results, "the web strip loads the info page once (%s)" % platform, run_case)
        finally:
            cp.kill(proc)
            pages.close()


def case_command_line(executable, display, work, results):
    """Chromium's switches on the board's command line reach no browser, in the strip's process
    or in the board's. (Qt WebEngine reads them only where QTWEBENGINE_CHROMIUM_FLAGS is unset.)"""
    for platform in ("xcb", "offscreen"):
        proc = None
        try:
            def run_case():
                nonlocal proc
                debugging = free_port()
                env = {"SDL_AUDIODRIVER": "dummy", "QT_QPA_PLATFORM": platform,
                       "QT_LOGGING_RULES": "clapdeck.*.info=true",
                       "QTWEBENGINE_CHROMIUM_FLAGS": None}
                if os.geteuid() == 0:
                    env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
                said = len(program_log(work))
                proc = start_program(executable, display, work, env, args=[
                    "--webEngineArgs", "--disable-gpu", "--remote-debugging-port=%d" % debugging])
                # The info page's host is not reached from here: its load fails, after the
                # browser (and any DevTools server it was told to open) has started.
                wait_until(lambda: re.search(rb"(could not load|loaded) http",
                                             program_log(work)[said:]),
                           "the strip's first load", 30)
                if not cp.holds(lambda: not listening(debugging), 1):
                    raise Failure("the browser took a switch from the command line: DevTools "
                                  "listen on %d" % debugging)
                proc.send_signal(signal.SIGTERM)
                return wait_exit(proc, "SIGTERM") == 0
            check(results, "no browser switch from the command line (%s)" % platform, run_case)
        finally:
            cp.kill(proc)


def tone_wav(freq, seconds):
    """A 16-bit stereo WAV file's bytes: a sine at freq, half of full scale."""
    frames = bytearray()
    for i in range(int(seconds * RATE)):
        v = int(16383 * math.sin(2 * math.pi * freq * i / RATE))
        frames += struct.pack("<hh", v, v)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(bytes(frames))
    return out.getvalue()


def case_page_sound(executable, display, work, results):
    """An info page that tries to play a tone by itself stays silent in the show; after a click
    in the strip it may play."""
    page = (b"<html><body style='margin:0'><audio id=a src='/tone.wav' autoplay loop></audio>"
            b"<div style='width:100%;height:60px' onclick='a.play()'>info</div></body></html>")
    pages = InfoPages(page, {"/tone.wav": ("audio/wav", tone_wav(880, 2.0))})
    pulse, recorder = recorded_sound_server()
    proc = None
    try:
        proc = start_program(executable, display, work,
                             dict(pages.env(), PULSE_SERVER=pulse.server))
        wid, x, y = wait_main_window(proc, display, work)
        board = Board(display, wid, x, y)

        def run_case():
            wait_until(lambda: pages.paths, "the info page's request", 30)
            # Loaded, drawn, and its tone had its chance: silent all along.
            if not cp.holds(lambda: rms(recent_mono(recorder, 2.5)) <= 0.01, 4, 0.1):
                raise Failure("the page played its tone by itself")
            board.click_at(300, 10)  # inside the strip (8 to 61 from the window's top)
            wait_until(lambda: tone_power(recent_mono(recorder, 0.1), 880) > 0.6,
                       "the page's tone after a click in it", 15)
            return True
        check(results, "the info page plays sound only after a click in it", run_case)
        close_window(display, wid)
        wait_exit(proc, "close")
    finally:
        cp.kill(proc)
        if recorder:
            recorder.stop()
        pulse.stop()
        pages.close()


def wait_main_window(proc, display, work):
    """The main window, or a failure that says what the program was doing instead."""
    try:
        # Start-up speed is the start benchmark's business; here a slow first start on a busy
        # machine must not read as a program that never shows its window.
        return wait_until(lambda: main_window(display), "the main window", timeout=30.0)
    except Failure as e:
        state = "running" if proc.poll() is None else "exited with %s" % proc.returncode
        said = program_log(work)[-800:].decode(errors="replace").replace("\n", " | ")
        raise Failure("%s (program %s; windows %s; its log ends: %s)"
                      % (e, state, visible_windows(display), said)) from None


def case_sigterm(executable, display, work, results):
    def run_case():
        proc = start_program(executable, display, work, {"SDL_AUDIODRIVER": "dummy"})
        wait_main_window(proc, display, work)
        proc.send_signal(signal.SIGTERM)
        status = wait_exit(proc, "SIGTERM")
        return status == 0 and not main_window(display)
    check(results, "SIGTERM ends the program with status 0", run_case)


def case_sigterm_during_message(executable, display, work, results):
    """SIGTERM while "初始化错误" is open, before the volume was restored: Config.ini stays."""
    ini = os.path.join(os.path.dirname(executable), b"Config.ini")
    with open(ini, "wb") as f:
        f.write(b"[App]\nVolume=35\n")
    proc = start_program(executable, display, work, {
        "PULSE_SERVER": "unix:" + os.path.join(work, "no-such-server"),
        "SDL_AUDIODRIVER": "pulseaudio"})
    try:
        def run_case():
            wait_until(lambda: dialog_window(display), "the 初始化错误 dialog")
            proc.send_signal(signal.SIGTERM)
            status = wait_exit(proc, "SIGTERM during the message")
            saved = config_ini(executable)
            if saved != b"[App]\nVolume=35\n":
                raise Failure("Config.ini after SIGTERM: %r" % saved)
            return status == 0
        check(results, "SIGTERM during 初始化错误 ends at once and leaves Config.ini", run_case)
    finally:
        cp.kill(proc)
        os.remove(ini)


def case_no_sound_server(executable, display, work, results):
    proc = start_program(executable, display, work, {
        "PULSE_SERVER": "unix:" + os.path.join(work, "no-such-server"),
        "SDL_AUDIODRIVER": "pulseaudio"})
    try:
        def run_case():
            dialog = wait_until(lambda: dialog_window(display), "the 初始化错误 dialog")
            types = cp.run(["xprop", "-id", str(dialog), "_NET_WM_WINDOW_TYPE"],
                           env=xenv(display))
            if "DIALOG" not in types:
                raise Failure("not a dialog: " + types)
            cp.run(["xdotool", "windowfocus", "--sync", str(dialog), "key", "Return"],
                   env=xenv(display))
            wid, x, y = wait_until(lambda: main_window(display), "the main window")
            board = Board(display, wid, x, y)
            board.click_effect(1)  # nothing plays, nothing breaks
            board.click_effect(8)
            if not cp.holds(lambda: proc.poll() is None and not dialog_window(display), 0.5,
                            0.1):
                return False
            if b"no output" not in program_log(work):
                raise Failure("the log does not say why there is no sound")
            close_window(display, wid)
            return wait_exit(proc, "close") == 0
        check(results, "no sound server: 初始化错误 shown, board usable, closes", run_case)
    finally:
        cp.kill(proc)


class Fixture:
    """What the cases share: a private Xvfb, the program folder, the work folder with the
    program's log, and the verdicts as board_ui.check keeps them."""

    def __init__(self, display, executable, work):
        self.display = display
        self.executable = executable
        self.work = work
        self.results = []

    def run_case(self, case):
        case(self.executable, self.display, self.work, self.results)


@contextlib.contextmanager
def start_board(args):
    if not os.path.exists(args.program):
        print("not built: " + args.program + " (build the clapdeck_program target)")
        raise Abort()
    work = tempfile.mkdtemp(prefix="clapdeck-e2e-")
    fixture = None
    try:
        with Xvfb() as x:
            fixture = Fixture(x.display, make_program_folder(args.program, work), work)
            yield fixture
    finally:
        log = os.path.join(work, "program.log")
        if fixture and any(not ok for _, ok, _ in fixture.results) and os.path.exists(log):
            print("---- program output ----")
            print(open(log, errors="replace").read()[-3000:])
        shutil.rmtree(work, ignore_errors=True)


# The cases, in the order a whole run takes them.
CASES = (
    ("no_sound_server", case_no_sound_server),
    ("sigterm", case_sigterm),
    ("web_strip", case_web_strip),
    ("page_sound", case_page_sound),
    ("command_line", case_command_line),
    ("sigterm_during_message", case_sigterm_during_message),
    ("click_at_map", case_click_at_map),
    ("playing", case_playing),
    ("microphone", case_microphone),
)


def groups():
    board = Group("board", start_board)
    for name, case in CASES:
        board.add(name, lambda f, case=case: f.run_case(case))
    return [board]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--program", help="the built program (build/Clapdeck/Clapdeck)")
    add_arguments(parser)
    args = parser.parse_args()
    if not (args.list or args.entries) and not args.program:
        parser.error("--program is required")
    return run(groups(), args)


if __name__ == "__main__":
    sys.exit(main())
