/*
 * Builds the bytes of one HTTP/1.1 POST to a loopback listener and parses the reply that arrives
 * through a Receive callback. Stream buffers the callback's reads and hands out lines and exact
 * byte counts. read_head consumes the status line and headers and skips interim 1xx heads, then
 * read_hook_reply or read_chunked collects the body within max_body. post_hook_event connects,
 * checks that every owner of the listening socket is in the trusted list, and only then sends the
 * request and reads the reply; a scoped Closer closes the socket on every return path.
 */
#include "hook/http_post.h"

#include <algorithm>
#include <cstring>

namespace kestrune::hook {
namespace {

constexpr std::size_t kMaxHead = 64 * 1024;  // status line and headers together
constexpr std::size_t kMaxLine = 8 * 1024;   // one chunk-size or trailer line

std::string host_text(const platform::Endpoint& listener) {
  if (listener.v6) return platform::format_ipv6(listener.address);
  const auto& a = listener.address;
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// ASCII case-insensitive comparison for header names and codings; the cast to unsigned char keeps
// tolower defined for bytes above 0x7F.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are stripped, the optional whitespace around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Buffered reading over the stream.
struct Stream {
  // Held by reference, so a Stream must not outlive the callback; pos is the index of the first
  // unparsed byte, and ended is set once receive returned 0.
  const Receive& receive;
  std::string buffer;
  std::size_t pos = 0;
  bool ended = false;

  Status fill() {
    // Drop what is parsed already, so that the buffer holds no more than the part
    // still being parsed and one read (the callers cap that part), however long the
    // reply runs on (a flood of interim replies, many tiny chunks).
    buffer.erase(0, pos);
    pos = 0;
    char chunk[8192];
    auto n = receive(chunk, sizeof chunk);
    if (!n) return fail(n.error());
    if (*n == 0) ended = true;
    buffer.append(chunk, *n);
    return {};
  }

  // One line without its CRLF (a bare LF is accepted too).
  Result<std::string> line(std::size_t limit, const char* too_long) {
    for (;;) {
      auto lf = buffer.find('\n', pos);
      if (lf != std::string::npos) {
        std::string out = buffer.substr(pos, lf - pos);
        pos = lf + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        // The limit is checked after the CR is removed, so a line of exactly limit bytes plus CRLF
        // passes.
        if (out.size() > limit) return fail(too_long);
        return out;
      }
      // With no LF yet, fail as soon as the pending bytes exceed the limit, so an endless line
      // cannot grow the buffer past the limit plus one read.
      if (buffer.size() - pos > limit) return fail(too_long);
      // Checked only after the search, so lines already buffered before the end of the stream are
      // still returned.
      if (ended) return fail("connection closed before the reply was complete");
      if (auto ok = fill(); !ok) return fail(ok.error());
    }
  }

  // Appends exactly `count` bytes to `out`.
  Status take(std::size_t count, std::string& out) {
    while (count > 0) {
      // Bytes already buffered are used first; receive is called only once they are drained.
      if (pos == buffer.size()) {
        if (ended) return fail("connection closed before the reply was complete");
        if (auto ok = fill(); !ok) return fail(ok.error());
        continue;
      }
      std::size_t n = std::min(count, buffer.size() - pos);
      out.append(buffer, pos, n);
      pos += n;
      count -= n;
    }
    return {};
  }
};

struct Head {
  int status = 0;
  bool chunked = false;
  // Unset means there was no Content-Length header; chunked coding takes precedence over it in
  // read_hook_reply.
  std::optional<std::uint64_t> length;
};

Result<Head> read_head(Stream& in) {
  for (;;) {
    // Reset for every head, so each interim 1xx reply gets its own 64 KiB budget.
    std::size_t used = 0;
    auto status_line = in.line(kMaxHead, "reply header too large");
    if (!status_line) return fail(status_line.error());
    used += status_line->size();
    // HTTP/1.0 or HTTP/1.1, SP 3DIGIT [SP reason]
    std::string_view s(*status_line);
    // Example: "HTTP/1.1 200 OK" gives status 200 and "HTTP/1.1 204" (12 bytes) passes, while
    // "HTTP/1.1 2000" fails because byte 12 is a digit rather than a space.
    if (!(s.starts_with("HTTP/1.0 ") || s.starts_with("HTTP/1.1 ")) || s.size() < 12 || s[8] != ' ' || !std::isdigit(static_cast<unsigned char>(s[9])) ||
        !std::isdigit(static_cast<unsigned char>(s[10])) || !std::isdigit(static_cast<unsigned char>(s[11])) ||
        (s.size() > 12 && s[12] != ' '))
      return fail("invalid HTTP reply");
    Head head;
    head.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    bool conflicting_length = false;
    for (;;) {
      auto header = in.line(kMaxHead, "reply header too large");
      if (!header) return fail(header.error());
      // The 2 counts the line ending that line() stripped.
      used += header->size() + 2;
      if (used > kMaxHead) return fail("reply header too large");
      if (header->empty()) break;
      std::string_view h(*header);
      auto colon = h.find(':');
      if (colon == std::string_view::npos) return fail("invalid HTTP reply");
      auto name = h.substr(0, colon);
      auto value = trim(h.substr(colon + 1));
      if (iequals(name, "Transfer-Encoding")) {
        // The last coding decides; only chunked is understood.
        auto last = value.substr(value.rfind(',') == std::string_view::npos ? 0 : value.rfind(',') + 1);
        if (iequals(trim(last), "chunked")) {
          head.chunked = true;
        } else if (!iequals(trim(last), "identity")) {
          return fail("unsupported transfer coding");
        }
      } else if (iequals(name, "Content-Length")) {
        // At most 19 digits stays below 10^19 and within uint64_t, so stoull cannot throw
        // out_of_range.
        if (value.empty() || value.size() > 19 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return fail("invalid content length");
        std::uint64_t n = std::stoull(std::string(value));
        // Repeated equal values are accepted; differing values fail below only when chunked coding
        // does not override the length.
        if (head.length && *head.length != n) conflicting_length = true;
        head.length = n;
      }
    }
    // 101 is not skipped; it is returned as a final status and then fails in read_hook_reply
    // because it is not 200.
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;  // informational
    if (conflicting_length && !head.chunked) return fail("invalid content length");
    return head;
  }
}

Result<std::string> read_chunked(Stream& in, std::size_t max_body) {
  std::string body;
  for (;;) {
    auto size_line = in.line(kMaxLine, "invalid chunk");
    if (!size_line) return fail(size_line.error());
    std::string_view s(*size_line);
    s = trim(s.substr(0, s.find(';')));
    // At most 16 hex digits fit in uint64_t, so the base-16 stoull cannot overflow; chunk
    // extensions after ';' are ignored.
    if (s.empty() || s.size() > 16 || !std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
      return fail("invalid chunk");
    std::uint64_t size = std::stoull(std::string(s), nullptr, 16);
    if (size == 0) break;
    // Written as a subtraction because body never exceeds max_body, so this cannot wrap the way
    // body.size() + size could; it also keeps the cast to size_t below lossless.
    if (size > max_body - body.size()) return fail("oversized response");
    if (auto ok = in.take(static_cast<std::size_t>(size), body); !ok) return fail(ok.error());
    // The CRLF after the chunk data must stand alone on its line.
    auto end = in.line(kMaxLine, "invalid chunk");
    if (!end) return fail(end.error());
    if (!end->empty()) return fail("invalid chunk");
  }
  // Trailer fields up to the empty line.
  std::size_t trailer = 0;
  // Trailer fields are read and discarded; each line is capped at kMaxLine, and their contents
  // together at kMaxHead.
  for (;;) {
    auto line = in.line(kMaxLine, "invalid chunk");
    if (!line) return fail(line.error());
    trailer += line->size();
    if (trailer > kMaxHead) return fail("reply header too large");
    if (line->empty()) break;
  }
  return body;
}

}  // namespace

std::string build_hook_request(const platform::Endpoint& listener, std::string_view token,
                               std::string_view path, std::string_view body) {
  std::string host = host_text(listener);
  if (listener.v6) host = "[" + host + "]";
  std::string request;
  request.reserve(256 + path.size() + token.size() + body.size());
  request += "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request += ":" + std::to_string(listener.port);
  request += "\r\nUser-Agent: Kestrune hook\r\nContent-Type: application/json\r\n";
  if (!token.empty()) {
    request += "Authorization: Bearer ";
    request += token;
    request += "\r\n";
  }
  request += "Content-Length: " + std::to_string(body.size());
  request += "\r\nConnection: close\r\n\r\n";
  request += body;
  return request;
}

Result<std::string> read_hook_reply(const Receive& receive, std::size_t max_body) {
  Stream in{receive, {}, 0, false};
  auto head = read_head(in);
  if (!head) return fail(head.error());
  // Any status other than 200 fails before a single body byte is read.
  if (head->status != 200) return fail("hook HTTP error");
  // Chunked coding wins over any Content-Length.
  if (head->chunked) return read_chunked(in, max_body);
  std::string body;
  if (head->length) {
    if (*head->length > max_body) return fail("oversized response");
    if (auto ok = in.take(static_cast<std::size_t>(*head->length), body); !ok) return fail(ok.error());
    return body;
  }
  // Delimited by the end of the stream.
  for (;;) {
    // The first pass takes the bytes already buffered after the head; the limit is checked before
    // each append, so body never exceeds max_body.
    std::size_t available = in.buffer.size() - in.pos;
    if (body.size() + available > max_body) return fail("oversized response");
    body.append(in.buffer, in.pos, available);
    in.pos = in.buffer.size();
    if (in.ended) return body;
    if (auto ok = in.fill(); !ok) return fail(ok.error());
  }
}

Result<std::string> post_hook_event(const platform::Endpoint& listener, std::string_view token,
                                    std::string_view path, std::string_view body,
                                    const std::vector<std::uint32_t>& trusted_owners) {
  auto socket = platform::connect_to(listener);
  if (!socket) return fail(socket.error());
  // Declared right after the connect, so every return below closes the socket.
  struct Closer {
    platform::Socket s;
    ~Closer() { platform::close_socket(s); }
  } closer{*socket};

  // The connection is queued on a listening socket now; check who holds it before the
  // token and the event leave the process.
  auto owners = platform::listener_owners(listener);
  if (!owners) return fail(owners.error());
  // An empty owner list counts as untrusted, and each owner uid must appear in trusted_owners.
  bool trusted = !owners->empty() && std::all_of(owners->begin(), owners->end(), [&](std::uint32_t uid) {
    return std::find(trusted_owners.begin(), trusted_owners.end(), uid) != trusted_owners.end();
  });
  if (!trusted) return fail("untrusted loopback listener");

  if (auto sent = platform::send_all(*socket, build_hook_request(listener, token, path, body)); !sent)
    return fail(sent.error());
  // Captures the socket by reference; it is used only inside this call while closer still holds
  // the socket open.
  Receive receive = [&](char* buffer, std::size_t size) { return platform::receive_some(*socket, buffer, size); };
  return read_hook_reply(receive);
}

}  // namespace kestrune::hook
