#include "shell/tray_host.h"

#include "shell/session_bus.h"
#include "shell/xembed_tray.h"

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

namespace kestrune::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";

}  // namespace

struct TrayHostWatchCore {
  TrayHostWatchOptions options;
  bool stopped = false;
  bool present = false;
  // What the session bus says: known once the bus has answered or proved missing.
  bool bus_known = false;
  bool watcher_owned = false;  // a StatusNotifierWatcher is on the bus
  bool host_registered = false;  // and has said that a host is registered
  XEmbedTrayWatch xembed;
  guint name_watch = 0;
  GDBusConnection* connection = nullptr;  // while the watcher has an owner
  std::string owner;                      // its unique name
  std::vector<guint> subscriptions;
  GCancellable* asking = nullptr;  // the question in flight
  bool ask_again = false;          // something changed while it was in flight
  guint retry = 0;

  ~TrayHostWatchCore() { forget_owner(); }

  // Drops everything that belongs to the current owner of the watcher's name.
  void forget_owner() {
    if (asking) {
      g_cancellable_cancel(asking);
      g_clear_object(&asking);
    }
    ask_again = false;
    if (retry) {
      g_source_remove(retry);
      retry = 0;
    }
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    subscriptions.clear();
    g_clear_object(&connection);
    owner.clear();
  }
};

namespace {

using HostWeak = std::weak_ptr<TrayHostWatchCore>;

void free_host_weak(gpointer data) { delete static_cast<HostWeak*>(data); }

std::shared_ptr<TrayHostWatchCore> lock_watch(gpointer data) {
  std::shared_ptr<TrayHostWatchCore> core = static_cast<HostWeak*>(data)->lock();
  return core && !core->stopped ? core : nullptr;
}

// Where the tray library puts the item: with a watcher on the bus it registers there
// (and is seen only when a host has registered with it); without one, also without a
// bus, it docks in an XEmbed tray. While the bus has not said which, the XEmbed tray is
// not counted, so that an item is not made for a tray it will not show in.
void update_verdict(const std::shared_ptr<TrayHostWatchCore>& core) {
  const bool present = core->watcher_owned
                           ? core->host_registered
                           : core->bus_known && xembed_tray_present(core->xembed);
  if (core->present == present) return;
  core->present = present;
  if (core->options.on_change) core->options.on_change(present);
}

void ask_watcher(const std::shared_ptr<TrayHostWatchCore>& core);

gboolean on_host_retry(gpointer data) {
  if (std::shared_ptr<TrayHostWatchCore> core = lock_watch(data)) {
    core->retry = 0;
    ask_watcher(core);
  }
  return G_SOURCE_REMOVE;
}

struct HostQuestion {
  HostWeak core;
  GCancellable* cancellable;  // owned
};

void on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<HostQuestion> question(static_cast<HostQuestion*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  const bool cancelled = g_cancellable_is_cancelled(question->cancellable);
  std::shared_ptr<TrayHostWatchCore> core = question->core.lock();
  if (core && !core->stopped && !cancelled && core->asking == question->cancellable) {
    g_clear_object(&core->asking);
    // Anything but a boolean is no answer.
    bool answered = false;
    bool present = false;
    if (reply) {
      GVariant* value = nullptr;
      g_variant_get(reply, "(v)", &value);
      if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        answered = true;
        present = g_variant_get_boolean(value);
      }
      if (value) g_variant_unref(value);
    }
    core->host_registered = present;
    update_verdict(core);
    if (core->ask_again) {
      core->ask_again = false;
      ask_watcher(core);
    } else if (!answered && !core->retry && !core->stopped) {
      const auto ms = core->options.retry_after.count();
      core->retry = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(ms > 0 ? ms : 1), on_host_retry,
                                       new HostWeak(core), free_host_weak);
    }
  }
  if (reply) g_variant_unref(reply);
  if (error) g_error_free(error);
  g_object_unref(question->cancellable);
}

