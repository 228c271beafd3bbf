// Direct mode: the request to the sensor's listener, the framing of its reply, and the
// kernel's table of listening sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "hook/descriptor.h"
#include "hook/direct.h"
#include "hook/hook_test_support.h"
#include "hook/http_post.h"
#include "hook/platform.h"
#include "hook/sensor_config.h"

// The largest single allocation made while `watching_allocations` is on: a buffer that
// keeps growing shows in it, since a string grows by moving to a larger block.
std::atomic<bool> watching_allocations{false};
std::atomic<std::size_t> largest_allocation{0};

void* operator new(std::size_t size) {
  if (watching_allocations.load(std::memory_order_relaxed)) {
    std::size_t seen = largest_allocation.load();
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replacement new above takes its blocks from malloc, so free is the matching release;
// GCC cannot see that pairing through a replaced operator new and would warn here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kestrune::hook {
namespace {

TEST(HookDirect, RequestPathAndQuery) {
  RunInputs run;
  run.descriptor = parse(R"({"agent":"claude","event":"PreToolUse"})");
  run.agent = "claude";
  run.event = "PreToolUse";
  run.started = static_cast<u128>(1'800'000'000'123'456'789ull);
  run.deadline = run.started + static_cast<u128>(18446744073709551615ull) * 1'000'000'000;
  run.execution_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(hook_request_path(run, 4242, std::string("C:\\Users\\dev one")).value(),
            "/v1/hooks/claude-code?event=PreToolUse&started=1800000000123456789"
            "&deadline=18446744075509551615123456789&execution=0123456789abcdef0123456789abcdef"
            "&timeout_owner=agent&client_pid=4242&path_home=C%3A%5CUsers%5Cdev%20one");
  EXPECT_TRUE(hook_request_path(run, 1, std::string()).value().ends_with("&client_pid=1&path_home="));
  EXPECT_TRUE(hook_request_path(run, 1, std::nullopt).value().ends_with("&client_pid=1"));

  run.descriptor["event"] = run.event = "pretooluse";
  EXPECT_TRUE(hook_request_path(run, 1, std::string("/home/dev")).value().ends_with("&client_pid=1"));

  std::pair<std::string, std::string> agents[] = {
      {"claude", "claude-code"}, {"copilot", "github-copilot"}, {"codex", "codex"},
      {"cursor", "cursor"},      {"antigravity", "antigravity"}, {"opencode", "opencode"},
      {"workbuddy", "workbuddy"},
  };
  for (const auto& [agent, segment] : agents) {
    run.agent = agent;
    EXPECT_TRUE(hook_request_path(run, 1, std::nullopt).value().starts_with("/v1/hooks/" + segment + "?event=")) << agent;
  }
  run.agent = "hermes";
  EXPECT_EQ(error_of(hook_request_path(run, 1, std::nullopt)), "invalid hook identity");

  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("/home/d é+%"), "%2Fhome%2Fd%20%C3%A9%2B%25");
  EXPECT_EQ(percent_encode(utf8_lossy("a\xFFz")), "a%EF%BF%BDz");
}

// Feeds a reply in pieces of `step` bytes.
Result<std::string> reply_from(const std::string& wire, std::size_t max_body = kMaxReplyBody, std::size_t step = 3) {
  std::size_t pos = 0;
  Receive receive = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    std::size_t n = std::min({size, step, wire.size() - pos});
    std::memcpy(buffer, wire.data() + pos, n);
    pos += n;
    return n;
  };
  return read_hook_reply(receive, max_body);
}

TEST(HookHttpPost, ReplyFraming) {
  struct Case {
    std::string wire;
    std::string body_or_error;
    bool ok;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", true},
      {"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhelloEXTRA", "hello", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=y\r\nhe\r\n3\r\nllo\r\n0\r\nT: v\r\n\r\n", "hello", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"HTTP/1.0 200 OK\r\n\r\nhello", "hello", true},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "", true},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", true},
      {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", "hook HTTP error", false},
      {"HTTP/1.1 204 No Content\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 101 Switching\r\n\r\n", "hook HTTP error", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", "connection closed before the reply was complete", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "connection closed before the reply was complete", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "invalid chunk", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", "invalid content length", false},
      {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "invalid content length", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer coding", false},
      {"", "connection closed before the reply was complete", false},
      {"SSH-2.0-OpenSSH\r\n\r\n", "invalid HTTP reply", false},
      {"HTTP/1.x 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.2 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.10 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.9 200 OK\r\n\r\nhello", "invalid HTTP reply", false},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", "reply header too large", false},
  };
  for (const auto& c : cases) {
    auto got = reply_from(c.wire);
    EXPECT_EQ(got.has_value(), c.ok) << c.wire.substr(0, 60);
    EXPECT_EQ(got ? *got : got.error(), c.body_or_error) << c.wire.substr(0, 60);
  }

  // The body cap holds for every framing: exactly the cap is read, one byte more is refused.
  const std::string at_cap(16, 'x'), over_cap(17, 'x');
  auto chunked = [](const std::string& body) { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n" + body.substr(0, 9) + "\r\n" + 
                                                       [&] { char s[8]; std::snprintf(s, sizeof s, "%zx", body.size() - 9); return std::string(s); }() + "\r\n" + body.substr(9) + "\r\n0\r\n\r\n"; };
  std::pair<std::string, std::string> framings[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n" + at_cap, "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + over_cap},
      {chunked(at_cap), chunked(over_cap)},
      {"HTTP/1.1 200 OK\r\n\r\n" + at_cap, "HTTP/1.1 200 OK\r\n\r\n" + over_cap},
  };
  for (const auto& [fits, too_big] : framings) {
    EXPECT_EQ(reply_from(fits, 16).value_or("<failed>"), at_cap) << fits;
    EXPECT_EQ(error_of(reply_from(too_big, 16)), "oversized response") << too_big;
    EXPECT_EQ(error_of(reply_from(too_big, 16, 4096)), "oversized response") << too_big;
  }
}

// A reply of `head`, `unit` repeated `count` times and `tail`, made as it is read, in
// pieces of `step` bytes.
Receive generated_reply(std::string head, std::string unit, std::size_t count, std::string tail, std::size_t step) {
  auto at = std::make_shared<std::size_t>(0);
  return [=](char* buffer, std::size_t size) -> Result<std::size_t> {
    const std::size_t total = head.size() + unit.size() * count + tail.size();
    std::size_t n = 0;
    for (; n < std::min(size, step) && *at < total; ++n, ++*at) {
      std::size_t i = *at;
      if (i < head.size()) {
        buffer[n] = head[i];
      } else if ((i -= head.size()) < unit.size() * count) {
        buffer[n] = unit[i % unit.size()];
      } else {
        buffer[n] = tail[i - unit.size() * count];
      }
    }
    return n;
  };
}

TEST(HookHttpPost, LongRepliesKeepOnlyTheUnparsedPartInMemory) {
  // About 20 MB each, read in pieces that split lines anywhere.
  const std::string extension = ";" + std::string(4000, 'e');
  struct Case {
    std::string name;
    Receive receive;
    std::string body;
  } cases[] = {
      {"a flood of interim replies",
       generated_reply("", "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n", 150'000,
                       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 8191),
       "ok"},
      {"one-byte chunks with long extensions",
       generated_reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "1" + extension + "\r\nx\r\n", 5'000,
                       "0\r\n\r\n", 8191),
       std::string(5'000, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    largest_allocation = 0;
    watching_allocations = true;
    auto got = read_hook_reply(c.receive, 1 << 20);
    watching_allocations = false;
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.body);
    EXPECT_LT(largest_allocation.load(), std::size_t{256 * 1024});
  }
}

TEST(HookHttpPost, RequestBytes) {
  platform::Endpoint v4 = parse_listener("127.0.0.2:9000").value();
  EXPECT_EQ(build_hook_request(v4, "tok en", "/v1/hooks/codex?event=Stop", "{ \"a\" : 1 }"),
            "POST /v1/hooks/codex?event=Stop HTTP/1.1\r\nHost: 127.0.0.2:9000\r\nUser-Agent: Kestrune hook\r\n"
            "Content-Type: application/json\r\nAuthorization: Bearer tok en\r\nContent-Length: 11\r\n"
            "Connection: close\r\n\r\n{ \"a\" : 1 }");
  platform::Endpoint v6 = parse_listener("[::1%2]:80").value();
  std::string request = build_hook_request(v6, "", "/p", "{}");
  EXPECT_NE(request.find("\r\nHost: [::1]:80\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Authorization"), std::string::npos);
}

TEST(HookPlatform, ListeningTableOfTheKernel) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000        0 124 1 0 20 4 30 10 -1\n"
      "   2: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 125 1 0 100 0 0 10 0\n";
  auto v4 = platform::parse_listening_table(tcp, false);
  ASSERT_EQ(v4.size(), 2u);  // the established connection is not a listener
  EXPECT_EQ(v4[0].address, (std::array<std::uint8_t, 16>{127, 0, 0, 1}));
  EXPECT_EQ(v4[0].port, 8080);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[1].address, (std::array<std::uint8_t, 16>{}));
  EXPECT_EQ(v4[1].port, 80);
  EXPECT_EQ(v4[1].uid, 0u);

  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 9 1 0 100 0 0 10 0\n"
      "   1: 0000000000000000FFFF00000100007F:2328 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 9 1 0 100 0 0 10 0\n";
  auto v6 = platform::parse_listening_table(tcp6, true);
  ASSERT_EQ(v6.size(), 2u);
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  EXPECT_EQ(v6[0].address, loopback);
  EXPECT_EQ(v6[0].port, 9000);
  EXPECT_EQ(v6[0].uid, 65534u);
  EXPECT_EQ(v6[1].address, (std::array<std::uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}));
}

}  // namespace
}  // namespace kestrune::hook
