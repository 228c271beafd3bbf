#include "app/local_dashboard.h"

#include "bridge/bridge_app.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <idn2.h>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/links.h"
#include "bridge/bridge_call.h"
#include "bridge/bridge_state.h"
#include "bridge/sensor_path.h"
#include "install/locks.h"

namespace kestrune::app {
namespace {

// ---------------------------------------------------------------------------------------
// Origins, by the WHATWG URL rules for the two special schemes we accept.

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char c) {
  return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character already accepted by ascii_hex; or-ing 0x20 folds 'A'-'F' onto 'a'-'f', so
// 'B' gives 11.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}
// Folds case for ASCII letters only; bytes of 0x80 and up must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Keeps empty pieces and always yields at least one: "a..b" gives "a", "", "b", and "" gives one
// empty piece, so callers may use back() without checking for an empty vector.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                  : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// An IPv4 number: decimal, 0x-prefixed hexadecimal or 0-prefixed octal. Values that do
// not fit are reported as 2^40, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // A bare "0x" leaves s empty and yields 0, while "08" fails because 8 is not an octal digit.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2), radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1), radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (radix == 16 && ascii_hex(c)) digit = hex_value(c);
    if (radix != 16 && ascii_digit(c) && c - '0' < radix) digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    // Clamping keeps value*radix from overflowing on long inputs; 2^40 is larger than any part a
    // caller accepts.
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

// Decides whether the host must be read as IPv4: the final label, ignoring one trailing dot, is
// all digits or valid as an IPv4 number. "example.com" is not; "example.0x1" is, and ipv4_host
// then rejects it because "example" is no number.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  // A host of just "." has no label to test.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && ascii_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  std::vector<std::string_view> parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const std::optional<std::uint64_t> n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all bytes left over: with two parts it must stay below 2^24, so "127.1"
  // is accepted, giving 127 in the top byte and 1 in the low byte, written 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Each earlier part takes one byte from the top: part i is shifted left by 8*(3-i).
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24 & 255),
                unsigned(address >> 16 & 255), unsigned(address >> 8 & 255),
                unsigned(address & 255));
  return std::string(text);
}