// Asks the watcher whether a host is registered; at most one question is in flight, and
// a change announced meanwhile asks once more after it.
void ask_watcher(const std::shared_ptr<TrayHostWatchCore>& core) {
  if (!core->connection || core->stopped) return;
  if (core->asking) {
    core->ask_again = true;
    return;
  }
  if (core->retry) {
    g_source_remove(core->retry);
    core->retry = 0;
  }
  core->asking = g_cancellable_new();
  const auto limit = core->options.answer_limit.count();
  g_dbus_connection_call(core->connection, core->owner.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kWatcherInterface, kHostProperty), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<gint>(limit > 0 ? limit : 1), core->asking,
                         on_host_answer, new HostQuestion{core, G_CANCELLABLE(g_object_ref(core->asking))});
}

void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* member,
               GVariant*, gpointer data) {
  std::shared_ptr<TrayHostWatchCore> core = lock_watch(data);
  if (!core) return;
  const std::string name = member ? member : "";
  // Items coming and going say nothing about the host.
  if (std::string(interface ? interface : "") == kWatcherInterface && name.find("Host") == std::string::npos) return;
  ask_watcher(core);
}

guint subscribe_watcher(const std::shared_ptr<TrayHostWatchCore>& core, const char* interface, const char* arg0) {
  return g_dbus_connection_signal_subscribe(core->connection, core->owner.c_str(), interface, nullptr, kWatcherPath,
                                            arg0, G_DBUS_SIGNAL_FLAGS_NONE, on_watcher_signal, new HostWeak(core), free_host_weak);
}

void on_watcher_appeared(GDBusConnection* connection, const gchar*, const gchar* owner, gpointer data) {
  std::shared_ptr<TrayHostWatchCore> core = lock_watch(data);
  if (!core) return;
  core->forget_owner();
  core->bus_known = true;
  core->watcher_owned = true;
  core->host_registered = false;
  core->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  core->owner = owner ? owner : "";
  core->subscriptions.push_back(subscribe_watcher(core, kWatcherInterface, nullptr));
  core->subscriptions.push_back(subscribe_watcher(core, "org.freedesktop.DBus.Properties", kWatcherInterface));
  ask_watcher(core);
}

// Also what a bus that ends gives: its watcher goes with it.
void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  std::shared_ptr<TrayHostWatchCore> core = lock_watch(data);
  if (!core) return;
  core->forget_owner();
  core->bus_known = true;
  core->watcher_owned = false;
  core->host_registered = false;
  update_verdict(core);
}

void on_session_bus(const HostWeak& weak, GDBusConnection* connection) {
  std::shared_ptr<TrayHostWatchCore> core = weak.lock();
  if (!core || core->stopped) {
    if (connection) g_object_unref(connection);
    return;
  }
  if (!connection) {
    // No session bus: no watcher either.
    core->bus_known = true;
    update_verdict(core);
    return;
  }
  core->name_watch = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    on_watcher_appeared, on_watcher_vanished, new HostWeak(core),
                                                    free_host_weak);
  g_object_unref(connection);
}

}  // namespace

TrayHostWatch watch_tray_host(TrayHostWatchOptions options) {
  auto core = std::make_shared<TrayHostWatchCore>();
  core->options = std::move(options);
  HostWeak weak = core;
  core->xembed = watch_xembed_tray([weak](bool) {
    if (std::shared_ptr<TrayHostWatchCore> core = weak.lock(); core && !core->stopped) update_verdict(core);
  });
  session_bus_async([weak](GDBusConnection* connection) { on_session_bus(weak, connection); });
  return TrayHostWatch{std::move(core)};
}

bool tray_host_present(const TrayHostWatch& watch) { return watch.core && !watch.core->stopped && watch.core->present; }

void stop_tray_host_watch(TrayHostWatch& watch) {
  if (!watch.core) return;
  watch.core->stopped = true;
  if (watch.core->name_watch) g_bus_unwatch_name(watch.core->name_watch);
  watch.core->name_watch = 0;
  stop_xembed_tray_watch(watch.core->xembed);
  watch.core->forget_owner();
  watch.core.reset();
}

}  // namespace kestrune::shell
