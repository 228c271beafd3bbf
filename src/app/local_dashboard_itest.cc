// The dashboard address check against Node's URL parser, and the one-time listener over
// real loopback connections.
#include "app/local_dashboard.h"
#include "bridge/bridge_app.h"

#include "install/locks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;

// Addresses a page might send, written to probe the parser's corners.
const std::vector<std::string> kAddresses = {
    "http://localhost:8080/", "HTTP://LOCALHOST:8080", "http://localhost:8080",
    "  http://localhost:8080/ \n", "http://loc\talhost:8080/", "http://localhost:08080/",
    "http://127.0.0.1:8080/", "https://localhost:8080/", "http://localhost:80/",
    "https://example.com:443/", "https://Example.COM", "https://example.com.:8443/",
    "http:localhost:8080", "http:/localhost:8080/", "http:///localhost:8080/",
    "http:\\\\localhost:8080\\", "http://localhost:8080/.", "http://localhost:8080/./",
    "http://localhost:8080/a/..", "http://localhost:8080/%2e", "http://localhost:8080/%2E%2e",
    "http://localhost:8080/..", "http://localhost:8080//", "http://localhost:8080/a",
    "http://localhost:8080/?", "http://localhost:8080/?a=1", "http://localhost:8080/#",
    "http://localhost:8080#x", "http://localhost:8080?", "http://@localhost:8080/",
    "http://:@localhost:8080/", "http://user@localhost:8080/", "http://:pw@localhost:8080/",
    "http://a@b@localhost:8080/", "http://user@/", "http://:8080/", "http:///", "http://",
    "http:", "localhost:8080", "//localhost:8080/", "/", "", "ftp://example.com/",
    "file:///etc/passwd", "javascript:alert(1)", "ws://localhost:8080/",
    "data:text/html,x", "http://localhost:65535/", "http://localhost:65536/",
    "http://localhost:0/", "http://localhost:/", "http://localhost:8o80/",
    "http://localhost:8080:80/", "http://0x7f.1:8080/", "http://0177.0.0.1/",
    "http://2130706433/", "http://127.1/", "http://1.2.3.256/", "http://1.2.3.4.5/",
    "http://1.2.3.4./", "http://foo.1/", "http://foo.0x/", "http://0x100000000/",
    "http://4294967295/", "http://[::1]:8080/", "http://[0:0:0:0:0:0:0:1]/",
    "http://[::FFFF:127.0.0.1]/", "http://[1:0:0:2::3:0]/", "http://[1::2:0:0:0:3]/",
    "http://[::]/", "http://[::1/", "http://[:1]/", "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[::1.2.3]/", "http://[::01.2.3.4]/", "http://ex%41mple.com/",
    "http://a%2Fb.com/", "http://a%25b.com/", "http://a b.com/", "http://a<b.com/",
    "http://a^b.com/", "http://a|b.com/", "http://a_b-c.com/", "http://%zz.com/",
    "http://\xC3\xA9xample.com/", "http://b\xC3\xBC" "cher.de/", "http://xn--bcher-kva.de/",
    "http://XN--BCHER-KVA.de/", "http://xn--/", "http://EXAMPLE.com%2E/",
    "http://%C3%A9xample.com/", "http://%FF.com/", "http://exa\xE3\x80\x82mple.com/",
    "http://\xEF\xBC\xA5xample.com/", "https://dashboard.example.com/",
    "https://dashboard.example.com:8443", "https://dash-board.example.com/\t",
    "http://localhost:8080/\x01", "\x01http://localhost:8080/", "http://[::1]:80/",
    "HtTpS://[::1]:443/", "http://127.0.0.1:8080\\", "http://localhost:8080/%2e%2e/",
    "http://localhost:8080/a/../b/..", "http://localhost:8080/a/%2e%2E/",
    "http://\xC3\x9F.de/", "http://xn--zca.de/", "http://a..b/", "http://.../",
};

// The script asks Node's URL parser the same question as `dashboard_origin`: is the address http
// or https, and is its href exactly its origin plus "/"? It gives the href or null for each
// address. The output is a JSON array in the order of `kAddresses`.
std::string run_node(const fs::path& dir) {
  const fs::path script = dir / "oracle.js";
  std::ofstream(script) << R"(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = new URL(s);
    const plain = (u.protocol === 'http:' || u.protocol === 'https:') &&
        u.href === u.origin + '/';
    return plain ? u.href : null;
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
)";
  // The addresses reach Node through a JSON file rather than the command line, so tabs, newlines
  // and control bytes arrive unchanged.
  std::ofstream(dir / "inputs.json") << nlohmann::json(kAddresses).dump();
  const std::string command =
      "node " + script.string() + " " + (dir / "inputs.json").string();
  FILE* pipe = popen(command.c_str(), "r");
  // An empty answer does not parse as an array, so the test fails at its `is_array` check.
  if (!pipe) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function with a
  // value.
  EXPECT_EQ(pclose(pipe), 0) << "node failed";
  return out;
}