// Parses the text between the brackets into eight 16-bit pieces and writes them back in canonical
// lowercase form inside brackets, or nullopt on any syntax error. compress records the piece index
// where "::" stood.
std::optional<std::string> ipv6_host(std::string_view in) {
  std::uint16_t address[8] = {};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const auto at = [&](std::size_t k) { return k < in.size() ? in[k] : '\0'; };
  const auto end = [&](std::size_t k) { return k >= in.size(); };
  // A leading colon is only allowed as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!end(p)) {
    // A ninth piece would not fit.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // Only one "::" is allowed.
      if (compress >= 0) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && !end(p) && ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p, ++length;
    }
    // A dot after hex digits means they were the first octet of an embedded IPv4 address, so p
    // steps back to reread them as decimal; that address needs two free pieces, hence the limit of
    // six before it.
    if (at(p) == '.' && !end(p)) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (!end(p)) {
        int v4 = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (end(p) || !ascii_digit(at(p))) return std::nullopt;
        while (!end(p) && ascii_digit(at(p))) {
          const int digit = at(p) - '0';
          if (v4 < 0) {
            v4 = digit;
          } else if (v4 == 0) {
            return std::nullopt;
          } else {
            v4 = v4 * 10 + digit;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    // A colon must be followed by another piece, so a trailing single colon fails.
    if (!end(p) && at(p) == ':') {
      ++p;
      if (end(p)) return std::nullopt;
    } else if (!end(p)) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // Moves the pieces written after "::" to the end of the array, leaving zeros in the gap; for
  // "::1" the 1 written into piece 1 is swapped into piece 7.
  if (compress >= 0) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    // best_length starts at 1, so a single zero piece is never compressed; for ::1 the run over
    // pieces 0 to 6 gives best 0 and the output [::1].
    if (j - i > best_length) best = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // At index 0 both colons are written; elsewhere the preceding piece already ended with one.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    char text[8];
    std::snprintf(text, sizeof text, "%x", unsigned(address[i]));
    out += text;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// Rejects bad lead or continuation bytes, truncated sequences, overlong forms via the min table
// (C0 80 decodes to 0, below 0x80), surrogates and code points past 0x10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t length = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3
                                       : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    char32_t c = length == 1 ? b0 : length == 2 ? (b0 & 0x1F) : length == 3 ? (b0 & 0x0F)
                                                                             : (b0 & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool forbidden_in_domain(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                        std::string_view::npos;
}

// Plain ASCII names without an "xn--" label are only lowercased; anything else goes through
// libidn2 with nontransitional processing, whose result must be released with idn2_free. Either
// way the result must be non-empty and free of forbidden bytes.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out = lower(domain);
  bool has_a_label = false;
  for (std::string_view label : split(out, '.')) has_a_label |= label.starts_with("xn--");
  if (!ascii || has_a_label) {
    char* mapped = nullptr;
    if (idn2_to_ascii_8z(domain.c_str(), &mapped, IDN2_NONTRANSITIONAL) != IDN2_OK) {
      return std::nullopt;
    }
    out = lower(mapped);
    idn2_free(mapped);
  }
  if (out.empty()) return std::nullopt;
  for (char c : out) {
    if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return out;
}

// Bracketed input goes to the IPv6 parser; otherwise percent escapes are decoded, the bytes must
// be UTF-8, the name is converted to ASCII, and a name ending in a number must form a valid IPv4
// address.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    return ipv6_host(input.substr(1, input.size() - 2));
  }
  std::string decoded;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' not followed by two hex digits is kept as it is.
    if (input[i] == '%' && i + 2 < input.size() + 0 && ascii_hex(input[i + 1]) &&
        ascii_hex(input[i + 2])) {
      decoded += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      decoded += input[i];
    }
  }
  if (!valid_utf8(decoded)) return std::nullopt;
  std::optional<std::string> ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return ipv4_host(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || ieq(s, "%2e"); }
// Dot segments may use percent-encoded dots in either case, as in ".%2E" or "%2e%2e".
bool double_dot(std::string_view s) {
  return s == ".." || ieq(s, ".%2e") || ieq(s, "%2e.") || ieq(s, "%2e%2e");
}

// Whether the path after the authority comes out as "/" once its dot segments are resolved.
bool path_is_root(std::string_view path) {
  // Backslash counts as a separator because both accepted schemes are special. "", "/", "/." and
  // "/a/.." all leave one empty segment and are root; "/a" is not.
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool at_end = i == path.size();
    if (!at_end && path[i] != '/' && path[i] != '\\') continue;
    const std::string_view segment = path.substr(start, i - start);
    if (double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      // A ".." at the end still leaves an empty final segment, which is what makes "/a/.." resolve
      // to "/".
      if (at_end) segments.push_back("");
    } else if (single_dot(segment)) {
      if (at_end) segments.push_back("");
    } else {
      segments.push_back(segment);
    }
    start = i + 1;
  }
  return segments.size() == 1 && segments[0].empty();
}

Result<std::string> parse_origin(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  // After trimming leading and trailing controls and spaces, tabs and line breaks anywhere are
  // removed.
  std::string input;
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  const auto bad = [] { return fail(std::string(kNotAnOriginText)); };

  if (input.empty() || !ascii_alpha(input[0])) return bad();
  std::size_t p = 1;
  while (p < input.size() && (ascii_alpha(input[p]) || ascii_digit(input[p]) ||
                              input[p] == '+' || input[p] == '-' || input[p] == '.')) {
    ++p;
  }
  if (p >= input.size() || input[p] != ':') return bad();
  const std::string scheme = lower(std::string_view(input).substr(0, p));
  if (scheme != "http" && scheme != "https") return bad();
  std::string_view rest = std::string_view(input).substr(p + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // rfind takes the last '@'; only an empty userinfo or a lone ":" is tolerated and dropped, and
  // any user name or password refuses the URL.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    if (!userinfo.empty() && userinfo != ":") return bad();
    authority.remove_prefix(at + 1);
  }

  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  // The port colon is the first one outside brackets, so colons inside an IPv6 literal are
  // skipped.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (host_text.empty()) return bad();
  std::string port;
  if (colon != std::string_view::npos) {
    std::string_view digits = authority.substr(colon + 1);
    for (char c : digits) {
      if (!ascii_digit(c)) return bad();
    }
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    // After stripping zeros, more than five digits cannot be a port, and the length check keeps
    // stoul away from huge values. An empty port after the colon is allowed and omitted.
    if (digits.size() > 5 || (!digits.empty() && std::stoul(std::string(digits)) > 65535)) {
      return bad();
    }
    const std::string_view default_port = scheme == "http" ? "80" : "443";
    if (!digits.empty() && digits != default_port) port = digits;
  }
  const std::optional<std::string> host = parse_host(host_text);
  if (!host) return bad();

  // Query and fragment markers anywhere after the authority refuse the URL rather than being
  // stripped.
  if (after.find_first_of("?#") != std::string_view::npos) return bad();
  if (!path_is_root(after)) return bad();
  return scheme + "://" + *host + (port.empty() ? "" : ":" + port) + "/";
}

}  // namespace

