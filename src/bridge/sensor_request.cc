/*
 * Splits the page's `sensor_request` into a part that never waits and parts that may block.
 * `prepare_sensor_request` either answers at once or returns a `PreparedRequest` for the bridge
 * run or the `BlockingWork` of a desktop-only action. `gated_step` and `final_step` run that work,
 * and `run_prepared_request` runs the bridge request and logs it. `sensor_request` chains these
 * steps on one thread. Exceptions from host and update callbacks become fixed failure texts
 * instead of escaping.
 */
#include "bridge/sensor_request.h"

#include <chrono>
#include <functional>

#include "bridge/bridge_request.h"
#include "bridge/run_request.h"

namespace kestrune::bridge {
namespace {

// Runs one piece of blocking work as the shell's task would: an exception that escapes
// it is a failed task, answered with the caller's fixed text.
Result<Json> as_task(const std::function<Result<Json>()>& body, const char* failed_task_text) {
  // An exception of any type becomes the fixed text, and its message is not kept.
  try {
    return body();
  } catch (...) {
    return fail(failed_task_text);
  }
}

// Success maps to a JSON null reply, while a failure keeps its own text.
Result<Json> null_on_success(const kestrune::Status& status) {
  if (!status) return fail(status.error());
  return Json(nullptr);
}

// A manual update whose run failed as a task answers as the update status does.
constexpr const char* kManualUpdateFailed = "Cannot read automatic-update status.";

Prepared answer(Result<Json> result) { return Prepared(std::in_place_type<Result<Json>>, std::move(result)); }

// The desktop-only actions: answered here or by their owners, never logged.
std::optional<Prepared> desktop_action(BridgeApp& app, const Request& request) {
  // The window is shown on the calling thread. A missing callback, a false return and an exception
  // all give the same failure text.
  if (std::holds_alternative<AlertsFocus>(request)) {
    try {
      if (app.host.show_main_window && app.host.show_main_window()) return answer(Json(nullptr));
    } catch (...) {
    }
    return answer(fail("Could not show Kestrune."));
  }
  if (std::holds_alternative<Support>(request)) {
    return BlockingWork::of([&app] { return null_on_success(app.host.open_support_mail()); },
                            "Could not open your email app.");
  }
  if (const auto* dashboard = std::get_if<Dashboard>(&request)) {
    BlockingWork work;
    try {
      // A throwing `open_dashboard` leaves `work` default-built, and a work without `run` gets one
      // that fails. The failed-task text is overwritten even when the host set one.
      work = app.host.open_dashboard(dashboard->server_url);
    } catch (...) {
    }
    work.failed_text = "Could not open your browser.";
    if (!work.run) work.run = [] { return Result<Json>(fail("Could not open your browser.")); };
    return work;
  }
  if (std::holds_alternative<UpdateStatus>(request)) {
    return BlockingWork::of([&app] { return app.updates.update_status_task(); },
                            "Cannot read automatic-update status.");
  }
  // The manual update waits for the update locks and downloads: blocking work too.
  if (std::holds_alternative<UpdateCheck>(request)) {
    return BlockingWork::of([&app] { return app.updates.run_manual_update(std::nullopt); }, kManualUpdateFailed);
  }
  if (const auto* install = std::get_if<UpdateInstall>(&request)) {
    return BlockingWork::of([&app, version = install->version] { return app.updates.run_manual_update(version); },
                            kManualUpdateFailed);
  }
  // Cancelling answers at once, without blocking work.
  if (std::holds_alternative<UpdateCancel>(request)) return answer(app.updates.cancel_manual_update());
  // Nothing here means the request is not desktop-only and continues to the sensor path.
  return std::nullopt;
}

}  // namespace

Prepared prepare_sensor_request(BridgeApp& app, std::string_view window_label, const Request& request,
                                ProgressSink progress) {
  // Only the window labelled "main" may send requests.
  if (window_label != "main") return fail("Unknown application window.");
  if (auto answered = desktop_action(app, request)) return std::move(*answered);

  // Invalidation answers with the new generation and never reaches the builder or the gate.
  if (std::holds_alternative<EnrollmentPreviewInvalidate>(request)) {
    auto generation = invalidate_enrollment_preview(app.previews);
    if (!generation) return fail(generation.error());
    return Json{{"generation", *generation}};
  }

  PreparedRequest prepared;
  // Only an enrollment preview carries a generation. A stale one is refused here before any work
  // is queued, and it is checked again during the run.
  if (const auto* preview = std::get_if<EnrollmentPreview>(&request)) prepared.generation = preview->generation;
  std::optional<os::PreviewGuard> guard;
  if (prepared.generation) guard = os::PreviewGuard{&app.previews, *prepared.generation};
  if (auto checked = check_preview_generation(guard); !checked) return fail(checked.error());

  auto built = build_sensor_request(request);
  if (!built) return fail(built.error());
  prepared.bridge_request = std::move(*built);
  const auto action_it = prepared.bridge_request.find("action");
  prepared.action = action_it != prepared.bridge_request.end() && action_it->is_string()
                        ? action_it->get<std::string>()
                        : std::string();
  // The capability query is answered from fixed values and never reaches the sensor, the gate or
  // the action log.
  if (prepared.action == "desktop.capabilities") {
    return Json{{"native_uninstaller", true}, {"removal_supported", true}};
  }
  // `started` goes to the action log, so it is taken before any wait for the gate.
  prepared.started = std::chrono::steady_clock::now();
  // Trash progress opens here, before the request waits, so its "waiting" stage is reported while
  // the request is queued.
  prepared.trash = open_trash_progress(app, prepared.action, std::move(progress));
  return prepared;
}

std::optional<Result<Json>> gated_step(BlockingWork& work) {
  // Work with no gated step goes straight to `final_step`. A gated step that returns normally also
  // continues.
  if (!work.gated) return std::nullopt;
  try {
    work.gated();
  } catch (...) {
    return fail(work.failed_text);
  }
  return std::nullopt;
}

Result<Json> final_step(BlockingWork& work) {
  // A throwing `run` ends with the work's `failed_text`.
  return as_task([&] { return work.run(); }, work.failed_text.c_str());
}

// Simulation actions skip the gate, matching the early return in
// `run_sensor_request_with_progress`.
bool takes_sensor_gate(const PreparedRequest& request) { return !request.action.starts_with("simulation."); }

Result<Json> run_prepared_request(BridgeApp& app, PreparedRequest request) {
  // The action is copied before `request` is moved into the task, because the log line needs it
  // afterwards.
  const std::string action = request.action;
  Result<Json> result = as_task(
      [&] {
        return run_sensor_request_with_progress(app, std::move(request.bridge_request), request.generation,
                                                std::move(request.trash));
      },
      "Sensor request task failed.");
  // Successful status reads are not logged. Failed status reads and every other action are logged
  // with their start time and outcome. A throwing logger is ignored so the result still returns.
  if (!(action == "status" && result.has_value()) && app.host.record_action) {
    try {
      app.host.record_action(action, request.started,
                             result ? kestrune::Status() : kestrune::Status(fail(result.error())));
    } catch (...) {
    }
  }
  return result;
}

Result<Json> sensor_request(BridgeApp& app, std::string_view window_label, const Request& request,
                            ProgressSink progress) {
  auto prepared = prepare_sensor_request(app, window_label, request, std::move(progress));
  // The order of the checks is: an immediate answer, then blocking work, then the prepared bridge
  // request.
  if (auto* answered = std::get_if<Result<Json>>(&prepared)) return std::move(*answered);
  if (auto* work = std::get_if<BlockingWork>(&prepared)) {
    if (auto failed = gated_step(*work)) return std::move(*failed);
    return final_step(*work);
  }
  return run_prepared_request(app, std::move(std::get<PreparedRequest>(prepared)));
}

}  // namespace kestrune::bridge
