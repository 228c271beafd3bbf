#pragma once

// The one-time listener of the local dashboard sign-in: on the loopback interface it hands
// the session to the browser as a cookie with a redirect, so that the session never
// appears in a URL and is given out at most once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::app {

inline constexpr std::string_view kSessionPrefix = "kdsh_";
inline constexpr std::size_t kSessionLength = 48;
inline constexpr std::size_t kNonceLength = 43;

// The answer to every refused request: 403 without a body.
inline constexpr std::string_view kRefusalAnswer =
    "HTTP/1.1 403 Forbidden\r\nCache-Control: no-store\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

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

}  // namespace kestrune::app
