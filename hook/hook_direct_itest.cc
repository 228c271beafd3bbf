// Direct mode as a real process: the event posted to the fake sensor listener, the answer
// and status its replies give, standard streams handed over non-blocking, a refused
// connection.
#include "hook/hook_itest_support.h"

namespace hook_itest {
namespace {

TEST_F(HookFixture, DirectRunPostsTheEventAndAnswersOnBothLoopbacks) {
  for (int family : {4, 6}) {
    SCOPED_TRACE(family);
    Listener sensor(tmp.path, family);
    sensor.set_replies(json::array({{{"body", R"({"output":{"b":1,"a":"é","s":"😀\n"},"other":true})"}}}));
    write_config(sensor.port, family == 6 ? "::1" : "127.0.0.1", "telemetry:\n  local_token: tok en 1\n");
    auto env = base_env();
    // Proxy settings never apply to the loopback post.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.push_back(std::string(v) + "=http://127.0.0.1:9/");
    auto r = hook(descriptor("PreToolUse", 30), {.env = env, .input = kEvent});
    const auto ended_s = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_EQ(r.out, R"({"a":"\u00e9","b":1,"s":"\ud83d\ude00\n"})");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);

    auto requests = sensor.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& [head, body] = requests[0];
    EXPECT_EQ(body, kEvent);  // byte for byte
    std::string line = head.substr(0, head.find("\r\n"));
    EXPECT_TRUE(line.starts_with("POST /v1/hooks/claude-code?event=PreToolUse&started=")) << line;
    EXPECT_TRUE(line.ends_with(" HTTP/1.1")) << line;
    auto q = query_of(line);
    std::vector<std::string> keys;
    for (const auto& [k, v] : q) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"client_pid", "deadline", "event", "execution", "path_home", "started", "timeout_owner"}));
    EXPECT_EQ(std::stoull(q["deadline"]) - std::stoull(q["started"]), 30'000'000'000ull);
    EXPECT_EQ(q["timeout_owner"], "agent");
    // The fixture's home folder, wherever the temporary folder is, each byte outside
    // A-Z a-z 0-9 - . _ ~ written as %XX.
    std::string home_encoded;
    for (unsigned char c : home.string()) {
      const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
      if (plain) {
        home_encoded += static_cast<char>(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        home_encoded += escaped;
      }
    }
    EXPECT_NE(home_encoded.find("%2Fhome%20dir"), std::string::npos);
    EXPECT_EQ(q["path_home"], home_encoded);
    EXPECT_TRUE(std::regex_match(q["execution"], std::regex("[0-9a-f]{32}")));
    EXPECT_GT(std::stoul(q["client_pid"]), 0u);
    std::string host = family == 6 ? "[::1]" : "127.0.0.1";
    EXPECT_NE(head.find("\r\nHost: " + host + ":" + std::to_string(sensor.port) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Kestrune hook\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nAuthorization: Bearer tok en 1\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(kEvent.size()) + "\r\n"), std::string::npos);

    auto parts = receipt();
    ASSERT_EQ(parts.size(), 6u);
    EXPECT_EQ(parts[0], "claude");
    EXPECT_EQ(parts[1], "PreToolUse");
    // The receipt is named by its time, between the run's start and its end as seen here.
    EXPECT_GE(std::stoll(parts[2]), static_cast<long long>(std::stoull(q["started"]) / 1'000'000'000));
    EXPECT_LE(std::stoll(parts[2]), ended_s);
    EXPECT_EQ(parts[3], "0");
    EXPECT_EQ(parts[4], q["execution"]);
    EXPECT_EQ(parts[5], "agent");
  }
}

TEST_F(HookFixture, SensorRepliesDecideAnswerAndStatus) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  const std::string answer_body = R"({"output":{"decision":"allow"}})";
  const std::string answer = R"({"decision":"allow"})";
  struct Case {
    std::string name;
    json reply;
    int seconds;
    std::string out;
    std::string status;
  } cases[] = {
      {"content length", {{"body", answer_body}}, 30, answer, "0"},
      {"chunked", {{"body", answer_body}, {"mode", "chunked"}, {"chunk", 3}}, 30, answer, "0"},
      {"close delimited", {{"body", answer_body}, {"mode", "close"}}, 30, answer, "0"},
      {"100 continue first", {{"body", answer_body}, {"continue", true}}, 30, answer, "0"},
      {"empty output object", {{"body", R"({"output":{}})"}}, 30, "", "0"},
      {"failed reply", {{"body", R"({"failed":true,"output":{"a":1}})"}}, 30, "", "1"},
      {"not json", {{"body", "<html>"}}, 30, "", "1"},
      {"201", {{"status", 201}, {"body", answer_body}}, 30, "", "1"},
      {"204", {{"status", 204}, {"body", ""}}, 30, "", "1"},
      {"302", {{"status", 302}, {"headers", {"Location: http://127.0.0.1:1/"}}}, 30, "", "1"},
      {"401", {{"status", 401}, {"headers", {"WWW-Authenticate: Basic"}}}, 30, "", "1"},
      {"500", {{"status", 500}}, 30, "", "1"},
      {"exactly 4 MiB", {{"body", answer_body}, {"pad_to", 4194304}}, 30, answer, "0"},
      {"4 MiB and one byte", {{"body", answer_body}, {"pad_to", 4194305}}, 30, "", "1"},
      {"4 MiB and one byte chunked", {{"body", answer_body}, {"pad_to", 4194305}, {"mode", "chunked"}, {"chunk", 65536}}, 30, "", "1"},
      {"4 MiB and one byte close delimited", {{"body", answer_body}, {"pad_to", 4194305}, {"mode", "close"}}, 30, "", "1"},
      {"closes without reply", {{"mode", "hangup"}}, 30, "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sensor.set_replies(json::array({c.reply}));
    sensor.clear();
    auto r = hook(descriptor("Stop", c.seconds), {.input = kEvent});
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(sensor.requests().size(), 1u);
    EXPECT_EQ(receipt_status(), c.status);
  }

  // An answer later than the deadline is not waited for. A machine too slow to send the
  // request before a short deadline proves nothing about this (the run rightly ends at
  // its deadline all the same); it is then made again with more time.
  SCOPED_TRACE("answers after the deadline");
  bool sent = false;
  for (int seconds = 1; seconds <= 8 && !sent; seconds *= 2) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    sensor.set_replies(json::array({{{"body", answer_body}, {"delay_ms", 1500 * seconds}}}));
    sensor.clear();
    auto r = hook(descriptor("Stop", seconds), {.input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(receipt_status(), "124");
    ASSERT_TRUE(sensor.settle()) << "the listener did not take a request";
    const auto requests = sensor.requests();
    EXPECT_LE(requests.size(), 1u);
    sent = requests.size() == 1;
  }
  EXPECT_TRUE(sent) << "the hook never sent its request before the deadline";
}

TEST_F(HookFixture, NonBlockingStandardStreamsAreWaitedFor) {
  Listener sensor(tmp.path, 4);
  write_config(sensor.port);
  // An answer many times the size of a pipe.
  const std::string text(1024 * 1024, 'x');
  const std::string big = R"({"text":")" + text + R"("})";
  auto answer_with = [&](const std::string& answer) {
    sensor.clear();
    sensor.set_replies(json::array({{{"body", R"({"output":)" + answer + "}"}}}));
  };
  auto expect_one_request = [&] {
    auto requests = sensor.requests();
    EXPECT_EQ(requests.size(), 1u);
    if (!requests.empty()) {
      EXPECT_EQ(requests[0].second, kEvent);
    }
  };
  struct Case {
    std::string name;
    int input_delay_ms;
    int output_delay_ms;
    std::string answer;
  } cases[] = {
      {"the event arrives after 0.3 s", 300, 0, R"({"a":1})"},
      {"a 1 MB answer is read 0.5 s late", 0, 500, big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answer);
    auto r = hook(descriptor("Stop", 30), {.input = kEvent,
                                           .input_delay_ms = c.input_delay_ms,
                                           .nonblocking = true,
                                           .output_delay_ms = c.output_delay_ms});
    EXPECT_EQ(r.out.size(), c.answer.size());
    EXPECT_TRUE(r.out == c.answer);
    EXPECT_EQ(r.code, 0);
    expect_one_request();
    EXPECT_EQ(receipt_status(), "0");
  }

  // The deadline holds until the write starts, never during it: a blocking output would
  // be written whole however slow its reader, and so is this one. The reader waits until
  // the hook is in its write and then until past the deadline the hook sent the sensor.
  // A machine too slow to reach the write before a short deadline proves nothing about
  // this: then the answer is rightly withheld, and the run is made again with more time.
  SCOPED_TRACE("a 1 MB answer is first read after the deadline");
  bool proven = false;
  for (int seconds = 3; seconds <= 48 && !proven; seconds *= 2) {
    SCOPED_TRACE(std::to_string(seconds) + " s");
    answer_with(big);
    bool writing = false;
    auto r = hook(descriptor("Stop", seconds), {.input = kEvent,
                                                .nonblocking = true,
                                                .before_read = [&](bool filled) {
                                                  writing = filled;
                                                  auto requests = sensor.requests();
                                                  if (!filled || requests.size() != 1) return;
                                                  const auto& head = requests[0].first;
                                                  auto q = query_of(head.substr(0, head.find("\r\n")));
                                                  const auto deadline = std::chrono::system_clock::time_point(
                                                      std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                          std::chrono::nanoseconds(std::stoull(q["deadline"]))));
                                                  if (std::chrono::system_clock::now() >= deadline) return;
                                                  proven = true;
                                                  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(200));
                                                }});
    EXPECT_EQ(r.code, 0);
    expect_one_request();
    if (writing) {
      // Whether or not the deadline passed during it, a write once started is finished.
      EXPECT_EQ(r.out.size(), big.size());
      EXPECT_TRUE(r.out == big);
      EXPECT_EQ(receipt_status(), "0");
    } else {
      // The hook ended without writing: only a passed deadline lets it.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(receipt_status(), "124");
    }
  }
  EXPECT_TRUE(proven) << "the hook never reached its write before the deadline";
}

TEST_F(HookFixture, RefusedConnectionFailsTheRun) {
  // A port held by a socket that does not listen refuses connections, and no other
  // test can take it meanwhile.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  write_config(ntohs(sa.sin_port));
  auto r = hook(descriptor("Stop"), {.input = kEvent});
  close(holder);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(receipt_status(), "1");
}

}  // namespace
}  // namespace hook_itest