Result<std::string> dashboard_origin(std::string_view server_url) {
  return parse_origin(server_url);
}

// -----------------------------------------------------------------------------------------
// The one-time listener.

namespace {

bool token_char(char c) { return ascii_alpha(c) || ascii_digit(c) || c == '-' || c == '_'; }

// True only for exactly length characters, each a letter, digit, '-' or '_'.
bool token_of(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!token_char(c)) return false;
  }
  return true;
}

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
  // The tcp6 table writes an IPv4-mapped address as 80 zero bits, 16 one bits, then the IPv4 word.
  std::snprintf(v6, sizeof v6, "0000000000000000FFFF0000%08X:%04X", raw, port);
  return {v4, v6};
}

// Gives an empty string when the file cannot be opened.
std::string read_small_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether the far end of an accepted loopback connection is a socket of this user.
bool peer_is_current_user(int connection) {
  sockaddr_in peer{}, local{};
  socklen_t length = sizeof peer;
  if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET) {
    return false;
  }
  length = sizeof local;
  if (getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  // In the peer's own row of the table its local_address is the peer address and its rem_address
  // is ours, so peer and local are passed in that order.
  const auto [peer4, peer6] = proc_net_forms(peer);
  const auto [local4, local6] = proc_net_forms(local);
  std::optional<std::uint32_t> owner =
      tcp_socket_owner(read_small_file("/proc/net/tcp"), peer4, local4);
  // A peer holding an IPv6 socket shows up in tcp6 under the mapped form.
  if (!owner) owner = tcp_socket_owner(read_small_file("/proc/net/tcp6"), peer6, local6);
  // A missing row or an unreadable uid counts as another user.
  return owner && *owner == getuid();
}

using Clock = std::chrono::steady_clock;

// Converts to microseconds with a floor of 1 ms, since a zero timeval would mean no timeout at
// all.
timeval timeval_of(Clock::duration d) {
  const auto us = std::max<long long>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(d).count());
  return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// Reads a request head until its blank line, the connection's deadline, 8 KiB, an error or
// the end of the stream. Gives nullopt when the head is not complete.
std::optional<std::string> read_head(int connection, Clock::time_point deadline) {
  std::string head;
  // Gives up once the buffer passes 8191 bytes; a blank line split across two reads is still found
  // because the search covers the whole buffer.
  while (head.size() <= 8191) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const timeval timeout = timeval_of(deadline - now);
    // Each recv waits at most until the deadline, so a slow client cannot hold the listener past
    // it.
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[1024];
    const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    head.append(buffer, static_cast<std::size_t>(got));
    if (head.find("\r\n\r\n") != std::string::npos) return head;
  }
  return std::nullopt;
}

