#!/usr/bin/python3
"""A stand-in notification server: org.freedesktop.Notifications on the session bus,
recording every notification it is asked to show.

    /usr/bin/python3 notifications.py RECORD_FILE

The record is a JSON object rewritten whenever something changes:
    {"ready": true,
     "notifications": [{"id", "app_name", "replaces_id", "app_icon", "summary", "body",
                        "actions", "hints", "expire_timeout", "closed"}],
     "events": ["notify …", "action …", "close …"]}
Commands on standard input, one per line:
    action ACTION     emits ActionInvoked for the latest notification (e.g. "action default")
    close REASON      emits NotificationClosed for the latest notification
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import fake_record  # noqa: E402  (beside this script)
from fake_record import plain  # noqa: E402

SERVER_XML = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
IFACE = "org.freedesktop.Notifications"

record_path = sys.argv[1]
record = {"ready": False, "notifications": [], "events": []}
bus = None
loop = GLib.MainLoop()


def save():
    fake_record.save(record, record_path)


def on_method(_conn, _sender, _path, _iface, method, params, invocation):
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "kestrune-tests", "1", "1.2")))
    elif method == "Notify":
        app_name, replaces_id, app_icon, summary, body, actions, hints, timeout = params.unpack()
        ident = replaces_id or len(record["notifications"]) + 1
        record["notifications"].append({
            "id": ident, "app_name": app_name, "replaces_id": replaces_id,
            "app_icon": app_icon, "summary": summary, "body": body,
            "actions": list(actions), "hints": plain(hints), "expire_timeout": timeout,
            "closed": False})
        record["events"].append("notify %d %s" % (ident, summary))
        save()
        invocation.return_value(GLib.Variant("(u)", (ident,)))
    elif method == "CloseNotification":
        (ident,) = params.unpack()
        close(ident, 3)
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def close(ident, reason):
    for n in record["notifications"]:
        if n["id"] == ident:
            n["closed"] = True
    record["events"].append("close %d %d" % (ident, reason))
    save()
    bus.emit_signal(None, PATH, IFACE, "NotificationClosed", GLib.Variant("(uu)", (ident, reason)))


def on_stdin(channel, condition):
    if condition & GLib.IO_IN:
        line = channel.readline()
        if line:
            command, _, argument = line.rstrip("\n").partition(" ")
            if not record["notifications"]:
                record["events"].append("%s: no notification" % command)
                save()
                return True
            latest = record["notifications"][-1]["id"]
            if command == "action":
                record["events"].append("action %d %s" % (latest, argument))
                save()
                bus.emit_signal(None, PATH, IFACE, "ActionInvoked",
                                GLib.Variant("(us)", (latest, argument)))
            elif command == "close":
                close(latest, int(argument or "2"))
            return True
    loop.quit()
    return False


def on_bus(connection, _name):
    global bus
    bus = connection
    info = Gio.DBusNodeInfo.new_for_xml(SERVER_XML).interfaces[0]
    connection.register_object(PATH, info, on_method, None, None)


def on_name(_connection, _name):
    record["ready"] = True
    save()


def on_lost(_connection, _name):
    record["events"].append("could not own %s" % IFACE)
    save()
    loop.quit()


save()
Gio.bus_own_name(Gio.BusType.SESSION, IFACE, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name,
                 on_lost)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
loop.run()
