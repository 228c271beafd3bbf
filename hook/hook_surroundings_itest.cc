// Runs whose surroundings are not the usual ones, as a real process: a mount namespace
// without /proc, and the hook's own file replaced by an upgrade while a run waits.
#include "hook/hook_itest_support.h"

// The sanitizers' runtime reads /proc itself before the program starts.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_RUNTIME_NEEDS_PROC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KESTRUNE_RUNTIME_NEEDS_PROC 1
#endif

namespace hook_itest {
namespace {

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The program run in a mount namespace of its own whose /proc is an empty tmpfs.
const std::string kUnshare = "/usr/bin/unshare";
std::vector<std::string> without_proc(const std::vector<std::string>& command) {
  std::vector<std::string> args = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                   "mount -t tmpfs none /proc && exec \"$0\" \"$@\""};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

TEST_F(HookFixture, RunWithoutProcPostsAnswersAndLeavesItsReceipt) {
#ifdef KESTRUNE_RUNTIME_NEEDS_PROC
  GTEST_SKIP() << "the sanitizers' runtime cannot start without /proc";
#endif
  if (geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  if (!fs::exists(kUnshare)) GTEST_SKIP() << kUnshare << " is missing";
  const auto probe = run(kUnshare, without_proc({"/bin/sh", "-c", "test ! -e /proc/self"}), {.env = base_env()});
  if (probe.code != 0) GTEST_SKIP() << "no mount namespace without /proc can be made here: " << probe.err;

  Listener sensor(tmp.path, 4);
  sensor.set_replies(json::array({{{"body", R"({"output":{"decision":"allow"}})"}}}));
  write_config(sensor.port);
  write_file(descriptor_path, descriptor("PreToolUse", 30).dump());
  const std::uint64_t before = now_ns();
  auto r = run(kUnshare, without_proc({kHook, "--kestrune-hook", hex(descriptor_path.string())}),
               {.env = base_env(), .input = kEvent, .limit_ms = 60000});
  const std::uint64_t after = now_ns();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({"decision":"allow"})");

  const auto requests = sensor.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].second, kEvent);
  auto q = query_of(requests[0].first.substr(0, requests[0].first.find("\r\n")));
  // The start is the hook's own first moment: within the run as the test saw it.
  EXPECT_GE(std::stoull(q["started"]), before);
  EXPECT_LE(std::stoull(q["started"]), after);
  EXPECT_EQ(std::stoull(q["deadline"]) - std::stoull(q["started"]), 30'000'000'000ull);

  auto parts = receipt();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[3], "0");
  EXPECT_EQ(parts[4], q["execution"]);
}

// A sensor of the test's own on 127.0.0.1, which answers when the test says.
struct HeldSensor {
  int listener = -1;
  int port = 0;
  HeldSensor() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 4), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~HeldSensor() { close(listener); }
  // The connection that has sent its whole request (head and a body of `body_size`
  // bytes), or -1 when none came within a minute.
  int take_request(std::size_t body_size) const {
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 60000) != 1) return -1;
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return -1;
    std::string received;
    char buffer[4096];
    for (;;) {
      const auto head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos && received.size() >= head_end + 4 + body_size) return connection;
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 60000) != 1) break;
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    close(connection);
    return -1;
  }
};

TEST_F(HookFixture, RunWhoseFileIsReplacedMeanwhileLeavesItsReceipt) {
  // The hook as a package installs it; the upgrade renames its new file over it. The new
  // file here tells if it is ever run.
  const fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  const fs::path installed = bin / "kestrune-hook";
  fs::copy_file(kHook, installed);
  const fs::path marker = tmp.path / "replacement-ran";
  write_file(bin / ".kestrune-hook.new", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  fs::permissions(bin / ".kestrune-hook.new", fs::perms::owner_all);
  fs::create_directories(receipts);

  HeldSensor sensor;
  write_config(sensor.port);
  write_file(descriptor_path, descriptor("Stop", 30).dump());
  Outcome r;
  std::thread agent([&] {
    r = run(installed.string(), {"--kestrune-hook", hex(descriptor_path.string())},
            {.env = base_env(), .input = kEvent, .limit_ms = 120000});
  });
  const int connection = sensor.take_request(kEvent.size());
  // The run waits for the sensor: now the upgrade comes.
  EXPECT_EQ(rename((bin / ".kestrune-hook.new").c_str(), installed.c_str()), 0);
  const std::string body = R"({"output":{"decision":"allow"}})";
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  if (connection >= 0) {
    EXPECT_EQ(send(connection, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
    close(connection);
  }
  agent.join();
  ASSERT_GE(connection, 0) << "the hook sent no request";
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({"decision":"allow"})");

  // The report process comes from the file that ran, not from the one now at its path.
  EXPECT_TRUE(kestrune::testing::wait_for_file(
      receipts / "receipt", [&] { return list(receipts).size() == 1; }, std::chrono::seconds(30)))
      << "no receipt";
  const auto names = list(receipts);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(claude\.Stop\.\d+\.0\.[0-9a-f]{32}\.agent)"))) << names[0];
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace hook_itest
