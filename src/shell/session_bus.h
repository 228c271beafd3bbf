#pragma once

// The session bus as this program uses it. GLib's shared session-bus connection is one
// per process: the tray library, the notification library and our own tray host watch
// all use it. GLib makes it with exit-on-close on, so that the process gets SIGTERM
// when the bus ends (a bus daemon restarted or gone while the display stays), which would
// end the program with 143 as if the system had asked. Every use of the session bus here
// goes through these two calls, before the libraries are given the bus, so that the
// connection everyone shares has that turned off before it can close: a lost bus means
// "no tray host" and "no notification server", and the program goes on.
//
// The connection is held for the life of the process: the libraries look it up again
// now and then, and a look-up that met it going away (its last user let go) could leave
// them without a bus for good. After the bus has ended, a later call asks for a new one.
//
// Main thread only.

#include <functional>

typedef struct _GDBusConnection GDBusConnection;

namespace kestrune::shell {

// The connection (a new reference), or nullptr when there is no session bus. Waits
// while it connects, as the notification library does right after.
GDBusConnection* session_bus_sync();

// The same without waiting: `done` runs later on the main loop, never within this call,
// with a new reference or nullptr.
void session_bus_async(std::function<void(GDBusConnection*)> done);

}  // namespace kestrune::shell
