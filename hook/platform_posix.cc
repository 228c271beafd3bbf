// Linux implementation of the hook's operating-system calls.
#include "hook/platform.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "os/file_read.h"

// The process environment: start_with_output copies it entry by entry, and start_detached passes
// it on as it stands.
extern char** environ;

namespace kestrune::hook::platform {
namespace {

std::string os_error(int code) { return std::strerror(code); }

// The kernel's own tables: far below these caps in practice.
constexpr std::uint64_t kProcStatCap = 64 * 1024;
// A file larger than its cap reads as a failure; for the socket tables, read_listeners then yields
// an empty list.
constexpr std::uint64_t kSocketTableCap = 32 * 1024 * 1024;

// A failure of the shared file reader in the hook's form: the system's error text, or
// the reader's own text.
std::string read_error_text(const os::IoError& error) { return error.code != 0 ? os_error(error.code) : error.text; }
auto os_failure(int code) { return fail(os_error(code)); }

// Installed as the terminate handler: an uncaught exception ends the process through _exit, which
// prints nothing and runs no atexit handlers or stream flushes.
[[noreturn]] void silent_terminate() { _exit(134); }

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// Nanoseconds on the given clock, or nullopt when the call fails or reads before the clock's
// epoch.
std::optional<std::uint64_t> clock_nanos(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

// A stream handed over non-blocking (the flag belongs to the open pipe or terminal, so
// the caller's choice holds here too) is waited for as a blocking one would be, yet
// never past `deadline` when one is given: then the failure is "expired hook".
Status wait_until_ready(int fd, short events, std::optional<u128> deadline) {
  for (;;) {
    // -1 makes poll wait without a limit when no deadline is given.
    int wait_ms = -1;
    if (deadline) {
      auto now = clock_nanos(CLOCK_REALTIME);
      if (!now) return fail("system time before 1970");
      if (*now >= *deadline) return fail("expired hook");
      constexpr u128 kNanosPerMilli = 1'000'000;
      // Rounded up so that the wait does not end just before the deadline: 1,500,000 ns left gives
      // (1,500,000 + 999,999) / 1,000,000 = 2 ms.
      u128 left_ms = (*deadline - *now + kNanosPerMilli - 1) / kNanosPerMilli;
      // The deadline is wall-clock time: read the clock again at least every minute.
      wait_ms = static_cast<int>(std::min<u128>(left_ms, 60'000));
    }
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, wait_ms);
    if (rc > 0) return {};  // ready, or an error or hang-up the next call reports
    // A timeout (rc 0) or an interrupted wait goes round again and reads the clock anew, so an
    // expired deadline is reported by the check above.
    if (rc < 0 && errno != EINTR) return os_failure(errno);
  }
}

}  // namespace

// The order matters: standard input and output are filled in before standard error is redirected.
// A missing descriptor is the lowest free number, so open() normally returns that number itself,
// which the null_fd != fd test leaves in place.
void silence_faults() {
  std::set_terminate(silent_terminate);
  // A missing standard handle is the null device, so that no file the hook opens can
  // take its number; and nothing may reach standard error, not even a library's last
  // words.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    // F_GETFD failing with EBADF marks a closed descriptor; an open one is left untouched,
    // whatever it refers to.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  // Unlike the other two, standard error is replaced even when it is open.
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    if (null_fd != STDERR_FILENO) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
  } else {
    // Without a null device, standard error is closed, so writes to it fail instead of reaching
    // the caller.
    close(STDERR_FILENO);
  }
  // A write to a pipe whose reader is gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  // An agent may start the hook with SIGCHLD ignored; children must stay waitable.
  signal(SIGCHLD, SIG_DFL);
}

std::vector<std::string> command_line(int argc, char** argv) {
  std::vector<std::string> args;
  // A null argument becomes an empty string rather than ending the list.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  // argc can be zero when the caller passed no arguments at all; the executable's path, or an
  // empty string, is put in its place so that args[0] exists.
  if (args.empty()) {
    auto exe = own_executable();
    args.push_back(exe ? *exe : std::string());
  }
  return args;
}

Result<u128> process_start_nanos() {
  auto read = os::read_regular_file("/proc/self/stat", kProcStatCap, os::FinalLink::Follow);
  if (!read) return fail("invalid process time");
  const std::string& stat = *read;
  // The command name in parentheses may itself hold spaces and ')', so the last ')' marks its end.
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return fail("invalid process time");
  // Fields after the command name start with field 3 (state); the start time is field 22.
  const char* p = stat.c_str() + close_paren + 1;
  unsigned long long start_ticks = 0;
  bool found = false;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    if (field == 22) {
      char* parsed_end = nullptr;
      errno = 0;
      start_ticks = std::strtoull(p, &parsed_end, 10);
      // The digits must make up the whole field; a partial parse or an overflow leaves found
      // false.
      found = errno == 0 && parsed_end == end;
    }
    p = end;
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (!found || hz <= 0) return fail("invalid process time");
  auto real = clock_nanos(CLOCK_REALTIME);
  auto boot = clock_nanos(CLOCK_BOOTTIME);
  if (!real || !boot) return fail("invalid process time");
  // Ticks to nanoseconds: 250 ticks at hz 100 give 2.5 s after boot; with the boot clock at 3.0 s
  // now, age is 0.5 s and the start is the wall clock minus 0.5 s.
  u128 since_boot = static_cast<u128>(start_ticks) * kNanosPerSecond / static_cast<u128>(hz);
  // Creation = now - (time since boot now - time since boot at creation).
  u128 age = *boot >= since_boot ? *boot - since_boot : 0;
  // An age greater than the wall clock would put the start before 1970.
  if (age > *real) return fail("invalid process time");
  return static_cast<u128>(*real) - age;
}

Result<u128> now_nanos() {
  timespec ts{};
  // Unlike clock_nanos, a failing clock reports the system's error text.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return os_failure(errno);
  if (ts.tv_sec < 0) return fail("system time before 1970");
  return static_cast<u128>(ts.tv_sec) * kNanosPerSecond + static_cast<u128>(ts.tv_nsec);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(getpid()); }

Result<std::array<std::uint8_t, 16>> random_guid_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may fill fewer bytes than asked or be interrupted; the loop goes on until all 16
    // are set.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("execution ID unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable is nullopt; a set but empty one is returned as an empty string.
  if (!value) return std::nullopt;
  return std::string(value);
}

Result<File> open_for_read(const std::string& path) {
  auto fd = os::open_regular_file(path, os::FinalLink::Follow);
  if (!fd) return fail(read_error_text(fd.error()));
  return *fd;
}

Result<std::string> read_whole_file(File file, std::size_t limit, std::string_view oversized) {
  auto bytes = os::read_open_file(file, limit);
  // An oversized file reports the caller's own text; any other failure reports the system's or the
  // reader's text.
  if (!bytes) return fail(bytes.error().oversized() ? std::string(oversized) : read_error_text(bytes.error()));
  return std::move(*bytes);
}

Result<std::size_t> read_some(File file, char* buffer, std::size_t size, std::optional<u128> deadline) {
  for (;;) {
    ssize_t n = read(file, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // Only EAGAIN or EWOULDBLOCK (a non-blocking stream with nothing to read yet) leads to a wait,
    // after which the read is tried again.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_failure(errno);
    if (auto ready = wait_until_ready(file, POLLIN, deadline); !ready) return fail(ready.error());
  }
}

void close_file(File file) {
  if (file >= 0) close(file);
}

Result<std::uint32_t> file_owner(File file) {
  struct stat st{};
  if (fstat(file, &st) != 0) return os_failure(errno);
  return static_cast<std::uint32_t>(st.st_uid);
}

Status write_standard_output(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      int code = errno;
      if (code == EINTR) continue;
      // No standard output at all: the write counts as done. A handle that is there but
      // cannot be written (open for reading only) is a failed write.
      if (code == EBADF && fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) return {};
      // Any error other than a full non-blocking output ends the write, with the bytes written so
      // far already gone out.
      if (code != EAGAIN && code != EWOULDBLOCK) return os_failure(code);
      // A non-blocking output is written as a blocking one would be: to the end, with
      // no limit.
      if (auto ready = wait_until_ready(STDOUT_FILENO, POLLOUT, std::nullopt); !ready) return fail(ready.error());
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// ---- loopback connection ----

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string copy(text);
  in6_addr addr{};
  if (inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), &addr, 16);
  return out;
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr addr{};
  std::memcpy(&addr, address.data(), 16);
  // INET6_ADDRSTRLEN fits the longest text form, so the buffer holds any address.
  inet_ntop(AF_INET6, &addr, text, sizeof text);
  return text;
}

Result<Socket> connect_to(const Endpoint& endpoint) {
  // SOCK_CLOEXEC keeps the socket out of every program the hook starts.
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
    // IPv4 takes only the first four bytes of the address array.
    std::memcpy(&sa.sin_addr, endpoint.address.data(), 4);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) {
    int code = errno;
    if (code == EINTR) {
      // The connection goes on in the background; wait for its outcome.
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      // A connection in progress is finished when the socket becomes writable; an interrupted
      // select is retried.
      while (select(fd + 1, nullptr, &set, nullptr, nullptr) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof code;
      // SO_ERROR holds the connection's outcome: 0 when it succeeded, otherwise the error to
      // report.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &len) != 0) code = errno;
      if (code == 0) return fd;
    }
    close(fd);
    return os_failure(code);
  }
  return fd;
}

Status send_all(Socket socket, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send fails with EPIPE instead.
    ssize_t n = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> receive_some(Socket socket, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = recv(socket, buffer, size, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // Only an interrupted receive is retried; 0 is passed back as the peer's close.
    if (errno != EINTR) return os_failure(errno);
  }
}

void close_socket(Socket socket) {
  if (socket >= 0) close(socket);
}

namespace {

using Listener = ListeningSocket;

// The kernel prints each 32-bit word of the address as the hexadecimal value of its
// bytes in memory order read as a native number.
bool parse_proc_address(std::string_view hex, std::size_t words, std::array<std::uint8_t, 16>& out) {
  // One word for IPv4, four for IPv6, eight hex digits each. On a little-endian machine, 0100007F
  // gives the value 0x0100007F, stored as bytes 7F 00 00 01, which is 127.0.0.1.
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

// A table that cannot be read yields an empty list, as if nothing were listening.
std::vector<Listener> read_listeners(const char* table, bool v6) {
  auto text = os::read_regular_file(table, kSocketTableCap, os::FinalLink::Follow);
  return parse_listening_table(text ? *text : std::string(), v6);
}

// The listening TCP sockets of one address family, asked from the kernel's socket
// diagnostics (which walks the listening sockets only); nullopt when that is unavailable.
std::optional<std::vector<Listener>> netlink_listeners(int family) {
  int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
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
  // Aligned so that the buffer can be read as nlmsghdr records in place.
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A failed read, or an end of stream before NLMSG_DONE, drops the partial list so that
    // listeners() falls back to /proc.
    if (n <= 0) {
      close(fd);
      return std::nullopt;
    }
    auto length = static_cast<unsigned int>(n);
    // NLMSG_OK and NLMSG_NEXT walk the messages of one datagram; the outer loop then reads the
    // next one, until NLMSG_DONE.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return out;
      }
      // An error reply, or a message too short to hold inet_diag_msg, gives up the netlink answer
      // as a whole.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        close(fd);
        return std::nullopt;
      }
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Listener l;
      // Four bytes for IPv4, leaving the rest zero as parse_proc_address does.
      std::memcpy(l.address.data(), diag->id.idiag_src, family == AF_INET ? 4 : 16);
      l.port = ntohs(diag->id.idiag_sport);
      l.uid = diag->idiag_uid;
      // The attributes after the message; the kernel reports IPV6_V6ONLY for every
      // IPv6 socket.
      auto attributes_length = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
      // Attributes follow inet_diag_msg directly; attributes_length keeps the walk inside this
      // message.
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

// Netlink is asked first; the /proc table is read only when netlink returns nullopt, and its
// sockets then count as dual-stack.
std::vector<Listener> listeners(int family) {
  if (auto found = netlink_listeners(family)) return *found;
  return family == AF_INET ? read_listeners("/proc/net/tcp", false) : read_listeners("/proc/net/tcp6", true);
}

}  // namespace

std::vector<ListeningSocket> parse_listening_table(std::string_view text, bool v6) {
  const std::size_t words = v6 ? 4 : 1;
  std::vector<ListeningSocket> out;
  // The first line holds the column titles.
  bool titles = true;
  while (!text.empty()) {
    auto newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is still parsed.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (titles) {
      titles = false;
      continue;
    }
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    std::vector<std::string_view> cols;
    std::string_view rest(line);
    while (!rest.empty()) {
      auto start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      auto end = rest.find(' ');
      cols.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end);
    }
    if (cols.size() < 8 || cols[3] != "0A") continue;  // LISTEN only
    auto colon = cols[1].find(':');
    if (colon == std::string_view::npos) continue;
    ListeningSocket l;
    if (!parse_proc_address(cols[1].substr(0, colon), words, l.address)) continue;
    // The port is hex and the uid decimal: 0100007F:1F90 gives port 0x1F90 = 8080.
    l.port = static_cast<std::uint16_t>(std::strtoul(std::string(cols[1].substr(colon + 1)).c_str(), nullptr, 16));
    l.uid = static_cast<std::uint32_t>(std::strtoul(std::string(cols[7]).c_str(), nullptr, 10));
    out.push_back(l);
  }
  return out;
}

Result<std::vector<std::uint32_t>> listener_owners(const Endpoint& endpoint) {
  std::vector<std::uint32_t> owners;
  const std::array<std::uint8_t, 16> any{};
  // The IPv4 table is consulted only for an IPv4 endpoint; an IPv6 endpoint is matched against
  // IPv6 listeners alone.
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
  // ::ffff:a.b.c.d, the form in which an IPv6 socket bound to an IPv4 address shows it.
  mapped[10] = mapped[11] = 0xFF;
  std::memcpy(mapped.data() + 12, endpoint.address.data(), 4);
  for (const auto& l : listeners(AF_INET6)) {
    if (l.port != endpoint.port || (!endpoint.v6 && l.v6_only)) continue;
    bool match = l.address == any || (endpoint.v6 ? l.address == endpoint.address : l.address == mapped);
    if (match) owners.push_back(l.uid);
  }
  return owners;
}

// ---- programs ----

bool is_program_file(const std::string& path) {
  struct stat st{};
  // stat follows links, so a link to an executable regular file counts; access checks execution
  // with the process's real ids.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

Result<std::string> own_executable() {
  std::string buffer(4096, '\0');
  for (;;) {
    // readlink adds no NUL and cuts a long target without an error, so a result that fills the
    // buffer may be cut: the buffer doubles and the read is repeated.
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return os_failure(errno);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  // "tool" gives ".", "/tool" gives "/", "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  // A trailing slash is not doubled: "/a/" and "/a" both join to "/a/name".
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// None on this platform: a bare name is looked up in the hook's folder and in PATH only.
std::vector<std::string> system_program_folders() { return {}; }

namespace {

// Spawn settings shared by both starts: no blocked signals, and SIGPIPE and SIGCHLD back at their
// default, undoing what silence_faults set. The caller must set POSIX_SPAWN_SETSIGMASK and
// POSIX_SPAWN_SETSIGDEF for these to take effect; both objects are destroyed with the scope, after
// posix_spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
  }
  // The last file action: the child holds only its standard handles. The hook's own
  // descriptors are close-on-exec, but its caller may have passed it others (an agent's
  // pipe as descriptor 6); a child left holding one keeps its far end from ever
  // seeing the end of it.
  void keep_only_standard_handles() { posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1); }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Pointers into items, which must outlive the result and stay unchanged; closed with nullptr as
// exec expects.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Child> start_with_output(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    // An inherited entry is dropped when its name matches any extra variable, so each extra one
    // appears once, after the inherited ones.
    for (const auto& [key, value] : extra_env) replaced = replaced || name == key;
    if (!replaced) environment.emplace_back(entry);
  }
  for (const auto& [key, value] : extra_env) environment.push_back(key + "=" + value);

  int pipe_fds[2];
  // Both ends are close-on-exec; the child's standard output is the dup2 copy of the write end,
  // which is not.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return os_failure(errno);
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Added after the dup2 and the open, so descriptors 1 and 2 are already set when everything
  // above 2 is closed.
  setup.keep_only_standard_handles();
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_copy = args;
  auto argv = c_strings(argv_copy);
  auto envp = c_strings(environment);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  // The parent's write end is closed whether or not the spawn worked, so the read end sees end of
  // file once the child's copy closes.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    // posix_spawn returns its error number instead of setting errno.
    return os_failure(rc);
  }
  return Child{pid, pipe_fds[0]};
}

