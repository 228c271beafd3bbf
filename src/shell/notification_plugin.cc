/*
 * Serves the page's "plugin:notification|" commands. `invoke` moves each call into a closure
 * posted to the main thread, where `run` dispatches it. A shared `Center` keeps the app name,
 * whether libnotify was initialised, the id counter and the listeners. Each shown notification
 * carries a `Shown` with the listeners and the notification's JSON. When the user clicks, its
 * "default" action delivers that JSON to every registered channel. The notification stays alive
 * until the server's "closed" signal drops it.
 */
#include "shell/notification_plugin.h"

#include <libnotify/notify.h>

#include <map>
#include <memory>
#include <mutex>

#include "shell/session_bus.h"

namespace kestrune::shell {
namespace {

// Error texts returned to the page as they stand.
constexpr const char* kInvalidNotification = "Invalid notification.";
constexpr const char* kShowFailed = "Could not show the notification.";
constexpr const char* kInvalidListener = "Invalid notification listener.";

// Held through a shared_ptr by the `Center` and by every `Shown`, so the listeners stay alive as
// long as any action can still arrive.
struct Listeners {
  std::mutex mu;
  std::map<std::uint64_t, Channel> channels;

  // `erase` hands back the next iterator, so failed channels are removed while the loop walks on.
  void deliver(const Json& payload) {
    std::lock_guard lock(mu);
    for (auto it = channels.begin(); it != channels.end();) {
      // A channel whose page is gone cannot take messages any more.
      it = it->second.send(payload) ? std::next(it) : channels.erase(it);
    }
  }
};

// Read and changed only in the posted closures, that is, on the main thread.
struct Center {
  std::string app_name;
  bool initialised = false;
  std::uint64_t next_id = 1;
  std::shared_ptr<Listeners> listeners = std::make_shared<Listeners>();
};

// What an action hands back to the page, kept with the notification until it closes.
struct Shown {
  std::shared_ptr<Listeners> listeners;
  Json notification;
};

// An action with a null name is delivered with an empty "actionId".
void on_action(NotifyNotification*, char* action, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  shown->listeners->deliver(
      Json{{"actionId", action ? action : ""}, {"notification", shown->notification}});
}

// Given to libnotify as the free function of the action's data; this is where the `Shown` is
// deleted.
void free_shown(gpointer data) { delete static_cast<Shown*>(data); }

// Releases the reference from `notify_notification_new`, which was kept so the action could still
// fire.
void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

// libnotify talks over GLib's shared session-bus connection: it is got here first, each
// time, so that the connection libnotify finds has exit-on-close off (session_bus.h).
// Without a bus there is no server to talk to.
bool ready(Center& center) {
  GDBusConnection* bus = session_bus_sync();
  if (!bus) return false;
  g_object_unref(bus);
  // A failed `notify_init` leaves `initialised` false, so the next call tries again.
  if (!center.initialised) center.initialised = notify_init(center.app_name.c_str());
  return center.initialised;
}

// Only whether the server answered matters; the strings it filled are freed at once.
bool server_available(Center& center) {
  if (!ready(center)) return false;
  char* name = nullptr;
  char* vendor = nullptr;
  char* version = nullptr;
  char* spec_version = nullptr;
  const bool answered = notify_get_server_info(&name, &vendor, &version, &spec_version);
  g_free(name);
  g_free(vendor);
  g_free(version);
  g_free(spec_version);
  return answered;
}

// Validates `options` before touching libnotify. For example, {"options":{"title":"Hi"}} gives an
// empty body, which is passed as nullptr, and a null `extra`. A null "body" is also taken as
// empty, while a non-string one is invalid.
Result<Json> notify(Center& center, const Json& args) {
  const auto options = args.find("options");
  if (options == args.end() || !options->is_object()) return fail(kInvalidNotification);
  const auto title = options->find("title");
  if (title == options->end() || !title->is_string()) return fail(kInvalidNotification);
  std::string body;
  if (const auto it = options->find("body"); it != options->end() && !it->is_null()) {
    if (!it->is_string()) return fail(kInvalidNotification);
    body = it->get<std::string>();
  }
  Json extra = nullptr;
  if (const auto it = options->find("extra"); it != options->end()) extra = *it;

  if (!ready(center)) return fail(kShowFailed);
  const std::string title_text = title->get<std::string>();
  NotifyNotification* notification =
      notify_notification_new(title_text.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  // `next_id` moves on before `show`, so a failed show still uses up its id: if the first show
  // fails, the next notification gets 2.
  auto* shown = new Shown{center.listeners,
                          Json{{"id", center.next_id++},
                               {"title", title_text},
                               {"body", body},
                               {"extra", std::move(extra)}}};
  notify_notification_add_action(notification, "default", "Open", on_action, shown, free_shown);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    if (error) g_error_free(error);
    g_object_unref(notification);
    return fail(kShowFailed);
  }
  // Kept alive until the server closes it, so that its action can still arrive.
  g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
  return Json(nullptr);
}

bool event_is_action(const Json& args) {
  const auto event = args.find("event");
  return event != args.end() && event->is_string() &&
         event->get<std::string>() == kNotificationActionEvent;
}

// The channel's own id is the key, so registering the same channel twice keeps one entry.
Result<Json> register_listener(Center& center, Invocation& call) {
  if (!event_is_action(call.args)) return fail(kInvalidListener);
  const auto handler = call.args.find("handler");
  if (handler == call.args.end() || !call.channel_from) return fail(kInvalidListener);
  std::optional<Channel> channel = call.channel_from(*handler);
  if (!channel) return fail(kInvalidListener);
  const std::uint64_t id = channel->id();
  std::lock_guard lock(center.listeners->mu);
  center.listeners->channels[id] = std::move(*channel);
  return Json(id);
}

Result<Json> remove_listener(Center& center, const Json& args) {
  if (!event_is_action(args)) return fail(kInvalidListener);
  // Accepts integers from 0 upwards. For example, -1 is invalid, and 5 erases key 5 or does
  // nothing if that key is absent.
  const auto id = args.find("channelId");
  if (id == args.end() || !id->is_number_integer() ||
      (id->is_number_integer() && !id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
    return fail(kInvalidListener);
  }
  std::lock_guard lock(center.listeners->mu);
  center.listeners->channels.erase(id->get<std::uint64_t>());
  return Json(nullptr);
}

// Both permission commands use the same test, whether a server answers; an unknown command is
// named in full in the error.
Result<Json> run(Center& center, Invocation& call, std::string_view command) {
  if (command == "is_permission_granted") return Json(server_available(center));
  if (command == "request_permission") {
    return Json(server_available(center) ? "granted" : "denied");
  }
  if (command == "notify") return notify(center, call.args);
  if (command == "register_listener") return register_listener(center, call);
  if (command == "remove_listener") return remove_listener(center, call.args);
  return fail("Command " + call.command + " not found");
}

}  // namespace

Plugin notification_plugin(std::string app_name) {
  auto center = std::make_shared<Center>();
  center->app_name = std::move(app_name);
  Plugin plugin;
  plugin.name = kNotificationPluginName;
  // Returning false leaves calls without this plugin's prefix to other plugins; true means the
  // call was answered here or will be.
  plugin.invoke = [center](App& app, Invocation& call) {
    const std::string prefix = std::string("plugin:") + kNotificationPluginName + "|";
    if (!call.command.starts_with(prefix)) return false;
    const std::string command = call.command.substr(prefix.size());
    if (call.bytes_payload) {
      call.responder.reject("Invalid notification arguments.");
      return true;
    }
    // libnotify lives on the main thread, where its signals arrive.
    Responder responder = call.responder;
    Status posted = app.post([center, call = std::move(call), command]() mutable {
      call.responder.answer(run(*center, call, command));
    });
    if (!posted) responder.reject(posted.error());
    return true;
  };
  return plugin;
}

}  // namespace kestrune::shell