TEST(DashboardOriginTest, AgreesWithNodeUrl) {
  char pattern[] = "/tmp/kestrune-origin-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  // Parsing with exceptions off turns bad output into a discarded value, which the next assertion
  // reports as no answer.
  const nlohmann::json oracle = nlohmann::json::parse(run_node(dir), nullptr, false);
  fs::remove_all(dir);
  ASSERT_TRUE(oracle.is_array()) << "no answer from node";
  ASSERT_EQ(oracle.size(), kAddresses.size());
  for (std::size_t i = 0; i < kAddresses.size(); ++i) {
    const Result<std::string> ours = dashboard_origin(kAddresses[i]);
    const nlohmann::json& node = oracle[i];
    // Null from Node means the address is not a bare http(s) origin, so ours must refuse it too.
    // Otherwise both serialisations must match exactly, and "(refused)" makes a refusal of ours
    // show up as a mismatch.
    if (node.is_null()) {
      EXPECT_FALSE(ours.has_value()) << "'" << kAddresses[i] << "' gave " << ours.value_or("");
    } else {
      EXPECT_EQ(ours.value_or("(refused)"), node.get<std::string>())
          << "'" << kAddresses[i] << "'";
    }
  }
}

// Both have the lengths the header fixes: 43 characters of letters, digits, '-' and '_' for the
// nonce, and the prefix plus 43 for a 48-character session. `serve` expects
// `prepare_dashboard_handoff` to accept them.
const std::string kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJK-_0123";
const std::string kSession = "kdsh_" + std::string(43, 'q');