// Takes ownership of connection: sends as much of text as the peer takes, with a one-second limit
// per send and failures ignored, then closes it. MSG_NOSIGNAL keeps a vanished peer from raising
// SIGPIPE.
void answer(int connection, std::string_view text) {
  const timeval timeout = timeval_of(std::chrono::seconds(1));
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  while (!text.empty()) {
    const ssize_t sent = send(connection, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Shutting down the write side marks the end of the response before the descriptor is released.
  shutdown(connection, SHUT_WR);
  close(connection);
}

}  // namespace

bool valid_session_token(std::string_view session) {
  return token_of(session, kSessionLength) && session.starts_with(kSessionPrefix);
}

bool valid_nonce(std::string_view nonce) { return token_of(nonce, kNonceLength); }

// Moving leaves the source's listener at -1, so only the new object closes the socket.
DashboardHandoff::DashboardHandoff(DashboardHandoff&& other) noexcept
    : session(std::move(other.session)),
      nonce(std::move(other.nonce)),
      listener(std::exchange(other.listener, -1)),
      listener_port(other.listener_port),
      dashboard_port(other.dashboard_port) {}

DashboardHandoff& DashboardHandoff::operator=(DashboardHandoff&& other) noexcept {
  if (this != &other) {
    // The socket this object already held is closed before taking the other's.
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

// Validates the inputs, then opens a loopback listener on a port the kernel chooses; on any
// failure, returning destroys handoff and its destructor closes the socket.
Result<DashboardHandoff> prepare_dashboard_handoff(std::string_view session,
                                                   std::string_view nonce,
                                                   std::uint16_t dashboard_port) {
  if (!valid_session_token(session)) return fail("invalid session token");
  if (!valid_nonce(nonce)) return fail("invalid nonce");
  if (dashboard_port == 0) return fail("invalid dashboard port");
  DashboardHandoff handoff;
  handoff.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (handoff.listener < 0) return fail(std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Because listen runs here, a browser can connect before the serving thread reaches accept; the
  // kernel queues the connection.
  if (bind(handoff.listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(handoff.listener, 16) != 0 ||
      getsockname(handoff.listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fail(std::strerror(errno));
  }
  const int flags = fcntl(handoff.listener, F_GETFL);
  // Nonblocking so that accept4 in serve_dashboard_handoff returns EAGAIN instead of waiting past
  // the deadline.
  if (flags < 0 || fcntl(handoff.listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(std::strerror(errno));
  }
  handoff.listener_port = ntohs(address.sin_port);
  handoff.session = std::string(session);
  handoff.nonce = std::string(nonce);
  handoff.dashboard_port = dashboard_port;
  return handoff;
}

// The path is the nonce that the listener expects in the request line.
std::string dashboard_handoff_url(const DashboardHandoff& handoff) {
  return "http://localhost:" + std::to_string(handoff.listener_port) + "/" + handoff.nonce;
}

// Accepts a head only if it is UTF-8, its first line matches exactly, it has exactly one Host
// header equal to expected_host, no Origin header, and no Sec-Fetch-Site other than same-origin or
// none. Other headers are ignored; a header line without a colon refuses the request.
bool handoff_request_allowed(std::string_view head, std::string_view expected_line,
                             std::string_view expected_host) {
  if (!valid_utf8(head)) return false;
  std::size_t start = 0;
  // Yields lines split on CRLF; after the final line, start moves past the end so the next call
  // gives nullopt.
  const auto next_piece = [&]() -> std::optional<std::string_view> {
    if (start > head.size()) return std::nullopt;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view piece =
        head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? head.size() + 1 : end + 2;
    return piece;
  };
  if (next_piece() != expected_line) return false;
  int hosts = 0;
  while (const std::optional<std::string_view> line = next_piece()) {
    // The blank line ends the headers; nothing after it is examined.
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = line->substr(0, colon);
    const std::string_view value = trim_space(line->substr(colon + 1));
    if (ieq(name, "Host")) {
      if (value != expected_host) return false;
      ++hosts;
    } else if (ieq(name, "Origin")) {
      return false;
    } else if (ieq(name, "Sec-Fetch-Site")) {
      if (value != "same-origin" && value != "none") return false;
    }
  }
  return hosts == 1;
}

// Builds a complete 303 response that sends the browser to the dashboard port on localhost and
// sets the session cookie for the whole path, with caching disabled and a no-referrer policy.
std::string handoff_redirect_answer(std::string_view session, std::uint16_t dashboard_port) {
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

// Finds the row whose local and remote address columns equal peer and local, ignoring case, and
// returns its uid column; nullopt when no row matches or that uid is not plain decimal.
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
    // Fields are the space-separated words; short lines, including the empty piece after the final
    // newline, are skipped.
    if (fields.size() < 8 || !ieq(fields[1], peer) || !ieq(fields[2], local)) continue;
    std::uint32_t uid = 0;
    for (char c : fields[7]) {
      if (!ascii_digit(c) || uid > 429496729) return std::nullopt;
      uid = uid * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return uid;
  }
  return std::nullopt;
}

// Runs on its own thread and owns the hand-off; it serves at most one redirect, and the listener
// closes when handoff is destroyed on return.
void serve_dashboard_handoff(DashboardHandoff handoff, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  const std::string expected_line = "GET /" + handoff.nonce + " HTTP/1.1";
  const std::string expected_host = "localhost:" + std::to_string(handoff.listener_port);
  // Refused connections do not end the loop; only a served redirect, the deadline or an unexpected
  // accept error does.
  while (Clock::now() < deadline) {
    const int connection = accept4(handoff.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // With a nonblocking listener an empty queue shows up as EAGAIN; sleeping 10 ms keeps the
      // loop from spinning.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      break;
    }
    // Any local user can reach a loopback port; only this user's programs are served.
    if (!peer_is_current_user(connection)) {
      answer(connection, kRefusalAnswer);
      continue;
    }
    // Each connection gets at most two seconds to send its head, and never beyond the overall
    // deadline.
    const Clock::time_point until = std::min(Clock::now() + std::chrono::seconds(2), deadline);
    const std::optional<std::string> head = read_head(connection, until);
    const bool allowed = head && handoff_request_allowed(*head, expected_line, expected_host) &&
                         Clock::now() < deadline;
    if (!allowed) {
      answer(connection, kRefusalAnswer);
      continue;
    }
    answer(connection, handoff_redirect_answer(handoff.session, handoff.dashboard_port));
    // The first accepted request consumes the nonce; no second sign-in is served.
    break;
  }
  // The listener closes with the hand-off; wipe what it carried.
  std::fill(handoff.session.begin(), handoff.session.end(), '\0');
  std::fill(handoff.nonce.begin(), handoff.nonce.end(), '\0');
}

Result<nlohmann::json> call_bundled_sensor(const std::filesystem::path& sensor,
                                           const nlohmann::json& request) {
  return bridge::call_sensor_bridge(sensor, request, std::nullopt);
}

// open_url hands the URL to shell_open; request_session asks the bundled sensor for a dashboard
// session while holding the bridge's sensor gate and the operation lock.
DashboardServices program_dashboard_services(std::shared_ptr<bridge::BridgeApp> bridge,
                                             SensorBridgeCall call) {
  DashboardServices services;
  services.open_url = [](const std::string& url) {
    return shell_open(url, kBrowserText).has_value();
  };
  services.request_session = [bridge, call = std::move(call)]() -> Result<nlohmann::json> {
    // A missing bridge or call function gives the same generic failure as a failed call.
    if (!bridge || !call) return fail("The sensor operation failed.");
    // Released in reverse order on return: operation.lock first, then the gate.
    Result<bridge::HeldGate> gate = bridge::lock_sensor_gate(bridge->gate, std::nullopt);
    if (!gate) return fail(gate.error());
    std::shared_ptr<void> operation;
    // A lock supplied by the bridge host takes precedence over the install lock; either one stays
    // alive in the shared_ptr until the call returns.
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
    // The sensor is called with both locks still held.
    return call(*sensor, nlohmann::json{{"action", std::string(kDashboardSessionAction)}});
  };
  return services;
}

// Non-local origins are opened directly. For the local dashboard a session is requested; a reply
// with managed set to false opens the plain origin, otherwise string session and nonce members are
// required and the browser is sent to a fresh hand-off URL.
Status open_dashboard(std::string_view server_url, const DashboardServices& services) {
  const Result<std::string> origin = dashboard_origin(server_url);
  if (!origin) return fail(origin.error());
  const auto open = [&](const std::string& url) -> Status {
    if (!services.open_url || !services.open_url(url)) return fail(std::string(kBrowserText));
    return {};
  };
  if (*origin != kLocalDashboardOrigin) return open(*origin);

  // Both locks are held only inside request_session.
  const Result<nlohmann::json> data = services.request_session
                                          ? services.request_session()
                                          : fail("The sensor operation failed.");
  if (!data) return fail(data.error());
  if (data->is_object()) {
    const auto managed = data->find("managed");
    // Only a boolean false counts; a missing or non-boolean managed member falls through to the
    // session path.
    if (managed != data->end() && managed->is_boolean() && !managed->get<bool>()) {
      return open(std::string(kLocalDashboardOrigin));
    }
  }
  const auto member = [&](const char* name) -> const nlohmann::json* {
    if (!data->is_object()) return nullptr;
    const auto it = data->find(name);
    return it != data->end() && it->is_string() ? &*it : nullptr;
  };
  const nlohmann::json* session = member("session");
  if (!session) return fail(std::string(kInvalidSessionText));
  const nlohmann::json* nonce = member("nonce");
  if (!nonce) return fail(std::string(kInvalidHandoffText));

  // Malformed session or nonce values are caught by prepare_dashboard_handoff and reported as
  // kPrepareText.
  Result<DashboardHandoff> handoff = prepare_dashboard_handoff(
      session->get_ref<const std::string&>(), nonce->get_ref<const std::string&>(),
      kLocalDashboardPort);
  if (!handoff) return fail(std::string(kPrepareText));
  const std::string url = dashboard_handoff_url(*handoff);
  try {
    // The hand-off moves into the thread, which then owns the listener; if the std::thread
    // constructor throws, the failure is reported as kStartText.
    std::thread([h = std::move(*handoff)]() mutable {
      pthread_setname_np(pthread_self(), "dashboard-sign-in");
      serve_dashboard_handoff(std::move(h), kHandoffLifetime);
    }).detach();
  } catch (const std::exception&) {
    return fail(std::string(kStartText));
  }
  // The listener is already bound and listening before the browser is asked to open the URL.
  return open(url);
}

}  // namespace kestrune::app
