#include "app/dashboard_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "app/dashboard_ascii.h"
#include "common/text.h"
#include "os/file_read.h"
#include "os/process.h"

namespace kestrune::app {

using namespace ascii;

namespace {

bool token_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_'; }

// Exact length and nothing but ASCII letters, digits, '-' and '_'; an empty string passes only
// when the length asked for is zero.
bool token_of(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!token_char(c)) return false;
  }
  return true;
}

// Header values are trimmed before comparing, so "Host:  localhost:40123\t" compares as
// "localhost:40123".
std::string_view trim_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                                         c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// "0100007F:1F90" for 127.0.0.1:8080, as the kernel writes an IPv4 socket in /proc/net/tcp,
// and the form of the same address in /proc/net/tcp6 (an IPv4-mapped IPv6 address).
std::pair<std::string, std::string> proc_net_forms(const sockaddr_in& address) {
  const std::uint32_t raw = address.sin_addr.s_addr;  // network order, read as host order
  const unsigned port = ntohs(address.sin_port);
  char v4[32], v6[64];
  std::snprintf(v4, sizeof v4, "%08X:%04X", raw, port);
  // The mapped form puts 24 characters before the same hex address, as /proc/net/tcp6 lists an
  // IPv4 peer of a dual-stack socket.
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF0000%08X:%04X", raw, port);
  return {v4, v6};
}

// The kernel's socket table; a failed read finds no owner.
std::string read_socket_table(const char* path) {
  // A table over the cap or one that cannot be read gives an empty string, which matches no line,
  // so the connection is treated as not this user's.
  constexpr std::uint64_t kSocketTableCap = 32 * 1024 * 1024;
  auto bytes = os::read_regular_file(path, kSocketTableCap, os::FinalLink::Follow);
  return bytes ? std::move(*bytes) : std::string();
}

// Whether the far end of an accepted loopback connection is a socket of this user.
bool peer_is_current_user(int connection) {
  sockaddr_in peer{}, local{};
  socklen_t length = sizeof peer;
  // Only IPv4 peers are looked up, matching the AF_INET listener; any other family or a failed
  // lookup counts as another user.
  if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET) {
    return false;
  }
  length = sizeof local;
  if (getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  const auto [peer4, peer6] = proc_net_forms(peer);
  const auto [local4, local6] = proc_net_forms(local);
  // The peer's own socket is listed with its local address equal to our peer and its remote
  // address equal to our local end, hence the swapped order.
  std::optional<std::uint32_t> owner =
      tcp_socket_owner(read_socket_table("/proc/net/tcp"), peer4, local4);
  // A client using a dual-stack socket appears only in tcp6, under the mapped forms.
  if (!owner) owner = tcp_socket_owner(read_socket_table("/proc/net/tcp6"), peer6, local6);
  return owner && *owner == getuid();
}

using Clock = std::chrono::steady_clock;

// A zero timeval means no timeout at all for SO_RCVTIMEO and SO_SNDTIMEO, so the floor of 1000
// microseconds keeps a nearly spent deadline from becoming an unbounded wait; 2.5 s gives {2,
// 500000} and 0.3 ms gives {0, 1000}.
timeval timeval_of(Clock::duration d) {
  const auto us = std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Reads a request head until its blank line, the connection's deadline, 8 KiB, an error or
// the end of the stream. Gives nullopt when the head is not complete.
std::optional<std::string> read_head(int connection, Clock::time_point deadline) {
  std::string head;
  // Reading stops once more than 8191 bytes are held; for example eight reads of 1024 bytes reach
  // 8192 and end it, so a 9000-byte head with no blank line is refused.
  while (head.size() <= 8191) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const timeval timeout = timeval_of(deadline - now);
    // The receive timeout is reset each round to what is left of the deadline, so a client sending
    // a byte at a time cannot stretch the wait past it.
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[1024];
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    // EINTR retries; zero means the client closed, and a timeout shows as a negative result, both
    // ending the read without a head.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(got));
    // The whole buffer is searched each round because the blank line may straddle two reads.
    if (head.find("\r\n\r\n") != std::string::npos) return head;
  }
  return std::nullopt;
}