// Returns -1 when nothing listens on the port, which the tests use to see that the listener has
// closed.
int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Reads until the server closes the connection, so each answer is complete only because the
// listener closes after answering.
std::string read_all(int fd) {
  std::string out;
  char buffer[1024];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// Sends `first`, waits `pause`, sends `second`, and reads the answer to its end.
std::string talk(std::uint16_t port, const std::string& first,
                     std::chrono::milliseconds pause = {}, const std::string& second = {}) {
  // "(refused)" can never be an HTTP answer, so it marks a port with no listener.
  const int fd = connect_to(port);
  if (fd < 0) return "(refused)";
  // With MSG_NOSIGNAL, writing to a connection the server already closed returns an error instead
  // of raising SIGPIPE in the test process.
  send(fd, first.data(), first.size(), MSG_NOSIGNAL);
  // Splitting the head across two sends, with a pause between them, checks that the head is
  // reassembled and when the deadline applies.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  if (!second.empty()) send(fd, second.data(), second.size(), MSG_NOSIGNAL);
  return read_all(fd);
}

// The port and URL are copied out before the move-only hand-off is moved into the serving thread.
struct Served {
  std::uint16_t port = 0;
  std::thread thread;
  std::string url;
};

Served serve(std::chrono::milliseconds limit) {
  // Dashboard port 8080 makes the expected redirect equal to `handoff_redirect_answer(kSession,
  // 8080)`.
  Result<DashboardHandoff> handoff = prepare_dashboard_handoff(kSession, kNonce, 8080);
  EXPECT_TRUE(handoff.has_value());
  Served served;
  served.port = handoff->listener_port;
  served.url = dashboard_handoff_url(*handoff);
  // The thread owns the hand-off, and it passes into `serve_dashboard_handoff` by value. The
  // listener therefore closes when serving ends, and after `join` connections are refused.
  served.thread = std::thread(
      [h = std::move(*handoff), limit]() mutable { serve_dashboard_handoff(std::move(h), limit); });
  return served;
}

// This is the exact request line and host the listener expects. The default `Sec-Fetch-Site: none`
// is one of the two allowed values, and the final CRLF ends the head.
std::string request(std::uint16_t port, const std::string& extra = "Sec-Fetch-Site: none\r\n") {
  return "GET /" + kNonce + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n" +
         extra + "\r\n";
}

TEST(DashboardListenerTest, RefusesUntilOneGoodRequestThenCloses) {
  Served served = serve(std::chrono::seconds(20));
  EXPECT_EQ(served.url, "http://localhost:" + std::to_string(served.port) + "/" + kNonce);
  const std::string refused(kRefusalAnswer);
  // The request is correct except for an Origin line, and any Origin line is refused.
  EXPECT_EQ(talk(served.port, request(served.port, "Origin: http://evil.example\r\n")),
            refused);
  // 9000 bytes with no line end is refused rather than read further.
  EXPECT_EQ(talk(served.port, std::string(9000, 'a')), refused);
  EXPECT_EQ(talk(served.port, "GET /" + kNonce + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(served.port) + "\r\n\r\n"),
            refused);
  // A head that arrives in pieces is read to its blank line.
  const std::string good = request(served.port);
  // 10 bytes, a 100 ms pause, then the rest: accepted as one head.
  EXPECT_EQ(talk(served.port, good.substr(0, 10), std::chrono::milliseconds(100),
                     good.substr(10)),
            handoff_redirect_answer(kSession, 8080));
  // `join` returns because one accepted request ends serving. The refused requests above did not
  // end it.
  served.thread.join();
  EXPECT_EQ(talk(served.port, good), "(refused)");
}

TEST(DashboardListenerTest, SilentClientIsCutOffAfterTwoSeconds) {
  Served served = serve(std::chrono::seconds(20));
  // The silent client sends nothing, and `read_all` blocks until the server gives up on it with a
  // refusal. A good request after that is still accepted.
  const int silent = connect_to(served.port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_all(silent), kRefusalAnswer);
  EXPECT_EQ(talk(served.port, request(served.port)), handoff_redirect_answer(kSession, 8080));
  served.thread.join();
}

TEST(DashboardListenerTest, HeadCompletedAfterTheDeadlineIsRefusedAndThePortCloses) {
  // With a 400 ms limit and an 800 ms pause, the head is completed only after the limit. It is
  // refused, and serving ends without any accepted request.
  Served served = serve(std::chrono::milliseconds(400));
  const std::string good = request(served.port);
  EXPECT_EQ(talk(served.port, good.substr(0, 10), std::chrono::milliseconds(800),
                     good.substr(10)),
            kRefusalAnswer);
  served.thread.join();
  EXPECT_EQ(talk(served.port, good), "(refused)");
}

TEST(DashboardListenerTest, RefusesAnotherUsersSocket) {
  // Changing uid and gid needs root.
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Served served = serve(std::chrono::seconds(20));
  const std::string good = request(served.port);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // The gid is set first, because once the uid is no longer root, `setgid` is not permitted. On
    // failure the child writes nothing, so the empty answer fails the test.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string answer = talk(served.port, good);
    (void)!write(pipe_fds[1], answer.data(), answer.size());
    // `_exit` leaves the forked child without running the test framework's exit handlers or
    // flushing copied stdio buffers.
    _exit(0);
  }
  // The parent closes its write end so that `read` sees end of file once the child exits.
  close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The socket of uid 65534 is refused, and the owner's own request afterwards is still accepted.
  EXPECT_EQ(answer, kRefusalAnswer);
  EXPECT_EQ(talk(served.port, good), handoff_redirect_answer(kSession, 8080));
  served.thread.join();
}

