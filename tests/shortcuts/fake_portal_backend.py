#!/usr/bin/env python3
"""A stand-in org.freedesktop.impl.portal.GlobalShortcuts backend for the real
xdg-desktop-portal frontend on a private session bus. It behaves as the desktops' own backends
are documented to:

  kde527   Plasma 5.27: the shortcuts come from CreateSession's "shortcuts" option and come back
           in its results; every BindShortcuts opens System Settings (counted).
  gnome48  GNOME 48: CreateSession registers nothing; BindShortcuts registers and opens the
           desktop's dialog (counted), once a session (a second one fails).
  none     no GlobalShortcuts at all (the portal file does not list it).

The test drives it through org.clapdeck.test.FakeShortcuts on the same object: Press(id) and
Release(id) emit Activated and Deactivated for the newest session; Registered() is the list
the board gave, as (id, description, preferred_trigger); SettingsOpened() counts the dialogs;
Calls() names the backend calls made, in order.

Usage: fake_portal_backend.py --profile kde527 --name org.freedesktop.impl.portal.desktop.x
"""
import argparse
import time

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

IMPL = "org.freedesktop.impl.portal.GlobalShortcuts"
CONTROL = "org.clapdeck.test.FakeShortcuts"
PROPERTIES = "org.freedesktop.DBus.Properties"
PATH = "/org/freedesktop/portal/desktop"


def shortcut_list(shortcuts):
    """shortcuts as the backend hands them back: id, description and a trigger description."""
    return dbus.Array(
        [dbus.Struct((sid, {"description": dbus.String(props.get("description", "")),
                            "trigger_description": dbus.String(
                                props.get("preferred_trigger", ""))}),
                     signature="sa{sv}") for sid, props in shortcuts],
        signature="(sa{sv})")


class Backend(dbus.service.Object):
    def __init__(self, bus, profile):
        super().__init__(bus, PATH)
        self.profile = profile
        self.sessions = []  # session handles, oldest first
        self.bound = set()  # sessions that made their one BindShortcuts
        self.registered = []  # [(id, {props})]
        self.settings_opened = 0
        self.calls = []

    # ---- the backend interface ----------------------------------------------------------

    @dbus.service.method(IMPL, in_signature="oosa{sv}", out_signature="ua{sv}")
    def CreateSession(self, handle, session_handle, app_id, options):
        self.calls.append("CreateSession")
        self.sessions.append(session_handle)
        # A new session, though a closed one of the same token had the same path.
        self.bound.discard(session_handle)
        results = {}
        if self.profile == "kde527" and "shortcuts" in options:
            self.registered = [(str(s), dict(p)) for s, p in options["shortcuts"]]
            results["shortcuts"] = shortcut_list(self.registered)
        return dbus.UInt32(0), dbus.Dictionary(results, signature="sv")

    @dbus.service.method(IMPL, in_signature="ooa(sa{sv})sa{sv}", out_signature="ua{sv}")
    def BindShortcuts(self, handle, session_handle, shortcuts, parent_window, options):
        self.calls.append("BindShortcuts")
        self.settings_opened += 1
        if self.profile == "gnome48":
            if session_handle in self.bound:
                return dbus.UInt32(2), dbus.Dictionary({}, signature="sv")
            self.bound.add(session_handle)
            self.registered = [(str(s), dict(p)) for s, p in shortcuts]
        return dbus.UInt32(0), dbus.Dictionary(
            {"shortcuts": shortcut_list(self.registered)}, signature="sv")

    @dbus.service.method(IMPL, in_signature="oo", out_signature="ua{sv}")
    def ListShortcuts(self, handle, session_handle):
        self.calls.append("ListShortcuts")
        return dbus.UInt32(0), dbus.Dictionary(
            {"shortcuts": shortcut_list(self.registered)}, signature="sv")

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IMPL, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return dbus.UInt32(1)

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary({"version": dbus.UInt32(1)} if interface == IMPL else {},
                               signature="sv")

    # ---- the test's controls --------------------------------------------------------------

    def _emit(self, signal, shortcut_id):
        if not self.sessions:
            raise dbus.exceptions.DBusException("no session", name=CONTROL + ".NoSession")
        stamp = dbus.UInt64(time.monotonic_ns() // 1_000_000)
        signal(self.sessions[-1], shortcut_id, stamp, dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="s", out_signature="t")
    def Press(self, shortcut_id):
        """Emits Activated; returns CLOCK_MONOTONIC in ns just before."""
        t = time.monotonic_ns()
        self._emit(self.Activated, shortcut_id)
        return dbus.UInt64(t)

    @dbus.service.method(CONTROL, in_signature="s")
    def Release(self, shortcut_id):
        self._emit(self.Deactivated, shortcut_id)

    @dbus.service.method(CONTROL, out_signature="a(sss)")
    def Registered(self):
        return [(s, str(p.get("description", "")), str(p.get("preferred_trigger", "")))
                for s, p in self.registered]

    @dbus.service.method(CONTROL, out_signature="u")
    def SettingsOpened(self):
        return dbus.UInt32(self.settings_opened)

    @dbus.service.method(CONTROL, out_signature="as")
    def Calls(self):
        return dbus.Array(self.calls, signature="s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--profile", choices=("kde527", "gnome48", "none"), required=True)
    parser.add_argument("--name", required=True)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    serve(Backend(bus, args.profile), dbus.service.BusName(args.name, bus, do_not_queue=True))


def serve(*exported):
    """Runs the main loop; what is exported stays on the bus while it runs."""
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
