#include "shell/session_bus.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace kestrune::shell {
namespace {

GDBusConnection* held = nullptr;  // the last connection handed out

// Turns exit-on-close off on `connection` (a reference the caller hands over and gets
// back) and holds it.
GDBusConnection* keep(GDBusConnection* connection) {
  if (!connection) return nullptr;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  if (held != connection) {
    if (held) g_object_unref(held);
    held = G_DBUS_CONNECTION(g_object_ref(connection));
  }
  return connection;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(GDBusConnection*)>> done(
      static_cast<std::function<void(GDBusConnection*)>*>(data));
  GError* error = nullptr;
  // GLib runs this on the main loop before any "closed" of the same connection: the
  // closing is announced there too, and later.
  GDBusConnection* connection = keep(g_bus_get_finish(result, &error));
  if (error) g_error_free(error);
  if (*done) (*done)(connection);
  else if (connection) g_object_unref(connection);
}

}  // namespace

GDBusConnection* session_bus_sync() {
  GError* error = nullptr;
  GDBusConnection* connection = keep(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (error) g_error_free(error);
  return connection;
}

void session_bus_async(std::function<void(GDBusConnection*)> done) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new std::function<void(GDBusConnection*)>(std::move(done)));
}

}  // namespace kestrune::shell
