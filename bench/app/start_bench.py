#!/usr/bin/env python3
"""exec -> window mapped and focused, for the board and for a minimal Qt window started the
same way (own Xvfb, dummy audio driver, so no sound server is involved). Prints the medians
and their ratio; asserts nothing.

The moment taken is when the X input focus first sits on a viewable window of the program:
the board gives Button1 the focus before showing, so that is when Button1 holds the focus.
The board runs from a temporary copy of its program folder (program and Sound/), so the
build's own folder gets no Config.ini. Its web strip needs QTWEBENGINE_CHROMIUM_FLAGS and, as
root, QTWEBENGINE_DISABLE_SANDBOX; both are set here unless the caller set them.

Usage: start_bench.py --build build [--runs 15]
"""
import argparse
import ctypes
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
import child_process as cp  # noqa: E402
from xvfb import Xvfb  # noqa: E402


class X:
    def __init__(self, display):
        self.lib = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                            ctypes.POINTER(ctypes.c_int)]
        self.lib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                                  ctypes.c_char_p]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.dpy = self.lib.XOpenDisplay(display.encode())
        self.attrs = ctypes.create_string_buffer(256)  # XWindowAttributes fits in 256 bytes
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.root = self.lib.XDefaultRootWindow(self.dpy)

    def focused_viewable(self):
        focus = ctypes.c_ulong()
        revert = ctypes.c_int()
        self.lib.XGetInputFocus(self.dpy, ctypes.byref(focus), ctypes.byref(revert))
        if focus.value <= 1 or focus.value == self.root:  # None, PointerRoot or the root
            return False
        if not self.lib.XGetWindowAttributes(self.dpy, focus.value, self.attrs):
            return False
        # map_state: the int at offset 92 of XWindowAttributes on LP64 (after x, y, width,
        # height, border_width, depth, visual*, root, class, bit_gravity, win_gravity,
        # backing_store, backing_planes, backing_pixel, save_under, colormap, map_installed).
        map_state = ctypes.c_int.from_buffer(self.attrs, 92).value
        return map_state == 2  # IsViewable


def measure(executable, display, x, work):
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy", QT_QPA_PLATFORM="xcb",
               HOME=work, XDG_RUNTIME_DIR=work)
    env.setdefault("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu")
    if os.geteuid() == 0:  # Chromium's sandbox refuses to run as root
        env.setdefault("QTWEBENGINE_DISABLE_SANDBOX", "1")
    start = time.monotonic()
    proc = cp.spawn([executable], env=env)
    try:
        while not x.focused_viewable():
            if time.monotonic() - start > 20:
                raise RuntimeError("no focused window from " + executable)
            time.sleep(0.001)  # a busy poll would take a core from the program measured
        return (time.monotonic() - start) * 1000
    finally:
        cp.stop(proc)
        while x.focused_viewable():
            time.sleep(0.005)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    folder = os.path.join(args.build, "Clapdeck")
    minimal = os.path.join(args.build, "bench", "app", "bench_app_minimal_window")
    for path in (os.path.join(folder, "Clapdeck"), minimal):
        if not os.path.exists(path):
            print("not built: " + path)
            return 1
    work = tempfile.mkdtemp(prefix="clapdeck-bench-")
    os.chmod(work, 0o700)
    board = os.path.join(work, "prog", "Clapdeck")
    os.makedirs(os.path.join(work, "prog"))
    shutil.copy2(os.path.join(folder, "Clapdeck"), board)
    if os.path.isdir(os.path.join(folder, "Sound")):
        shutil.copytree(os.path.join(folder, "Sound"), os.path.join(work, "prog", "Sound"))
    try:
        with Xvfb() as xvfb:
            display = xvfb.display
            x = X(display)
            times = {"board": [], "minimal": []}
            measure(minimal, display, x, work)  # warm the file cache
            measure(board, display, x, work)
            for _ in range(args.runs):  # interleaved, so load changes hit both alike
                times["minimal"].append(measure(minimal, display, x, work))
                times["board"].append(measure(board, display, x, work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for name, values in times.items():
        print("%-8s exec -> window focused: median %.1f ms, min %.1f, max %.1f (n=%d)" % (
            name, statistics.median(values), min(values), max(values), len(values)))
    print("ratio board/minimal: %.2f" % (statistics.median(times["board"])
                                         / statistics.median(times["minimal"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