void terminate_child(const Child& child) {
  // SIGKILL cannot be caught or ignored, so the child ends even if it handles other signals.
  if (child.pid > 0) kill(static_cast<pid_t>(child.pid), SIGKILL);
}

Result<int> wait_child(const Child& child) {
  int status = 0;
  for (;;) {
    pid_t r = waitpid(static_cast<pid_t>(child.pid), &status, 0);
    if (r >= 0) break;
    if (errno != EINTR) return os_failure(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal gives 128 plus its number, so SIGKILL (9) gives 137; any other status gives
  // 128. None of these is 0.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void close_output(Child& child) {
  if (child.output >= 0) close(child.output);
  // Set to -1 so that a second close_output does nothing.
  child.output = -1;
}

Status start_detached(const std::string& program, const std::vector<std::string>& args,
                      const std::string& folder) {
  SpawnSetup setup;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&setup.actions, folder.c_str());
  setup.keep_only_standard_handles();
  // POSIX_SPAWN_SETSID puts the child in a session of its own.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_copy = args;
  auto argv = c_strings(argv_copy);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return os_failure(rc);
  return {};
}

// The root folder, which exists on every system.
std::string report_folder() { return "/"; }

// ---- receipts ----

Status create_folders(const std::string& path) {
  if (path.empty()) return os_failure(ENOENT);
  std::string partial;
  std::size_t pos = 0;
  // Each prefix up to a slash is made in turn: /a/b/c makes /a, then /a/b, then /a/b/c. The empty
  // prefix from a leading or doubled slash is skipped.
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty() || partial == "/") continue;
    // An existing entry is accepted; only the final path is checked to be a folder.
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
  return {};
}

Result<std::size_t> count_entries(const std::string& path, std::size_t limit) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return os_failure(errno);
  std::size_t count = 0;
  // Cleared so that a null result from readdir can be read: the end of the folder leaves errno at
  // 0, a read error sets it.
  errno = 0;
  while (count < limit) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++count;
  }
  int code = errno;
  closedir(dir);
  // Once the limit is reached, a later error does not matter, since the count is already enough.
  if (count < limit && code != 0) return os_failure(code);
  return count;
}

Status create_new_file(const std::string& path) {
  // O_EXCL fails when the name exists, and O_NOFOLLOW refuses a link as the last component.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_failure(errno);
  close(fd);
  return {};
}

}  // namespace kestrune::hook::platform
