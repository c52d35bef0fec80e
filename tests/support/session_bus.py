"""A private D-Bus session bus (dbus-daemon --session), and calls on it through gdbus."""
import os
import re
import signal
import subprocess


class SessionBus:
    def __init__(self):
        self.address = None
        self.pid = None

    def start(self):
        # The forked daemon keeps the pipe open: read its two lines, not to the end.
        proc = subprocess.Popen(["dbus-daemon", "--session", "--fork", "--print-address=1",
                                 "--print-pid=1", "--nopidfile"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL, text=True)
        try:
            self.address = proc.stdout.readline().strip()
            self.pid = int(proc.stdout.readline().strip())
        finally:
            proc.stdout.close()
            proc.wait(timeout=15)
        if not self.address.startswith("unix:"):
            raise RuntimeError("dbus-daemon gave no address: %r" % self.address)
        return self

    def stop(self):
        if self.pid:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.pid = None

    def env(self, base=None):
        env = dict(os.environ if base is None else base, DBUS_SESSION_BUS_ADDRESS=self.address)
        return env

    def call(self, dest, path, method, *args, timeout=5):
        """gdbus call: (ok, text), the text being the reply or the error (with its name)."""
        argv = ["gdbus", "call", "--address", self.address, "--dest", dest,
                "--object-path", path, "--method", method, "--timeout", str(timeout), *args]
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 10)
        return proc.returncode == 0, (proc.stdout if proc.returncode == 0 else proc.stderr).strip()

    def send(self, dest, path, method, *args, timeout=5):
        """dbus-send, for arguments of any type whatever the method's signature: (ok, text).
        (--bus registers on the bus; --address would not.)"""
        argv = ["dbus-send", "--bus=" + self.address, "--print-reply",
                "--reply-timeout=%d" % (timeout * 1000), "--dest=" + dest, path, method, *args]
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=timeout + 10)
        return proc.returncode == 0, (proc.stdout if proc.returncode == 0 else proc.stderr).strip()

    def has_owner(self, name):
        ok, text = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus.NameHasOwner", name)
        return ok and "true" in text

    def get(self, dest, path, interface, prop):
        """A property's value as gdbus prints it, inside its <...> ('playing', uint32 14), or
        None on an error."""
        ok, text = self.call(dest, path, "org.freedesktop.DBus.Properties.Get", interface, prop)
        if not ok:
            return None
        m = re.match(r"^\(<(.*)>,\)$", text)
        return m.group(1) if m else text

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
