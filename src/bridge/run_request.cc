/*
 * Runs one page request to its end. Simulation actions are answered locally; every other action
 * first passes the preview-generation check and the sensor gate. The removal actions are handled
 * before `operation.lock`; the rest take that lock, are checked against the preview generation
 * again, and go to the usage helper or a bridge child. The last status reply is kept in
 * `app.snapshot` and cleared before any non-status request is sent, so a status request refused
 * the operation lock during an update can still be answered from it. `run_sensor_request` opens
 * the trash progress and hands over to `run_sensor_request_with_progress`.
 */
#include "bridge/run_request.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/bridge_call.h"

namespace kestrune::bridge {
namespace {

// Gives empty text when the request has no string `action`. An empty action matches none of the
// comparisons below, so it goes to the sensor as it is.
std::string action_of(const Json& request) {
  const auto it = request.find("action");
  return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// These actions stop the usage helper once the operation lock is taken. The match is exact, so for
// example `google.start` does not stop it.
bool stops_usage_helper_first(std::string_view action) {
  static constexpr std::array<std::string_view, 6> kActions = {
      "desktop.update.setup", "free.connect",         "google.connect",
      "api-key.connect",      "enrollment.connect",   "local-runtime.connect"};
  for (auto a : kActions) {
    if (a == action) return true;
  }
  return false;
}

// The status reply with `desktop_update` set, when the update services report one.
Json with_desktop_update(Json reply, const std::optional<Json>& update) {
  // A missing or non-object update status leaves the reply untouched. A null reply becomes an
  // empty object so the field can be added. A reply of any other type, such as an array, is
  // returned without the field.
  if (!update || !update->is_object()) return reply;
  if (reply.is_null()) reply = Json::object();
  if (reply.is_object()) reply["desktop_update"] = *update;
  return reply;
}

// Gives nothing when no status callback is set.
std::optional<Json> update_status(const BridgeApp& app) {
  if (!app.updates.update_status_for_sensor) return std::nullopt;
  return app.updates.update_status_for_sensor();
}

// Steps 12 and 13: the bridge child and what the program does with three replies.
Result<Json> ask_sensor(BridgeApp& app, const std::string& action, Json request,
                        const std::optional<os::PreviewGuard>& guard) {
  // Every request other than status clears the cached status first, so the cache only ever holds a
  // status read after the last other action. A broken snapshot lock is skipped rather than treated
  // as a failure.
  if (action != "status") {
    auto snapshot = app.snapshot.lock();
    if (!snapshot.broken()) snapshot->reset();
  }
  auto sensor = app.host.verified_sensor();
  if (!sensor) return fail(sensor.error());
  auto reply = call_sensor_bridge(*sensor, std::move(request), guard);
  if (!reply) return reply;

  // A pending Google sign-in opens the reply's `verification_uri` through the host. A missing or
  // non-text address fails the request even though the sensor answered. Any other status returns
  // the reply unchanged.
  if (action == "google.start") {
    const auto status = reply->is_object() ? reply->find("status") : reply->end();
    if (reply->is_object() && status != reply->end() && *status == "pending") {
      const auto uri = reply->find("verification_uri");
      if (uri == reply->end() || !uri->is_string()) return fail("Invalid Google sign-in address.");
      auto opened = app.host.open_google_sign_in(uri->get<std::string>());
      if (!opened) return fail(opened.error());
    }
    return reply;
  }
  // The sensor only reports the configuration path. The program opens the folder itself and
  // answers the page with an empty object instead of the reply.
  if (action == "guardrails.configuration") {
    const auto path = reply->is_object() ? reply->find("path") : reply->end();
    if (!reply->is_object() || path == reply->end() || !path->is_string()) {
      return fail("Missing configuration path.");
    }
    auto opened = app.host.open_config_folder(path->get<std::string>());
    if (!opened) return fail(opened.error());
    return Json::object();
  }
  // The snapshot lock is released in its own scope before the update status is read, so the update
  // callback runs without holding it.
  if (action == "status") {
    {
      auto snapshot = app.snapshot.lock();
      if (!snapshot.broken()) *snapshot = *reply;
    }
    return with_desktop_update(std::move(*reply), update_status(app));
  }
  return reply;
}

// Step 14: `operation.lock` is busy or unusable. A status request may still be
// answered from the last good status while an update installs or restarts.
Result<Json> without_operation_lock(BridgeApp& app, const std::string& action, const std::string& lock_error) {
  // Only `status` has a fallback. Every other action fails with the lock's own error text.
  if (action != "status") return fail(lock_error);
  auto snapshot = app.snapshot.lock();
  auto update = update_status(app);
  // The cache is used only when the snapshot lock is usable, the update services report an object,
  // and `cached_status_during_update` yields a status. The reply then carries the update status
  // with `status_cached` set to true.
  if (!snapshot.broken() && update && update->is_object()) {
    auto cached = cached_status_during_update(*snapshot, *update);
    if (cached) {
      (*update)["status_cached"] = true;
      return with_desktop_update(std::move(*cached), update);
    }
  }
  return fail(lock_error);
}

}  // namespace

std::unique_ptr<TrashProgress> open_trash_progress(const BridgeApp& app, std::string_view action,
                                                   ProgressSink progress) {
  // Only `desktop.trash` gets progress. The log directory is passed only when the host provides a
  // callback for it.
  if (action != "desktop.trash") return nullptr;
  return std::make_unique<TrashProgress>(app.host.log_dir ? app.host.log_dir() : std::nullopt, std::move(progress),
                                         app.host.append_log);
}

Result<Json> run_sensor_request(BridgeApp& app, Json request, std::optional<std::uint64_t> preview_generation,
                                ProgressSink progress) {
  auto trash = open_trash_progress(app, action_of(request), std::move(progress));
  return run_sensor_request_with_progress(app, std::move(request), preview_generation, std::move(trash));
}

Result<Json> run_sensor_request_with_progress(BridgeApp& app, Json request,
                                              std::optional<std::uint64_t> preview_generation,
                                              std::unique_ptr<TrashProgress> trash) {
  // `trash`, a parameter, ends after the gate and the lock below are released.
  const std::string action = action_of(request);

  // Simulation actions return before the preview guard, the gate and both locks.
  if (action.starts_with("simulation.")) return answer_simulation_request(action);

  // The generation is checked before waiting on the gate and again after the operation lock, since
  // the preview can be invalidated while the request waits.
  std::optional<os::PreviewGuard> guard;
  if (preview_generation) guard = os::PreviewGuard{&app.previews, *preview_generation};
  if (auto early = check_preview_generation(guard); !early) return fail(early.error());

  auto gate = lock_sensor_gate(app.gate, guard);
  if (!gate) return fail(gate.error());
  if (trash) trash->begin_stage("locks");

  // `desktop.remove` runs under the gate only, without `operation.lock`. A missing uninstaller
  // callback fails with a fixed text. On success the host is asked to exit with code 0 before the
  // empty object returns.
  if (action == "desktop.remove") {
    stop_usage_helper(app.usage);
    auto removed = app.updates.run_windows_uninstaller ? app.updates.run_windows_uninstaller()
                                                       : Status(fail("Cannot locate Kestrune."));
    if (!removed) return fail(removed.error());
    if (app.host.request_exit) app.host.request_exit(0);
    return Json::object();
  }
  // Both actions are refused only after the gate, so `desktop.trash` still reports its "locks"
  // stage before the refusal.
  if (action == "desktop.resume" || action == "desktop.trash") {
    return fail("Use the Windows uninstaller to remove Kestrune.");
  }

  auto operation_lock = app.host.open_operation_lock();
  if (!operation_lock) return without_operation_lock(app, action, operation_lock.error());

  if (auto late = check_preview_generation(guard); !late) return fail(late.error());
  if (stops_usage_helper_first(action)) stop_usage_helper(app.usage);
  // The usage summary goes to the usage helper with the original request, not to a bridge child.
  if (action == "usage.summary") {
    return request_usage_helper(app.usage, app.host.verified_sensor, request);
  }
  return ask_sensor(app, action, std::move(request), guard);
}

// Update services that report nothing for the sensor, return a null status task, answer a manual
// update with state `unavailable`, and refuse every cancel.
UpdateServices disabled_update_services() {
  UpdateServices s;
  s.update_status_for_sensor = [] { return std::optional<Json>(); };
  s.update_status_task = []() -> Result<Json> { return Json(nullptr); };
  s.run_manual_update = [](std::optional<std::string>) -> Result<Json> {
    return Json{{"state", "unavailable"},
                {"latest", ""},
                {"error", kUpdatesUnsupportedText}};
  };
  s.cancel_manual_update = []() -> Result<Json> { return fail("There is no cancellable update running."); };
  return s;
}

}  // namespace kestrune::bridge
