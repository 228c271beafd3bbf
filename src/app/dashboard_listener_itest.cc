// The one-time listener over real loopback connections.
#include "app/dashboard_listener.h"
#include "app/dashboard_test_support.h"
#include "bridge/bridge_app.h"
#include "install/storage/locks.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using namespace dashboard_client;

// What serve() gives a test: the port and URL to use, the thread to join, and when serving began.
struct Served {
  std::uint16_t port = 0;
  std::thread thread;
  std::string url;
  // When the listener's thread began serving: its time limit counts from later.
  std::shared_future<std::chrono::steady_clock::time_point> began;
};

Served serve(std::chrono::milliseconds limit) {
  // Dashboard port 8080 is the one the expected redirects name.
  Result<DashboardHandoff> handoff = prepare_dashboard_handoff(kSession, kNonce, 8080);
  EXPECT_TRUE(handoff.has_value());
  Served served;
  served.port = handoff->listener_port;
  served.url = dashboard_handoff_url(*handoff);
  std::promise<std::chrono::steady_clock::time_point> began;
  served.began = began.get_future().share();
  // The hand-off moves into the thread, so its listener closes when serve_dashboard_handoff
  // returns there, and the port refuses afterwards.
  served.thread = std::thread([h = std::move(*handoff), limit, began = std::move(began)]() mutable {
    // The start time is taken inside the thread before serving, so tests can time against the
    // listener's own deadline.
    began.set_value(std::chrono::steady_clock::now());
    serve_dashboard_handoff(std::move(h), limit);
  });
  return served;
}


TEST(DashboardListenerTest, RefusesUntilOneGoodRequestThenCloses) {
  Served served = serve(std::chrono::seconds(20));
  EXPECT_EQ(served.url, "http://localhost:" + std::to_string(served.port) + "/" + kNonce);
  const std::string refused(kRefusalAnswer);
  EXPECT_EQ(talk(served.port, request(served.port, "Origin: http://evil.example\r\n")),
            refused);
  EXPECT_EQ(talk(served.port, std::string(9000, 'a')), refused);
  EXPECT_EQ(talk(served.port, "GET /" + kNonce + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                      std::to_string(served.port) + "\r\n\r\n"),
            refused);
  // A head that arrives in pieces is read to its blank line.
  const std::string good = request(served.port);
  // The first 10 bytes go out, then after 100 ms the rest, and the head is still read to its blank
  // line.
  EXPECT_EQ(talk(served.port, good.substr(0, 10), std::chrono::milliseconds(100),
                     good.substr(10)),
            handoff_redirect_answer(kSession, 8080));
  // The good request ended serving, so join returns, and the port then refuses.
  served.thread.join();
  EXPECT_EQ(talk(served.port, good), "(refused)");
}

TEST(DashboardListenerTest, SilentClientIsCutOffAfterTwoSeconds) {
  Served served = serve(std::chrono::seconds(20));
  // The silent connection sends nothing, so after its two-second read cap it receives the refusal.
  const int silent = connect_to(served.port);
  ASSERT_GE(silent, 0);
  EXPECT_EQ(read_all(silent), kRefusalAnswer);
  // Cutting off the silent client did not end serving.
  EXPECT_EQ(talk(served.port, request(served.port)), handoff_redirect_answer(kSession, 8080));
  served.thread.join();
}

TEST(DashboardListenerTest, HeadCompletedAfterTheDeadlineIsRefusedAndThePortCloses) {
  Served served = serve(std::chrono::milliseconds(400));
  const std::string good = request(served.port);
  // The head is completed well after the limit as the listener counts it, from when its
  // thread began (which a loaded machine may delay), not from when this test asked.
  const auto complete_at = served.began.get() + std::chrono::milliseconds(800);
  // If serving began at time t, the head completes at t plus 800 ms, twice the 400 ms limit; the
  // pause is at least 1 ms when that moment has already passed.
  const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(complete_at - std::chrono::steady_clock::now());
  EXPECT_EQ(talk(served.port, good.substr(0, 10), std::max(pause, std::chrono::milliseconds(1)), good.substr(10)),
            kRefusalAnswer);
  served.thread.join();
  EXPECT_EQ(talk(served.port, good), "(refused)");
}

TEST(DashboardListenerTest, RefusesAnotherUsersSocket) {
  // Switching to another user id needs root; other runs skip.
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Served served = serve(std::chrono::seconds(20));
  const std::string good = request(served.port);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // The child takes group and user 65534 before connecting, so its socket has another owner;
    // exit status 2 marks a failed switch.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const std::string answer = talk(served.port, good);
    (void)!write(pipe_fds[1], answer.data(), answer.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string answer;
  char buffer[512];
  // Reading until the pipe's end collects the child's whole answer, which ends when the child
  // exits.
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(answer, kRefusalAnswer);
  // The refusal did not end serving: the same request from this user still gets the redirect.
  EXPECT_EQ(talk(served.port, good), handoff_redirect_answer(kSession, 8080));
  served.thread.join();
}

}  // namespace
}  // namespace kestrune::app
