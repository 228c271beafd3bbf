// Linux implementation of the hook's loopback connection and of the owners of the
// listening sockets it may reach.
#include "hook/platform.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "hook/platform_posix.h"
#include "os/file_read.h"

namespace kestrune::hook::platform {
using namespace detail;

namespace {

// The kernel's own tables: far below this cap in practice.
constexpr std::uint64_t kSocketTableCap = 32 * 1024 * 1024;

}  // namespace

// Copies the view into a std::string because inet_pton needs NUL-terminated text. A dotted IPv4
// text, or any form inet_pton refuses, gives nullopt. The 16 bytes come out in network order:
// "::1" gives fifteen zero bytes, then 1.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  std::string copy(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &addr, 16);
  return out;
}

// Renders 16 network-order bytes in inet_ntop's text form, which collapses runs of zero words, so
// the bytes of ::1 come back as "::1".
std::string format_ipv6(const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr addr{};
  std::memcpy(&addr, address.data(), 16);
  inet_ntop(AF_INET6, &addr, text, sizeof text);
  return text;
}

// Opens a blocking TCP socket of the endpoint's family; an IPv4 endpoint uses only its first 4
// address bytes. SOCK_CLOEXEC keeps the descriptor out of programs started later with exec. On
// success the caller owns the connected descriptor; on failure it is closed here and the errno is
// returned.
Result<Socket> connect_to(const Endpoint& endpoint) {
  int fd = socket(endpoint.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return os_failure(errno);
  int rc;
  if (endpoint.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(endpoint.port);
    std::memcpy(&sa.sin6_addr, endpoint.address.data(), 16);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(endpoint.port);
    std::memcpy(&sa.sin_addr, endpoint.address.data(), 4);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int code = errno;
    // A signal during a blocking connect does not abort the attempt, and calling connect again
    // would fail. So the socket is awaited for writability, with select retried on further
    // signals, and SO_ERROR then gives the attempt's own result, where 0 means connected.
    if (code == EINTR) {
      // The connection goes on in the background; wait for its outcome.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      while (select(fd + 1, nullptr, &set, nullptr, nullptr) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof code;
      // If even the pending error cannot be read, getsockopt's own errno becomes the failure.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
      if (code == 0) return fd;
    }
    close(fd);
    return os_failure(code);
  }
  return fd;
}

// Loops because send may take fewer bytes than offered: 10 bytes accepted as 6 and then 4 finish
// after two calls. MSG_NOSIGNAL makes a closed peer give an EPIPE failure instead of raising
// SIGPIPE.
Status send_all(Socket socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Returns after the first recv that a signal did not interrupt. The count is at most size, and 0
// means the peer closed its side, which the caller must treat as end of stream.
Result<std::size_t> receive_some(Socket socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = recv(socket, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

// Negative values mean no socket and are ignored, so a descriptor that never opened can be passed.
void close_socket(Socket socket) {
  if (socket >= 0) close(socket);
}

namespace {

using Listener = ListeningSocket;

// The kernel prints each 32-bit word of the address as the hexadecimal value of its
// bytes in memory order read as a native number.
bool parse_proc_address(std::string_view hex, std::size_t words, std::array<std::uint8_t, 16>& out) {
  // Each word is 8 hex digits, so IPv4 needs exactly 8 and IPv6 exactly 32. Storing the
  // accumulated value with memcpy in native order gives back the bytes in memory order: on
  // little-endian, "0100007F" becomes 0x0100007F, stored as 7F 00 00 01, which is 127.0.0.1.
  if (hex.size() != words * 8) return false;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      char c = hex[w * 8 + i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    std::memcpy(out.data() + w * 4, &value, 4);
  }
  return true;
}

// A table that cannot be read is parsed as empty text, so it gives no listeners rather than a
// failure.
std::vector<Listener> read_listeners(const char* table, bool v6) {
  auto text = os::read_regular_file(table, kSocketTableCap, os::FinalLink::Follow);
  return parse_listening_table(text ? *text : std::string(), v6);
}

// The listening TCP sockets of one address family, asked from the kernel's socket
// diagnostics (which walks the listening sockets only); nullopt when that is unavailable.
std::optional<std::vector<Listener>> netlink_listeners(int family) {
  // A failed socket call, for instance when the kernel lacks sock_diag, gives nullopt, so the
  // caller falls back to the /proc tables.
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  // A single dump request for every TCP socket of the family in the LISTEN state. The zeroed
  // netlink address sends it to the kernel itself.
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    close(fd);
    return std::nullopt;
  }
  std::vector<Listener> out;
  // The dump can span several reads, each holding one or more messages. The buffer is aligned so
  // headers can be read in place, and NLMSG_OK stops at a truncated tail.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    auto length = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      // NLMSG_DONE is the only way out with results. An error message or a body too short for
      // inet_diag_msg throws away everything gathered so far.
      if (h->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return out;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        close(fd);
        return std::nullopt;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Listener l;
      // idiag_src and idiag_sport are in network order. IPv4 fills only the first 4 address bytes,
      // and the port is converted to host order so it compares with Endpoint::port.
      std::memcpy(l.address.data(), diag->id.idiag_src, family == AF_INET ? 4 : 16);
      l.port = ntohs(diag->id.idiag_sport);
      l.uid = diag->idiag_uid;
      // The attributes after the message; the kernel reports IPV6_V6ONLY for every
      // IPv6 socket.
      auto attributes_length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      // The attribute walk starts right after the fixed message; RTA_NEXT shrinks the remaining
      // length, so a truncated attribute ends the loop.
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(diag + 1)); RTA_OK(a, attributes_length);
           a = RTA_NEXT(a, attributes_length)) {
        if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1) {
          l.v6_only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
        }
      }
      out.push_back(l);
    }
  }
}

