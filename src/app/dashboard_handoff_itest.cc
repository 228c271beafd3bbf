// The running program's dashboard hand-off, with a browser that is curl.
#include "app/dashboard_handoff.h"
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
using namespace dashboard_client;

// The running program's wiring, with a browser that is curl: it asks the hand-off URL as
// a browser would and records what it was sent.
class DashboardWiringTest : public ::testing::Test {
 protected:
  // The update directory is chosen once per process: one home for the whole suite.
  static void SetUpTestSuite() {
    // mkdtemp fills in the six X characters in place, so pattern holds the created path
    // afterwards; a null result stops the suite before anything uses an unset directory.
    char pattern[] = "/tmp/kestrune-dashboard-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // HOME and both XDG variables point at the temporary directory, so whatever the program stores
    // or locks under them lands there and is removed by TearDownTestSuite.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      setenv(name, dir_.c_str(), 1);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    // Each test starts with no record of opened URLs and no captured answer, so file() reads only
    // what this test produced.
    fs::remove(dir_ / "opened");
    fs::remove(dir_ / "answer");
    const fs::path browser = dir_ / "browser";
    // The fake browser appends every URL to opened. Only a localhost URL with something after its
    // slash is fetched with curl, and the response headers are saved in answer. Sec-Fetch-Site
    // none is a value the listener accepts.
    std::ofstream(browser) << "#!/bin/sh\n"
                              "echo \"$1\" >> '" << (dir_ / "opened").string() << "'\n"
                              "case \"$1\" in http://localhost:*/?*)\n"
                              "  curl -s --noproxy '*' -o /dev/null -D '" << (dir_ / "answer").string()
                           << "' -H 'Sec-Fetch-Site: none' \"$1\" ;;\n"
                              "esac\n"
                              "exit 0\n";
    // owner_all includes execute permission, which the script needs to run.
    fs::permissions(browser, fs::perms::owner_all);
    // The launcher variable names the script, and the checks on opened rely on the program's
    // opened URLs reaching it this way.
    setenv("KESTRUNE_TEST_LAUNCHER", browser.c_str(), 1);
  }

  // A missing file makes the stream fail and yields an empty string, which the checks rely on when
  // nothing was opened.
  std::string file(const char* name) {
    std::ifstream in(dir_ / name);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static inline fs::path dir_;
  std::shared_ptr<bridge::BridgeApp> bridge_ = std::make_shared<bridge::BridgeApp>();
};

TEST_F(DashboardWiringTest, HandsTheSessionToTheBrowserOnce) {
  bool gate_held = false;
  std::string operation_lock;
  nlohmann::json sent;
  const auto call = [&](const fs::path&, const nlohmann::json& request) -> Result<nlohmann::json> {
    sent = request;
    // An empty try_lock result means the bridge's gate was already held while the sensor was
    // asked.
    gate_held = !bridge_->gate.try_lock().has_value();
    // Opening the operation lock from inside the call fails with the busy text while the hand-off
    // holds it.
    const Result<install::LockFile> lock = install::open_operation_lock();
    operation_lock = lock ? "free" : lock.error();
    return nlohmann::json{{"managed", true}, {"session", kSession}, {"nonce", kNonce}};
  };
  // The upper-case scheme and host, with no trailing slash, still name the local dashboard origin
  // and take the hand-off path.
  ASSERT_TRUE(open_dashboard("http://LOCALHOST:8080", program_dashboard_services(bridge_, call)));

  EXPECT_EQ(sent, nlohmann::json({{"action", "local-runtime.dashboard"}}));
  EXPECT_TRUE(gate_held);
  EXPECT_EQ(operation_lock, install::kBusyText);
  // Both are free again once the session is in hand.
  EXPECT_TRUE(bridge_->gate.try_lock().has_value());
  EXPECT_TRUE(install::open_operation_lock().has_value());

  const std::string opened = file("opened");
  // echo adds the newline; the URL must end in a slash and the nonce, and never carries the
  // session.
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
  // The listener thread ends on its own after the redirect, so this polls up to 3000 times 20 ms,
  // 60 seconds, until a new connection is refused.
  for (int i = 0; i < 3000 && (again = talk(port, request(port))) != "(refused)"; ++i) {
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
  // The refusal comes before the sensor call, and nothing reaches the browser.
  EXPECT_FALSE(called);
  EXPECT_EQ(file("opened"), "");
  // A plain origin needs neither lock nor sensor.
  EXPECT_TRUE(open_dashboard("https://dash.example.com", program_dashboard_services(bridge_, call)));
  EXPECT_EQ(file("opened"), "https://dash.example.com/\n");
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  // On a failed listing the error_code leaves the loop empty instead of throwing; each task's comm
  // file holds its thread name.
  for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

bool sign_in_thread_runs() {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), kSignInThreadName) != names.end();
}

TEST_F(DashboardWiringTest, TheListenerThreadCarriesItsName) {
  // A browser that only records the address: the listener waits for the request.
  const fs::path recorder = dir_ / "recorder";
  std::ofstream(recorder) << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened").string() << "'\n";
  fs::permissions(recorder, fs::perms::owner_all);
  setenv("KESTRUNE_TEST_LAUNCHER", recorder.c_str(), 1);
  const auto call = [](const fs::path&, const nlohmann::json&) -> Result<nlohmann::json> {
    return nlohmann::json{{"session", kSession}, {"nonce", kNonce}};
  };
  ASSERT_TRUE(open_dashboard("http://localhost:8080/", program_dashboard_services(bridge_, call)));
  bool named = false;
  // Polls up to 1000 times 10 ms for the named thread, which may start only after open_dashboard
  // returns.
  for (int i = 0; i < 1000 && !(named = sign_in_thread_runs()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(named) << "no thread named " << kSignInThreadName << " while the listener runs";

  // The one good request ends the listener, and the name goes with its thread.
  const std::string opened = file("opened");
  ASSERT_TRUE(opened.starts_with("http://localhost:")) << opened;
  const auto port = static_cast<std::uint16_t>(std::stoi(opened.substr(17, opened.find('/', 17) - 17)));
  // The test itself sends the one good request that the recorder never sent.
  EXPECT_TRUE(talk(port, request(port)).starts_with("HTTP/1.1 303 See Other\r\n"));
  // The thread ends after answering; this waits up to ten seconds for its name to disappear.
  for (int i = 0; i < 1000 && sign_in_thread_runs(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(sign_in_thread_runs());
}

}  // namespace
}  // namespace kestrune::app