void answer(int connection, std::string_view text) {
  // Each send may block for at most one second, so a client that never reads cannot hold the
  // listener.
  const timeval timeout = timeval_of(std::chrono::seconds(1));
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  while (!text.empty()) {
    // MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE; a short send loops on with the
    // rest.
    const ssize_t sent = send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Shutting down the write side first marks the end of the answer before the descriptor is
  // closed.
  shutdown(connection, SHUT_WR);
  close(connection);
}

}  // namespace

bool valid_session_token(std::string_view session) {
  // kSessionLength counts the prefix: "kdsh_" plus 43 token characters makes the required 48.
  return token_of(session, kSessionLength) && session.starts_with(kSessionPrefix);
}

bool valid_nonce(std::string_view nonce) { return token_of(nonce, kNonceLength); }

DashboardHandoff::DashboardHandoff(DashboardHandoff&& other) noexcept
    : session(std::move(other.session)),
      nonce(std::move(other.nonce)),
      listener(std::exchange(other.listener, -1)),
      listener_port(other.listener_port),
      dashboard_port(other.dashboard_port) {}

DashboardHandoff& DashboardHandoff::operator=(DashboardHandoff&& other) noexcept {
  if (this != &other) {
    // A listener already held is closed before taking the other's, so no descriptor is left open
    // and unowned.
    if (listener >= 0) close(listener);
    session = std::move(other.session);
    nonce = std::move(other.nonce);
    listener = std::exchange(other.listener, -1);
    listener_port = other.listener_port;
    dashboard_port = other.dashboard_port;
  }
  return *this;
}

DashboardHandoff::~DashboardHandoff() {
  if (listener >= 0) close(listener);
}