std::vector<Listener> listeners(int family) {
  if (auto found = netlink_listeners(family)) return *found;
  // Reached only when netlink gave nullopt. The /proc tables list all TCP sockets, and
  // parse_listening_table filters them to LISTEN.
  return family == AF_INET ? read_listeners("/proc/net/tcp", false) : read_listeners("/proc/net/tcp6", true);
}

}  // namespace

std::vector<ListeningSocket> parse_listening_table(std::string_view text, bool v6) {
  // IPv4 addresses take one hex word and IPv6 addresses take four. The first line holds the column
  // titles, and the last line may lack a newline.
  const std::size_t words = v6 ? 4 : 1;
  std::vector<ListeningSocket> out;
  bool titles = true;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (titles) {
      titles = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::vector<std::string_view> cols;
    std::string_view rest(line);
    // Splits on runs of spaces, so padding and column alignment make no empty columns.
    while (!rest.empty()) {
      auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find(' ');
      cols.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    // Column 1 is address:port in hex, column 3 is the state in hex ("0A" is LISTEN) and column 7
    // is the uid. Short or malformed lines are skipped, not failed.
    if (cols.size() < 8 || cols[3] != "0A") continue;  // LISTEN only
    auto colon = cols[1].find(':');
    if (colon == std::string_view::npos) continue;
    ListeningSocket l;
    if (!parse_proc_address(cols[1].substr(0, colon), words, l.address)) continue;
    // The port is hex: "0100007F:1F90" gives port 8080.
    l.port = static_cast<std::uint16_t>(std::strtoul(std::string(cols[1].substr(colon + 1)).c_str(), nullptr, 16));
    l.uid = static_cast<std::uint32_t>(std::strtoul(std::string(cols[7]).c_str(), nullptr, 10));
    out.push_back(l);
  }
  return out;
}

// Collects the uid of each listening socket that would accept a connection to the endpoint, one
// entry per socket, so the same uid can appear more than once. An IPv4 endpoint matches IPv4
// sockets bound to its address or to 0.0.0.0.
Result<std::vector<std::uint32_t>> listener_owners(const Endpoint& endpoint) {
  std::vector<std::uint32_t> owners;
  const std::array<std::uint8_t, 16> any{};
  if (!endpoint.v6) {
    for (const auto& l : listeners(AF_INET)) {
      bool same = std::memcmp(l.address.data(), endpoint.address.data(), 4) == 0;
      bool wildcard = std::memcmp(l.address.data(), any.data(), 4) == 0;
      if (l.port == endpoint.port && (same || wildcard)) owners.push_back(l.uid);
    }
  }
  // A dual-stack wildcard listener takes IPv4 connections too, as does an IPv4-mapped
  // one; an IPv6-only socket takes none.
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  std::memcpy(mapped.data() + 12, endpoint.address.data(), 4);
  for (const auto& l : listeners(AF_INET6)) {
    // An IPv6 endpoint matches IPv6 sockets bound to its address or to ::. An IPv4 endpoint
    // matches those bound to :: or to its mapped form, unless the socket is IPv6-only.
    if (l.port != endpoint.port || (!endpoint.v6 && l.v6_only)) continue;
    bool match = l.address == any || (endpoint.v6 ? l.address == endpoint.address : l.address == mapped);
    if (match) owners.push_back(l.uid);
  }
  return owners;
}

}  // namespace kestrune::hook::platform
