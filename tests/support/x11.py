"""libX11 and libXtst through ctypes, for the tests and benchmarks that read the X server or
click into it from their own process (no helper process between an event and its effect).

    x = X11(display)
    place = x.mapped_window((747, 470))      # (x, y) of a viewable top-level window
    t_ref = x.click(x0 + 64, y0 + 87)        # CLOCK_MONOTONIC ns just before the press
    x.close_window(wid)                      # as a window manager's close box does
    x.close()
"""
import ctypes
import time

VIEWABLE = 2  # XWindowAttributes.map_state
XK_SPACE, XK_RETURN = 0x20, 0xFF0D
CLIENT_MESSAGE = 33
_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


def _libraries():
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    xtst = ctypes.cdll.LoadLibrary("libXtst.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XQueryTree.argtypes = [
        ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
        ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
        ctypes.POINTER(ctypes.c_uint)]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
    x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_ulong),
                                   ctypes.POINTER(ctypes.c_int)]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x11.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
    xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int, ctypes.c_ulong]
    xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                          ctypes.c_ulong]
    xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                       ctypes.c_ulong]
    x11.XKeysymToKeycode.restype = ctypes.c_ubyte
    x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    return x11, xtst


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def answers(display):
    """True when an X client can connect to display."""
    x11, _ = _libraries()
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return False
    x11.XCloseDisplay(dpy)
    return True


class X11:
    """One connection to display. A window can go between listing and reading it: X errors
    are ignored on it."""

    def __init__(self, display):
        self.lib, self.xtst = _libraries()
        self._ignore = _ERROR_HANDLER(lambda dpy, event: 0)
        self.lib.XSetErrorHandler(self._ignore)
        self.dpy = self.lib.XOpenDisplay(display.encode())
        if not self.dpy:
            raise RuntimeError("cannot open " + display)
        self.root = self.lib.XDefaultRootWindow(self.dpy)
        self.attrs = ctypes.create_string_buffer(256)  # XWindowAttributes fits in 256 bytes

    def attributes(self, window):
        """(x, y, width, height, map_state) or None."""
        if not self.lib.XGetWindowAttributes(self.dpy, window, self.attrs):
            return None
        x, y, w, h = (ctypes.c_int.from_buffer(self.attrs, 4 * i).value for i in range(4))
        # map_state: the int at offset 92 of XWindowAttributes on LP64 (after x, y, width,
        # height, border_width, depth, visual*, root, class, bit_gravity, win_gravity,
        # backing_store, backing_planes, backing_pixel, save_under, colormap, map_installed).
        return x, y, w, h, ctypes.c_int.from_buffer(self.attrs, 92).value

    def mapped_window(self, size):
        """(x, y) of a viewable top-level window of size (width, height), or None."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.lib.XQueryTree(self.dpy, self.root, ctypes.byref(root),
                                   ctypes.byref(parent), ctypes.byref(children),
                                   ctypes.byref(count)):
            return None
        try:
            for i in range(count.value):
                a = self.attributes(children[i])
                if a and (a[2], a[3]) == tuple(size) and a[4] == VIEWABLE:
                    return a[0], a[1]
            return None
        finally:
            if children:
                self.lib.XFree(children)

    def focused_viewable(self):
        """The input focus is on a viewable window (not None, PointerRoot or the root)."""
        focus, revert = ctypes.c_ulong(), ctypes.c_int()
        self.lib.XGetInputFocus(self.dpy, ctypes.byref(focus), ctypes.byref(revert))
        if focus.value <= 1 or focus.value == self.root:
            return False
        a = self.attributes(focus.value)
        return bool(a) and a[4] == VIEWABLE

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        self.lib.XSync(self.dpy, 0)

    def press(self, hold_ms=0):
        """Press and release of button 1 at the pointer, flushed; returns the time taken just
        before the press went out or, when the button is held hold_ms, before the release
        (where the click is made)."""
        t_ref = time.monotonic_ns()
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 1, 0)
        if hold_ms:
            self.lib.XFlush(self.dpy)
            time.sleep(hold_ms / 1000)
            t_ref = time.monotonic_ns()
        self.xtst.XTestFakeButtonEvent(self.dpy, 1, 0, 0)
        self.lib.XFlush(self.dpy)
        return t_ref

    def key(self, keysym, hold_ms=0):
        """Press and release of the key for keysym (XK_SPACE, XK_RETURN) to the focused
        window, flushed; returns the time taken just before the press or, when the key is held
        hold_ms, before the release."""
        code = self.lib.XKeysymToKeycode(self.dpy, keysym)
        t_ref = time.monotonic_ns()
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 1, 0)
        if hold_ms:
            self.lib.XFlush(self.dpy)
            time.sleep(hold_ms / 1000)
            t_ref = time.monotonic_ns()
        self.xtst.XTestFakeKeyEvent(self.dpy, code, 0, 0)
        self.lib.XFlush(self.dpy)
        return t_ref

    def click(self, x, y):
        """Moves the pointer to (x, y) and clicks button 1 there: press() at once."""
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, x, y, 0)
        return self.press()

    def close_window(self, wid):
        """Asks the window to close, as a window manager's close box does (WM_DELETE_WINDOW)."""
        event = _XEvent()
        event.xclient.type = CLIENT_MESSAGE
        event.xclient.window = wid
        event.xclient.message_type = self.lib.XInternAtom(self.dpy, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = self.lib.XInternAtom(self.dpy, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(self.dpy, wid, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.dpy)

    def close(self):
        if self.dpy:
            self.lib.XCloseDisplay(self.dpy)
            self.dpy = None
