#!/usr/bin/python3
"""A stand-in tray host: a StatusNotifierWatcher on the session bus that records every tray
item registered with it, the item's properties and its menu. Like a desktop's panel it
is watcher and host at once; the host part can be taken away and brought back, as when a
panel or a shell extension stops and starts while the watcher stays.

    /usr/bin/python3 tray_host.py RECORD_FILE [--no-host]

With --no-host the watcher runs without a host (nothing would show its items) until told
"host on". The record is a JSON object rewritten whenever something changes:
    {"ready": true, "host": true, "asked": N (how often IsStatusNotifierHostRegistered was read),
     "items": [{"service", "path", "id", "title", "status", "icon_name", "category",
                "menu_path", "menu": [{"id", "label", "enabled", "visible", "type"}],
                "gone"}],
     "events": ["register …", "title …", "status …", "menu", "click …", "gone …",
                "host on", "host off"]}
Commands on standard input, one per line:
    click LABEL    sends the dbusmenu event "clicked" for the entry with that label
                   in the most recently registered item
    host on        a host registers: IsStatusNotifierHostRegistered becomes true and the
                   watcher announces StatusNotifierHostRegistered
    host off       the host goes away: the property becomes false and the watcher
                   announces StatusNotifierHostUnregistered
"""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

import fake_record  # noqa: E402  (beside this script)
from fake_record import plain  # noqa: E402

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>
"""

record_path = sys.argv[1]
record = {"ready": False, "host": "--no-host" not in sys.argv[2:], "items": [], "events": []}
bus = None
loop = GLib.MainLoop()


def save():
    fake_record.save(record, record_path)


def event(text):
    record["events"].append(text)


def menu_entries(node):
    entries = []
    for child in node[2]:
        child = plain(child)
        ident, props = child[0], child[1]
        entries.append({
            "id": ident,
            "label": props.get("label", ""),
            "enabled": props.get("enabled", True),
            "visible": props.get("visible", True),
            "type": props.get("type", "standard"),
        })
    return entries


def call(service, path, interface, method, args, reply_type):
    return bus.call_sync(service, path, interface, method, args, GLib.VariantType(reply_type),
                         Gio.DBusCallFlags.NONE, 3000, None)


def refresh(item, reason):
    try:
        props = call(item["service"], item["path"], "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})").unpack()[0]
    except GLib.Error as error:
        if not item.get("gone"):
            item["gone"] = True
            event("gone %s (%s)" % (item.get("id"), error.message))
            save()
        return
    before = (item.get("title"), item.get("status"), item.get("menu"))
    item["id"] = props.get("Id")
    item["title"] = props.get("Title")
    item["status"] = props.get("Status")
    item["icon_name"] = props.get("IconName")
    item["category"] = props.get("Category")
    item["menu_path"] = props.get("Menu")
    if item["menu_path"]:
        try:
            layout = call(item["service"], item["menu_path"], "com.canonical.dbusmenu",
                          "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
            item["menu"] = menu_entries(layout.unpack()[1])
        except GLib.Error as error:
            event("menu unreadable: %s" % error.message)
    if before != (item.get("title"), item.get("status"), item.get("menu")):
        event("%s: title=%s status=%s" % (reason, item.get("title"), item.get("status")))
    save()


def watch_item(item):
    def on_signal(_conn, _sender, _path, _iface, name, _params):
        refresh(item, name)

    for name in ("NewTitle", "NewStatus", "NewIcon", "NewToolTip"):
        bus.signal_subscribe(item["service"], "org.kde.StatusNotifierItem", name, item["path"],
                             None, Gio.DBusSignalFlags.NONE, on_signal)

    def on_menu(_conn, _sender, _path, _iface, name, _params):
        refresh(item, "menu " + name)

    for name in ("LayoutUpdated", "ItemsPropertiesUpdated"):
        bus.signal_subscribe(item["service"], "com.canonical.dbusmenu", name, None, None,
                             Gio.DBusSignalFlags.NONE, on_menu)

    def on_owner(_conn, _sender, _path, _iface, _name, params):
        name, _old, new = params.unpack()
        if name == item["service"] and not new and not item.get("gone"):
            item["gone"] = True
            event("gone %s (left the bus)" % item.get("id"))
            bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                            "StatusNotifierItemUnregistered",
                            GLib.Variant("(s)", (item["service"] + item["path"],)))
            save()

    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", item["service"], Gio.DBusSignalFlags.NONE,
                         on_owner)


def on_method(_conn, sender, _path, _iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        (argument,) = params.unpack()
        if argument.startswith("/"):
            service, path = sender, argument
        else:
            service, path = argument, "/StatusNotifierItem"
        item = {"service": service, "path": path, "gone": False}
        record["items"].append(item)
        event("register %s %s" % (service, path))
        invocation.return_value(None)
        bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemRegistered", GLib.Variant("(s)", (service + path,)))
        watch_item(item)
        GLib.idle_add(lambda: refresh(item, "registered") and False)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def on_get(_conn, _sender, _path, _iface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [i["service"] + i["path"] for i in record["items"]
                                   if not i.get("gone")])
    if name == "IsStatusNotifierHostRegistered":
        record["asked"] = record.get("asked", 0) + 1
        save()
        return GLib.Variant("b", record["host"])
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def click(label):
    live = [i for i in record["items"] if not i.get("gone")]
    if not live:
        event("click %s: no item" % label)
        save()
        return
    item = live[-1]
    for entry in item.get("menu") or []:
        if entry["label"] == label:
            bus.call_sync(item["service"], item["menu_path"], "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (entry["id"], "clicked", GLib.Variant("i", 0),
                                                  0)),
                          None, Gio.DBusCallFlags.NONE, 3000, None)
            event("click %s" % label)
            save()
            return
    event("click %s: no such entry" % label)
    save()


def host(on):
    record["host"] = on
    event("host on" if on else "host off")
    save()
    bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                    "StatusNotifierHostRegistered" if on else "StatusNotifierHostUnregistered",
                    None)


def on_stdin(channel, condition):
    if condition & GLib.IO_IN:
        line = channel.readline()
        if line:
            command, _, argument = line.rstrip("\n").partition(" ")
            if command == "click":
                click(argument)
            elif command == "host":
                host(argument == "on")
            return True
    loop.quit()
    return False


def on_bus(connection, _name):
    global bus
    bus = connection
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, on_method, on_get, None)


def on_name(_connection, _name):
    record["ready"] = True
    save()


def on_lost(_connection, _name):
    event("could not own org.kde.StatusNotifierWatcher")
    save()
    loop.quit()


save()
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher",
                 Gio.BusNameOwnerFlags.DO_NOT_QUEUE, on_bus, on_name, on_lost)
stdin = GLib.IOChannel.unix_new(sys.stdin.fileno())
GLib.io_add_watch(stdin, GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, on_stdin)
loop.run()
