/*
 * Opens the dashboard for a server address. A remote origin is opened straight in the browser. For
 * the local origin, a session is first requested from the bundled sensor while both the sensor
 * gate and the operation lock are held. The session is then served by a one-time listener on a
 * detached thread before the browser is sent to its address. DashboardServices holds the browser
 * and session-request steps as replaceable functions; open_dashboard_work splits the local case
 * into a gated step that fetches the session and a later step that hands it off, sharing the
 * result through a shared slot.
 */
#include "app/dashboard_handoff.h"

#include <pthread.h>

#include <exception>
#include <thread>
#include <utility>

#include "app/links.h"
#include "bridge/bridge_app.h"
#include "bridge/bridge_call.h"
#include "bridge/bridge_state.h"
#include "bridge/sensor_path.h"
#include "install/storage/locks.h"

namespace kestrune::app {

Result<nlohmann::json> call_bundled_sensor(const std::filesystem::path& sensor,
                                           const nlohmann::json& request) {
  return bridge::call_sensor_bridge(sensor, request, std::nullopt);
}

DashboardServices program_dashboard_services(std::shared_ptr<bridge::BridgeApp> bridge,
                                             SensorBridgeCall call) {
  DashboardServices services;
  // Only success or failure is kept; shell_open's own error is replaced by kBrowserText later.
  services.open_url = [](const std::string& url) {
    return shell_open(url, kBrowserText).has_value();
  };
  services.request_session = [bridge, call = std::move(call)]() -> Result<nlohmann::json> {
    // A null bridge, such as an expired one from use_program_dashboard, or an empty call function
    // gives the generic failure.
    if (!bridge || !call) return fail("The sensor operation failed.");
    // Released in reverse order on return: operation.lock first, then the gate.
    Result<bridge::HeldGate> gate = bridge::lock_sensor_gate(bridge->gate, std::nullopt);
    if (!gate) return fail(gate.error());
    std::shared_ptr<void> operation;
    // The host's type-erased lock is used when it is set; otherwise the lock file is opened
    // directly. Either way it is held in operation until return.
    if (bridge->host.open_operation_lock) {
      Result<std::shared_ptr<void>> lock = bridge->host.open_operation_lock();
      if (!lock) return fail(lock.error());
      operation = std::move(*lock);
    } else {
      Result<install::LockFile> lock = install::open_operation_lock();
      if (!lock) return fail(lock.error());
      operation = std::make_shared<install::LockFile>(std::move(*lock));
    }
    const Result<std::filesystem::path> sensor = bridge::bundled_sensor_path();
    if (!sensor) return fail(sensor.error());
    // The sensor gets only the action member; its answer is returned untouched for
    // hand_off_session to check.
    return call(*sensor, nlohmann::json{{"action", std::string(kDashboardSessionAction)}});
  };
  return services;
}

namespace {

Status open_in_browser(const std::string& url, const DashboardServices& services) {
  // A missing open_url function and a failed open both give kBrowserText.
  if (!services.open_url || !services.open_url(url)) return fail(std::string(kBrowserText));
  return {};
}

Result<nlohmann::json> request_session(const DashboardServices& services) {
  // Both locks are held only inside request_session.
  return services.request_session ? services.request_session() : fail("The sensor operation failed.");
}

// The local sign-in once the sensor has answered: the session handed to the browser
// through the one-time listener.
Status hand_off_session(const Result<nlohmann::json>& data, const DashboardServices& services) {
  if (!data) return fail(data.error());
  if (data->is_object()) {
    const auto managed = data->find("managed");
    // Only an explicit boolean false sends the browser to the local origin without a session; any
    // other managed value falls through to the session checks.
    if (managed != data->end() && managed->is_boolean() && !managed->get<bool>()) {
      return open_in_browser(std::string(kLocalDashboardOrigin), services);
    }
  }
  // Gives a member only when data is an object and the member is a string; anything else counts as
  // missing.
  const auto member = [&](const char* name) -> const nlohmann::json* {
    if (!data->is_object()) return nullptr;
    const auto it = data->find(name);
    return it != data->end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* session = member("session");
  // Session is checked before nonce, so an answer missing both reports kInvalidSessionText.
  if (!session) return fail(std::string(kInvalidSessionText));
  const nlohmann::json* nonce = member("nonce");
  if (!nonce) return fail(std::string(kInvalidHandoffText));

  Result<DashboardHandoff> handoff = prepare_dashboard_handoff(
      session->get_ref<const std::string&>(), nonce->get_ref<const std::string&>(),
      kLocalDashboardPort);
  if (!handoff) return fail(std::string(kPrepareText));
  const std::string url = dashboard_handoff_url(*handoff);
  try {
    // The handoff is moved into a detached thread, so the listener runs for kHandoffLifetime no
    // matter what the caller does; if the thread cannot start, std::thread throws and the browser
    // is not opened.
    std::thread([h = std::move(*handoff)]() mutable {
      pthread_setname_np(pthread_self(), kSignInThreadName.data());
      serve_dashboard_handoff(std::move(h), kHandoffLifetime);
    }).detach();
  } catch (const std::exception&) {
    return fail(std::string(kStartText));
  }
  // The browser is opened only after the listener thread has started.
  return open_in_browser(url, services);
}

Result<nlohmann::json> null_on_success(const Status& status) {
  if (!status) return fail(status.error());
  return nlohmann::json(nullptr);
}

}  // namespace

Status open_dashboard(std::string_view server_url, const DashboardServices& services) {
  const Result<std::string> origin = dashboard_origin(server_url);
  if (!origin) return fail(origin.error());
  // An exact string comparison with the origin dashboard_origin returns.
  if (*origin != kLocalDashboardOrigin) return open_in_browser(*origin, services);
  return hand_off_session(request_session(services), services);
}

bridge::BlockingWork open_dashboard_work(std::string_view server_url, DashboardServices services) {
  Result<std::string> origin = dashboard_origin(server_url);
  if (!origin) {
    // The origin error is carried into the work, so it is reported when the work runs, not when it
    // is built.
    return bridge::BlockingWork::of([error = origin.error()]() -> Result<nlohmann::json> { return fail(error); });
  }
  auto shared = std::make_shared<const DashboardServices>(std::move(services));
  if (*origin != kLocalDashboardOrigin) {
    return bridge::BlockingWork::of(
        [shared, url = std::move(*origin)] { return null_on_success(open_in_browser(url, *shared)); });
  }
  // Starts as a failure, so if the gated step never runs, the handoff reports the generic sensor
  // failure.
  auto session = std::make_shared<Result<nlohmann::json>>(fail("The sensor operation failed."));
  auto work = bridge::BlockingWork::of(
      [shared, session] { return null_on_success(hand_off_session(*session, *shared)); });
  // The gated step fills the shared session slot that the main step reads, so the main step relies
  // on it having run first.
  work.gated = [shared, session] { *session = request_session(*shared); };
  return work;
}

void use_program_dashboard(const std::shared_ptr<bridge::BridgeApp>& bridge, SensorBridgeCall call) {
  // A weak pointer is captured because the bridge owns this function through its host; once the
  // bridge is gone, only the local-origin path fails, with the generic sensor failure.
  bridge->host.open_dashboard = [weak = std::weak_ptr(bridge), call = std::move(call)](const std::string& url) {
    return open_dashboard_work(url, program_dashboard_services(weak.lock(), call));
  };
}

}  // namespace kestrune::app
