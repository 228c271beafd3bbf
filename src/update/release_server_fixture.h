#pragma once

// A local release server for tests: a test CA made with openssl, a minisign key made
// with minisign, a release published with `make-release`, and the release-server
// fake serving it over HTTPS with faults scripted per path. Included by tests only.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "os/process.h"
#include "update/minisign.h"
#include "update/signing_fixture.h"
#include "update/update_app.h"

namespace kestrune::update::testing {

inline const std::string kFakes = KESTRUNE_FAKES_DIR;
inline const std::string kTools = KESTRUNE_TOOLS_DIR;
inline constexpr const char* kNewVersion = "2026.12.1+abcdef0";

// Runs a program and gives its standard output; fails the test on a non-zero exit.
inline std::string run_output(const std::vector<std::string>& argv) {
  os::SpawnOptions options;
  options.program = argv[0];
  options.args.assign(argv.begin() + 1, argv.end());
  options.stdout_mode = os::Stdio::Pipe;
  auto child = os::spawn(options);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->stdout_pipe.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  auto code = os::wait_exit(*child);
  EXPECT_TRUE(code && *code == 0) << argv[0];
  return out;
}

// A loopback port with nobody listening (taken from the system, then released).
inline int unused_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(s);
  return ntohs(address.sin_port);
}

// The release-server fake as a child; its event lines are collected by a thread.
class ReleaseServer {
 public:
  ReleaseServer(const std::filesystem::path& root, const std::filesystem::path& certs,
                const std::filesystem::path& script) {
    os::SpawnOptions options;
    options.program = kFakes + "/release-server";
    options.args = {"serve", "--root", root.string(), "--certs", certs.string(), "--script", script.string()};
    options.stdout_mode = os::Stdio::Pipe;
    options.unset_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    auto child = os::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    lines_ = std::make_unique<kestrune::testing::PipeLines>(child_.stdout_pipe.get());
    const std::string ready = wait_for([](const std::string& line) { return line.starts_with("ready "); });
    if (!ready.empty()) port_ = std::stoi(ready.substr(6));
  }
  ~ReleaseServer() {
    os::kill_tree(child_);
    (void)os::wait_exit(child_);
    lines_.reset();
  }

  int port() const { return port_; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // Waits (up to a minute, as a safety net) for a line that `match` accepts and
  // gives it; "" when none came.
  template <typename Match>
  std::string wait_for(Match match) {
    std::string found;
    if (!lines_) return found;
    lines_->wait(std::chrono::seconds(60), [&](const std::vector<std::string>& lines, bool closed) {
      for (const auto& line : lines) {
        if (match(line)) {
          found = line;
          return true;
        }
      }
      return closed;
    });
    return found;
  }

  // Paths requested so far.
  std::vector<std::string> requests() {
    std::vector<std::string> paths;
    if (!lines_) return paths;
    for (const auto& line : lines_->lines()) {
      if (!line.starts_with("{")) continue;
      const auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == "request") paths.push_back(record.value("path", ""));
    }
    return paths;
  }

 private:
  os::Child child_;
  std::unique_ptr<kestrune::testing::PipeLines> lines_;
  int port_ = 0;
};

// A published release on a running server, and an update directory to stage into.
class ReleaseServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    shared_ = new TempDir("kestrune-release");
    run_output({kFakes + "/release-server", "make-ca", (shared_->path() / "certs").string()});
    key_ = new KeyPair(make_key_pair(shared_->path(), "release"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete shared_;
  }

  void SetUp() override {
    installer_ = std::string(300000, 'i') + "installer";
    write_file(dir_ / "installer.bin", installer_);
    std::filesystem::create_directories(dir_ / "www" / "kestrune");
    std::filesystem::create_directories(update_dir());
    set_script(nlohmann::json::object());
    server_ = std::make_unique<ReleaseServer>(dir_ / "www", shared_->path() / "certs", dir_ / "script.json");
    ASSERT_NE(server_->port(), 0);
    publish(nullptr);
  }
  void TearDown() override { server_.reset(); }

  // Publishes the release again, with a rollout policy (null: everyone at once).
  void publish(const nlohmann::json& policy) {
    std::vector<std::string> argv = {kTools + "/make-release", "--key", key_->secret_file.string(), "--version",
                                     kNewVersion, "--installer", (dir_ / "installer.bin").string(), "--out",
                                     (dir_ / "www" / "kestrune").string(), "--base", release_base()};
    if (!policy.is_null()) {
      write_file(dir_ / "policy.json", policy.dump());
      argv.insert(argv.end(), {"--policy", (dir_ / "policy.json").string()});
    }
    run_output(argv);
  }

  void set_script(const nlohmann::json& script) {
    write_file(dir_ / "script.tmp", script.dump());
    std::filesystem::rename(dir_ / "script.tmp", dir_ / "script.json");
  }

  std::string release_base() const { return server_->origin() + "/kestrune"; }
  static std::string manifest_path() { return "/kestrune/rollout-v2.json"; }
  // The installer's path on the server, as the manifest names it.
  std::string installer_path() const {
    const std::string url = manifest()["platforms"]["windows-x86_64"]["url"];
    return url.substr(server_->origin().size());
  }
  std::string commit() const {
    const auto metadata = nlohmann::json::parse(
        *decode_base64(manifest()["platforms"]["windows-x86_64"]["metadata"].get<std::string>()));
    return metadata["commit"];
  }
  nlohmann::json manifest() const {
    return nlohmann::json::parse(read_file(dir_ / "www" / "kestrune" / "rollout-v2.json"));
  }
  std::filesystem::path installer_file() const {
    return dir_ / "www" / "kestrune" / kNewVersion / "windows" / installer_file_name(kNewVersion, commit());
  }
  std::filesystem::path update_dir() const { return dir_ / "update"; }

  // The app as the tests wire it: this server, its key and root, a settable clock.
  UpdateApp app() {
    UpdateApp app;
    app.endpoint = {release_base(), key_->key_text(), shared_->path() / "certs" / "ca.pem"};
    app.build_info_text = running_build().dump();
    app.now = [this] { return now_; };
    app.installation_id = [](const std::filesystem::path&) -> Result<std::string> {
      return std::string("0123456789abcdef0123456789abcdef");
    };
    app.check_installer_signature = [](int) -> Status { return {}; };
    return app;
  }

  static TempDir* shared_;
  static KeyPair* key_;
  TempDir dir_{"kestrune-release-test"};
  std::string installer_;
  std::unique_ptr<ReleaseServer> server_;
  std::int64_t now_ = 1800000000;
};

inline TempDir* ReleaseServerTest::shared_ = nullptr;
inline KeyPair* ReleaseServerTest::key_ = nullptr;

}  // namespace kestrune::update::testing
