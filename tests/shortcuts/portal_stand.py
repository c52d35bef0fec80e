"""The desktop portal as the board meets it, on a private session bus: Debian's own
xdg-desktop-portal frontend with fake_portal_backend.py behind it, in one of its profiles.

    with PortalStand("kde527") as portal:
        env = portal.env(base)            # DBUS_SESSION_BUS_ADDRESS on the private bus
        portal.backend().Press("effect-14")
        portal.restart_frontend()         # the portal goes and comes back

For a C++ test: `portal_stand.py --profile kde527` prints the bus's address on a line of its
own once the portal answers, and stops everything on SIGTERM.
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import child_process as cp  # noqa: E402

FRONTEND = "/usr/libexec/xdg-desktop-portal"
PORTAL_NAME = "org.freedesktop.portal.Desktop"
BACKEND_NAME = "org.freedesktop.impl.portal.desktop.clapdecktest"
DESKTOP = "clapdecktest"


class PortalStand:
    def __init__(self, profile):
        self.profile = profile
        self.dir = tempfile.mkdtemp(prefix="clapdeck-portal-")
        self.address = None
        self.bus_pid = None
        self.backend_proc = None
        self.frontend = None
        self.bus = None

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env.update({"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_CURRENT_DESKTOP": DESKTOP})
        return env

    def _portal_file(self):
        folder = os.path.join(self.dir, "portals")
        os.makedirs(folder)
        interfaces = ("org.freedesktop.impl.portal.GlobalShortcuts" if self.profile != "none"
                      else "org.freedesktop.impl.portal.Inhibit")
        with open(os.path.join(folder, "clapdecktest.portal"), "w") as f:
            f.write("[portal]\nDBusName=%s\nInterfaces=%s\nUseIn=%s\n"
                    % (BACKEND_NAME, interfaces, DESKTOP))
        return folder

    def start(self):
        portals = self._portal_file()
        out = cp.run(["dbus-daemon", "--session", "--fork", "--print-address=1",
                      "--print-pid=1"], env=dict(os.environ, XDG_DESKTOP_PORTAL_DIR=portals,
                                                 XDG_CURRENT_DESKTOP=DESKTOP))
        self.address, pid = out.split()[:2]
        self.bus_pid = int(pid)
        self.portals = portals
        self.bus = dbus.bus.BusConnection(self.address)
        self.backend_proc = cp.spawn(
            [sys.executable, os.path.join(HERE, "fake_portal_backend.py"),
             "--profile", self.profile, "--name", BACKEND_NAME],
            env=self.env(), log=os.path.join(self.dir, "backend.log"))
        self._wait_name(BACKEND_NAME, "the fake backend")
        self.start_frontend()
        return self

    def start_frontend(self):
        env = self.env(dict(os.environ, XDG_DESKTOP_PORTAL_DIR=self.portals))
        self.frontend = cp.spawn([FRONTEND, "--replace"], env=env,
                                 log=os.path.join(self.dir, "frontend.log"))
        self._wait_name(PORTAL_NAME, "xdg-desktop-portal")

    def restart_frontend(self):
        """The portal killed, as in a crash, and started again."""
        cp.kill(self.frontend)
        if not cp.wait_until(lambda: not self.bus.name_has_owner(PORTAL_NAME), 10):
            raise RuntimeError("xdg-desktop-portal's name stayed")
        self.start_frontend()

    def _wait_name(self, name, what):
        if not cp.wait_until(lambda: self.bus.name_has_owner(name), 15, 0.02):
            raise RuntimeError(what + " did not come on the bus: " + self.log())

    def backend(self):
        """The fake backend's test controls."""
        return dbus.Interface(self.bus.get_object(BACKEND_NAME, "/org/freedesktop/portal/desktop"),
                              "org.clapdeck.test.FakeShortcuts")

    def log(self):
        said = ""
        for name in ("backend.log", "frontend.log"):
            try:
                with open(os.path.join(self.dir, name), errors="replace") as f:
                    said += name + ": " + f.read()[-1500:] + "\n"
            except OSError:
                pass
        return said

    def stop(self):
        cp.stop(self.frontend)
        cp.stop(self.backend_proc)
        if self.bus is not None:
            self.bus.close()
        if self.bus_pid:
            try:
                os.kill(self.bus_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--profile", choices=("kde527", "gnome48", "none"), required=True)
    args = parser.parse_args()
    with PortalStand(args.profile) as portal:
        # Blocked only now: the servers started above must not inherit the mask.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        print(portal.address, flush=True)
        signal.sigwait({signal.SIGTERM})
    return 0


if __name__ == "__main__":
    sys.exit(main())
