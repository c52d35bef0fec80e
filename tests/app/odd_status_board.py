#!/usr/bin/env python3
"""A stand-in that owns the board's bus name and answers the Board interface's GetAll in a form
the board never sends, for clapdeck-remote's status to refuse:
  int_keys       a{iv}: the keys are not strings
  plain_values   a{ss}: the values are not variants
It prints "ready" once it owns the name.

Usage: odd_status_board.py --form int_keys
"""
import argparse
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.clapdeck.Clapdeck"
PATH = "/org/clapdeck/Clapdeck"
PROPERTIES = "org.freedesktop.DBus.Properties"

FORMS = {
    "int_keys": ("a{iv}", {dbus.Int32(1): dbus.String("playing", variant_level=1)}),
    "plain_values": ("a{ss}", {"State": "playing", "Effect": "3"}),
}


def board_for(form):
    signature, reply = FORMS[form]

    class OddBoard(dbus.service.Object):
        @dbus.service.method(PROPERTIES, in_signature="s", out_signature=signature)
        def GetAll(self, interface):
            return reply

    return OddBoard


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--form", choices=sorted(FORMS), required=True)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    board = board_for(args.form)(bus, PATH)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print("ready", flush=True)
    GLib.MainLoop().run()
    del board, name


if __name__ == "__main__":
    sys.exit(main())
