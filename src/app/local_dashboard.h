#pragma once

// Opening a dashboard named by the page, and the sign-in hand-off to the local runtime's
// dashboard: the sensor issues a session, and a one-time listener on the loopback interface
// hands it to the browser as a cookie with a redirect, so that the session never appears in
// a URL and is given out at most once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "bridge/bridge_app.h"

namespace kestrune::app {

inline constexpr std::string_view kLocalDashboardOrigin = "http://localhost:8080/";
inline constexpr std::uint16_t kLocalDashboardPort = 8080;
inline constexpr std::string_view kDashboardSessionAction = "local-runtime.dashboard";
inline constexpr std::string_view kSessionPrefix = "kdsh_";
inline constexpr std::size_t kSessionLength = 48;
inline constexpr std::size_t kNonceLength = 43;
inline constexpr std::chrono::seconds kHandoffLifetime{60};

inline constexpr std::string_view kNotAnOriginText =
    "The dashboard address must be an HTTP(S) server origin.";
inline constexpr std::string_view kBrowserText = "Could not open your browser.";
inline constexpr std::string_view kInvalidSessionText = "Invalid local dashboard session.";
inline constexpr std::string_view kInvalidHandoffText = "Invalid local dashboard handoff.";
inline constexpr std::string_view kPrepareText = "Could not prepare local dashboard sign-in.";
inline constexpr std::string_view kStartText = "Could not start local dashboard sign-in.";

// The answer to every refused request: 403 without a body.
inline constexpr std::string_view kRefusalAnswer =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Parses `server_url` as a browser would (WHATWG URL rules, http and https only) and gives
// its serialisation when it is a bare origin: a host, no user name or password, the path
// "/", no query and no fragment. International host names are mapped by libidn2
// (non-transitional), which refuses some names a browser would accept.
Result<std::string> dashboard_origin(std::string_view server_url);

bool valid_session_token(std::string_view session);
bool valid_nonce(std::string_view nonce);

// The one-time listener with what it hands out. Move-only; closes its listener.
struct DashboardHandoff {
  std::string session;
  std::string nonce;
  int listener = -1;
  std::uint16_t listener_port = 0;
  std::uint16_t dashboard_port = 0;

  DashboardHandoff() = default;
  DashboardHandoff(DashboardHandoff&& other) noexcept;
  DashboardHandoff& operator=(DashboardHandoff&& other) noexcept;
  DashboardHandoff(const DashboardHandoff&) = delete;
  DashboardHandoff& operator=(const DashboardHandoff&) = delete;
  ~DashboardHandoff();
};

// Checks the session and nonce forms and the port, then binds a non-blocking listener on
// 127.0.0.1 with a port chosen by the system. The failure text is internal.
Result<DashboardHandoff> prepare_dashboard_handoff(std::string_view session,
                                                   std::string_view nonce,
                                                   std::uint16_t dashboard_port);

// "http://localhost:<listener port>/<nonce>".
std::string dashboard_handoff_url(const DashboardHandoff& handoff);

// Whether a request head (all bytes received, the blank line and anything after it
// included) asks for the hand-off: valid UTF-8, the exact request line, exactly one Host
// line with the exact host, no Origin line, and Sec-Fetch-Site, when present, "same-origin"
// or "none".
bool handoff_request_allowed(std::string_view head, std::string_view expected_line,
                             std::string_view expected_host);

// The 303 answer that sets the session cookie and sends the browser to the dashboard.
std::string handoff_redirect_answer(std::string_view session, std::uint16_t dashboard_port);

// The owner of a TCP connection's far end, looked up in a table in the form of
// /proc/net/tcp or /proc/net/tcp6: the line whose local address is `peer` and whose
// remote address is `local` (both "address:port" as the table writes them).
std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, std::string_view peer,
                                              std::string_view local);

// Serves the hand-off until one request is accepted, the time limit passes, or accepting
// fails. Connections from sockets of other users are refused.
void serve_dashboard_handoff(DashboardHandoff handoff, std::chrono::milliseconds limit);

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

// The body of the page's `desktop.dashboard` request.
Status open_dashboard(std::string_view server_url, const DashboardServices& services);

}  // namespace kestrune::app
