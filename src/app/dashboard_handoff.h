#pragma once

// Opening a dashboard named by the page, and the sign-in hand-off to the local runtime's
// dashboard: the sensor issues a session, which the one-time listener hands to the browser.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dashboard_listener.h"
#include "app/dashboard_origin.h"
#include "bridge/bridge_app.h"
#include "common/result.h"

namespace kestrune::app {

inline constexpr std::string_view kLocalDashboardOrigin = "http://localhost:8080/";
inline constexpr std::uint16_t kLocalDashboardPort = 8080;
inline constexpr std::string_view kDashboardSessionAction = "local-runtime.dashboard";
inline constexpr std::chrono::seconds kHandoffLifetime{60};

inline constexpr std::string_view kBrowserText = "Could not open your browser.";
inline constexpr std::string_view kInvalidSessionText = "Invalid local dashboard session.";
inline constexpr std::string_view kInvalidHandoffText = "Invalid local dashboard handoff.";
inline constexpr std::string_view kPrepareText = "Could not prepare local dashboard sign-in.";
inline constexpr std::string_view kStartText = "Could not start local dashboard sign-in.";

// What the hand-off needs of the rest of the program.
struct DashboardServices {
  // Opens a URL with the system's default handler; false when it could not.
  std::function<bool(const std::string& url)> open_url;
  // Sends `local-runtime.dashboard` to the sensor while holding the request gate and
  // operation.lock, releases both, and gives the reply's `data` or the failure text.
  std::function<Result<nlohmann::json>()> request_session;
};

// Sends one bridge request to the sensor executable at `sensor` and gives the reply's
// `data` (null when absent) or the failure text, the sensor's own passed on unchanged.
using SensorBridgeCall = std::function<Result<nlohmann::json>(
    const std::filesystem::path& sensor, const nlohmann::json& request)>;

// `bridge::call_sensor_bridge` without a preview guard.
Result<nlohmann::json> call_bundled_sensor(const std::filesystem::path& sensor,
                                           const nlohmann::json& request);

// The running program's services: the browser through `shell_open`, and the session
// request under the bridge's sensor-request gate and operation.lock (taken once, never
// waited for), sent with `call` to the bundled sensor executable.
DashboardServices program_dashboard_services(std::shared_ptr<bridge::BridgeApp> bridge,
                                             SensorBridgeCall call = call_bundled_sensor);

// The name of the listener's thread. The system keeps a thread name of at most 15
// characters and refuses a longer one.
inline constexpr std::string_view kSignInThreadName = "dash-sign-in";
static_assert(kSignInThreadName.size() <= 15);

// The body of the page's `desktop.dashboard` request, run at once on this thread.
Status open_dashboard(std::string_view server_url, const DashboardServices& services);

// The same body as the bridge runs it off the command threads: for the local dashboard
// the session request is the gated step, which waits for its turn in the gate line;
// checking the session, the listener and the browser follow on the blocking pool.
// Building it only reads the URL.
bridge::BlockingWork open_dashboard_work(std::string_view server_url, DashboardServices services);

// Makes `desktop.dashboard` of the bridge run the program's own dashboard services,
// the session requested with `call`.
void use_program_dashboard(const std::shared_ptr<bridge::BridgeApp>& bridge,
                           SensorBridgeCall call = call_bundled_sensor);

}  // namespace kestrune::app