// The running program's wiring, with a browser that is curl: it asks the hand-off URL as
// a browser would and records what it was sent.
class DashboardWiringTest : public ::testing::Test {
 protected:
  // The update directory is chosen once per process: one home for the whole suite.
  static void SetUpTestSuite() {
    // HOME and the XDG directories point at the temporary directory, so the operation lock and any
    // per-user files stay inside it for the whole suite.
    char pattern[] = "/tmp/kestrune-dashboard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      setenv(name, dir_.c_str(), 1);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // `opened` and `answer` are cleared so that each test sees only what it caused.
  void SetUp() override {
    fs::remove(dir_ / "opened");
    fs::remove(dir_ / "answer");
    const fs::path browser = dir_ / "browser";
    // The script appends each URL it is given to `opened`. Only a localhost URL with something
    // after a '/' is fetched, which is the hand-off URL and not the bare dashboard origin. curl
    // sends the header a browser sends for typed navigation, bypasses proxies, does not follow the
    // 303, and saves the answer's headers.
    std::ofstream(browser) << "#!/bin/sh\n"
                              "echo \"$1\" >> '" << (dir_ / "opened").string() << "'\n"
                              "case \"$1\" in http://localhost:*/?*)\n"
                              "  curl -s --noproxy '*' -o /dev/null -D '" << (dir_ / "answer").string()
                           << "' -H 'Sec-Fetch-Site: none' \"$1\" ;;\n"
                              "esac\n"
                              "exit 0\n";
    // The owner needs execute permission for the script to run as a launcher.
    fs::permissions(browser, fs::perms::owner_all);
    // The tests read `opened` as the record of what was opened, so they expect this variable to
    // route the program's browser launch to the script.
    setenv("KESTRUNE_TEST_LAUNCHER", browser.c_str(), 1);
  }

  // A missing file reads as an empty string, which is how a test sees that nothing was opened.
  std::string file(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static inline fs::path dir_;
  // Each test gets a fresh bridge, so the gate starts free.
  std::shared_ptr<bridge::BridgeApp> bridge_ = std::make_shared<bridge::BridgeApp>();
};

TEST_F(DashboardWiringTest, HandsTheSessionToTheBrowserOnce) {
  bool gate_held = false;
  std::string operation_lock;
  nlohmann::json sent;
  // The fake sensor call records the request and checks both locks while it runs. `try_lock`
  // giving no value means the gate is held. Opening the operation lock fails with the busy text
  // while it is held. The call then replies with a managed session and nonce.
  const auto call = [&](const fs::path&, const nlohmann::json& request) -> Result<nlohmann::json> {
    sent = request;
    gate_held = !bridge_->gate.try_lock().has_value();
    const Result<install::LockFile> lock = install::open_operation_lock();
    operation_lock = lock ? "free" : lock.error();
    return nlohmann::json{{"managed", true}, {"session", kSession}, {"nonce", kNonce}};
  };
  // An upper-case host without a trailing slash must still be recognised as the local dashboard,
  // since the sensor is asked.
  ASSERT_TRUE(open_dashboard("http://LOCALHOST:8080", program_dashboard_services(bridge_, call)));

  EXPECT_EQ(sent, nlohmann::json({{"action", "local-runtime.dashboard"}}));
  EXPECT_TRUE(gate_held);
  EXPECT_EQ(operation_lock, install::kBusyText);
  // Both are free again once the session is in hand.
  EXPECT_TRUE(bridge_->gate.try_lock().has_value());
  EXPECT_TRUE(install::open_operation_lock().has_value());

  // `echo` adds a newline, hence the "\n" after the nonce.
  const std::string opened = file("opened");
  ASSERT_TRUE(opened.starts_with("http://localhost:") && opened.ends_with("/" + kNonce + "\n"))
      << opened;
  const std::string answer = file("answer");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 303 See Other\r\n")) << answer;
  EXPECT_NE(answer.find("Set-Cookie: kestrune_session=" + kSession + ";"), std::string::npos);
  EXPECT_NE(answer.find("Location: http://localhost:8080/\r\n"), std::string::npos);

  // The listener closes after its one answer.
  const auto port = static_cast<std::uint16_t>(
      std::stoi(opened.substr(17, opened.find('/', 17) - 17)));
  std::string again;
  // The program may return before the serving thread has closed the listener. The loop retries for
  // up to 100 × 20 ms until the connection is refused.
  for (int i = 0; i < 100 && (again = talk(port, request(port))) != "(refused)"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, "(refused)");
}

TEST_F(DashboardWiringTest, BusyOperationLockRefusesWithoutAskingTheSensor) {
  // Holding the operation lock here makes the program's own attempt find it busy.
  const Result<install::LockFile> held = install::open_operation_lock();
  ASSERT_TRUE(held.has_value()) << held.error();
  bool called = false;
  const auto call = [&](const fs::path&, const nlohmann::json&) -> Result<nlohmann::json> {
    called = true;
    return nlohmann::json::object();
  };
  const Status got = open_dashboard("http://localhost:8080/", program_dashboard_services(bridge_, call));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), install::kBusyText);
  EXPECT_FALSE(called);
  // The file was removed in `SetUp` and never recreated, so nothing was opened.
  EXPECT_EQ(file("opened"), "");
  // A plain origin needs neither lock nor sensor.
  EXPECT_TRUE(open_dashboard("https://dash.example.com", program_dashboard_services(bridge_, call)));
  EXPECT_EQ(file("opened"), "https://dash.example.com/\n");
}

}  // namespace
}  // namespace kestrune::app