Result<DashboardHandoff> prepare_dashboard_handoff(std::string_view session,
                                                   std::string_view nonce,
                                                   std::uint16_t dashboard_port) {
  // The forms are checked before any socket exists, so a bad token never opens a port.
  if (!valid_session_token(session)) return fail("invalid session token");
  if (!valid_nonce(nonce)) return fail("invalid nonce");
  if (dashboard_port == 0) return fail("invalid dashboard port");
  DashboardHandoff handoff;
  // SOCK_CLOEXEC keeps the listening descriptor from passing into any program this process
  // executes.
  handoff.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every failure return from here on destroys handoff, whose destructor closes the listener.
  if (handoff.listener < 0) return fail(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free port, which getsockname then writes back into address.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(handoff.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(handoff.listener, 16) != 0 ||
      getsockname(handoff.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::strerror(errno));
  }
  // Non-blocking, so accept4 in serve_dashboard_handoff returns at once and the waiting is left to
  // os::wait_readable with the deadline.
  const int flags = fcntl(handoff.listener, F_GETFL);
  if (flags < 0 || fcntl(handoff.listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(std::strerror(errno));
  }
  handoff.listener_port = ntohs(address.sin_port);
  handoff.session = std::string(session);
  handoff.nonce = std::string(nonce);
  handoff.dashboard_port = dashboard_port;
  return handoff;
}

std::string dashboard_handoff_url(const DashboardHandoff& handoff) {
  // The nonce is the only secret the URL carries; the session stays out of it.
  return "http://localhost:" + std::to_string(handoff.listener_port) + "/" + handoff.nonce;
}

bool handoff_request_allowed(std::string_view head, std::string_view expected_line,
                             std::string_view expected_host) {
  if (!is_utf8(head)) return false;
  std::size_t start = 0;
  // Each call gives the next CRLF-separated piece; after the last one start moves past the end so
  // the next call gives nullopt, and a head without any CRLF yields a single piece.
  const auto next_piece = [&]() -> std::optional<std::string_view> {
    if (start > head.size()) return std::nullopt;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view piece =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? head.size() + 1 : end + 2;
    return piece;
  };
  // The first line must match exactly, so another method, path, version or extra space is refused.
  if (next_piece() != expected_line) return false;
  int hosts = 0;
  while (const std::optional<std::string_view> line = next_piece()) {
    // The blank line ends the head; bytes after it are not examined.
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line->substr(0, colon);
    const std::string_view value = trim_space(line->substr(colon + 1));
    if (ieq(name, "Host")) {
      if (value != expected_host) return false;
      ++hosts;
    } else if (ieq(name, "Origin")) {
      // Any Origin line refuses the request, whatever its value.
      return false;
    } else if (ieq(name, "Sec-Fetch-Site")) {
      // Values such as "cross-site" refuse; a head with no Sec-Fetch-Site line passes this check.
      if (value != "same-origin" && value != "none") return false;
    }
  }
  return hosts == 1;
}

std::string handoff_redirect_answer(std::string_view session, std::uint16_t dashboard_port) {
  // A 303 makes the browser follow the Location with a GET, arriving at the dashboard root with
  // the cookie already set.
  std::string out = "HTTP/1.1 303 See Other\r\n";
  out += "Location: http://localhost:" + std::to_string(dashboard_port) + "/\r\n";
  out += "Set-Cookie: kestrune_session=";
  out += session;
  out += "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000\r\n";
  out += "Cache-Control: no-store\r\n";
  out += "Referrer-Policy: no-referrer\r\n";
  out += "Content-Length: 0\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

std::optional<std::uint32_t> tcp_socket_owner(std::string_view table, std::string_view peer,
                                              std::string_view local) {
  bool first = true;
  for (std::string_view line : split(table, '\n')) {
    if (std::exchange(first, false)) continue;  // the column titles
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::vector<std::string_view> fields;
    for (std::string_view field : split(line, ' ')) {
      if (!field.empty()) fields.push_back(field);
    }
    // Lines with fewer than eight fields are skipped; fields[7] is the uid column of the layout
    // above, and the addresses compare without case.
    if (fields.size() < 8 || !ieq(fields[1], peer) || !ieq(fields[2], local)) continue;
    std::uint32_t uid = 0;
    for (char c : fields[7]) {
      // A non-digit in the uid column gives nullopt at once instead of trying later lines.
      if (!ascii_digit(c) || uid > 429496729) return std::nullopt;
      uid = uid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    // The first matching line decides the owner.
    return uid;
  }
  return std::nullopt;
}

void serve_dashboard_handoff(DashboardHandoff handoff, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::string expected_line = "GET /" + handoff.nonce + " HTTP/1.1";
  const std::string expected_host = "localhost:" + std::to_string(handoff.listener_port);
  while (Clock::now() < deadline) {
    const int connection = accept4(handoff.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // These errors mean no connection is ready yet or one was dropped before being accepted; any
      // other error ends serving.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // Sleeps until a connection arrives or the time limit passes.
        const int listener[] = {handoff.listener};
        os::wait_readable(listener, deadline - Clock::now());
        continue;
      }
      break;
    }
    // Any local user can reach a loopback port; only this user's programs are served.
    if (!peer_is_current_user(connection)) {
      // The refused connection is answered and closed, and serving goes on for the right client.
      answer(connection, kRefusalAnswer);
      continue;
    }
    // Each client gets at most two seconds to send its head, and never past the overall deadline,
    // so a silent connection holds up others only briefly.
    const Clock::time_point until = std::min(Clock::now() + std::chrono::seconds(2), deadline);
    const std::optional<std::string> head = read_head(connection, until);
    // The deadline is checked again after reading, so a head completed after the limit is refused
    // even when reading began in time.
    const bool allowed = head && handoff_request_allowed(*head, expected_line, expected_host) &&
                         Clock::now() < deadline;
    if (!allowed) {
      answer(connection, kRefusalAnswer);
      continue;
    }
    answer(connection, handoff_redirect_answer(handoff.session, handoff.dashboard_port));
    // One good answer ends serving; handoff is destroyed on return, closing the listener, so later
    // connections are refused.
    break;
  }
  // The listener closes with the hand-off; wipe what it carried.
  std::fill(handoff.session.begin(), handoff.session.end(), '\0');
  std::fill(handoff.nonce.begin(), handoff.nonce.end(), '\0');
}

}  // namespace kestrune::app
