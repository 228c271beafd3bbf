#pragma once

// The automatic update's whole-program set-up: program v1 installed by the fake
// installer into a private app folder and owning the account's update service, v2
// offered by the local HTTPS release server (made with make-release, signed with
// sign-program), the stand-in scheduler and sensor. Included by tests only.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install/flow/installer_test_support.h"
#include "install/storage/locks.h"
#include "install/script/schedule_test_support.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "update/release_server_fixture.h"

namespace kestrune::install::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class UpdateFlow : public InstallerTest {
 protected:
  // The installer's run mark, beside it.
  static constexpr const char* kInstallerMark = "installer.exe.running";

  void SetUp() override {
    InstallerTest::SetUp();
    tools_ = ScheduleTools::make(root_ / "schedule");
    update::testing::run_output({kFakes.string() + "/release-server", "make-ca", (root_ / "certs").string()});
    fs::create_directories(root_ / "www/kestrune");
    write(root_ / "script.json", "{}");
    server_ = std::make_unique<update::testing::ReleaseServer>(root_ / "www", root_ / "certs", root_ / "script.json");
    ASSERT_NE(server_->port(), 0);
    write(root_ / "scenario.json", json{{"desktop-bridge",
                                         {{"status",
                                           {{"reply",
                                             {{"ok", true},
                                              {"data",
                                               {{"enrolled", true},
                                                {"foreground", false},
                                                {"running", true},
                                                {"service_version", next_build_["version"]}}}}}}},
                                          {"desktop.update.setup",
                                           {{"reply", {{"ok", true}, {"data", {{"steps", {{{"ok", true}}}}}}}}}}}}}
                                       .dump());
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"KESTRUNE_TEST_UPDATER_KEY", key_text_},
             {"KESTRUNE_TEST_RELEASE_URL", server_->origin() + "/kestrune"},
             {"KESTRUNE_TEST_CA_FILE", (root_ / "certs/ca.pem").string()},
             {"KESTRUNE_TEST_TOOLS_ROOT", tools_.root.string()},
             {"KESTRUNE_FAKE_SENSOR_SCENARIO", (root_ / "scenario.json").string()},
             {"KESTRUNE_FAKE_INSTALLER_GATE", (root_ / "gate").string()},
             {"XDG_CONFIG_HOME", (root_ / "schedule/config").string()}}) {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }

  void TearDown() override {
    // Whatever this test started and left running (programs below its folder).
    for (int round = 0; round < 2; ++round) {
      for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code error;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
        if (!error && exe.string().starts_with(root_.string())) ::kill(std::stoi(entry.path().filename()), SIGKILL);
      }
    }
    server_.reset();
    for (const char* name : {"KESTRUNE_TEST_UPDATER_KEY", "KESTRUNE_TEST_RELEASE_URL", "KESTRUNE_TEST_CA_FILE",
                             "KESTRUNE_TEST_TOOLS_ROOT", "KESTRUNE_FAKE_SENSOR_SCENARIO",
                             "KESTRUNE_FAKE_INSTALLER_GATE"}) {
      ::unsetenv(name);
    }
    InstallerTest::TearDown();
  }

  // v1 installed by its installer, owning the account's update service.
  void install_v1() {
    const fs::path installer = packed_build_installer(kit_, kBuild / "kestrune-desktop", kFakes / "fake-sensor",
                                                      "success", root_ / "v1/installer");
    ASSERT_EQ(std::system(("'" + installer.string() + "' /S /UPDATE '/D=" + app_.string() + "'").c_str()), 0);
    fs::remove(root_ / "installer.jsonl");
    ASSERT_TRUE(install_update_service(update_dir_, app_ / kAppFileName, tools_.host(), current_build_));
  }

  // v2 published on the release server with an installer of the given behaviour.
  void publish_v2(const std::string& behaviour) {
    const fs::path installer = packed_build_installer(kit_, kFakes / "kestrune-desktop-next",
                                                      kFakes / "fake-sensor-next", behaviour, root_ / "v2/installer");
    write(root_ / "v2/build.json", next_build_.dump());
    update::testing::run_output({(kBuild / "tools/make-release").string(), "--key", release_key_.secret_file.string(),
                                 "--version", next_build_["version"], "--installer", installer.string(), "--out",
                                 (root_ / "www/kestrune").string(), "--base", server_->origin() + "/kestrune",
                                 "--build", (root_ / "v2/build.json").string()});
  }

  // Runs a program to its end; its exit code.
  static int run(const fs::path& program, const std::string& argument) {
    return run(program, std::vector<std::string>{argument});
  }
  static int run(const fs::path& program, std::vector<std::string> args) {
    os::SpawnOptions options;
    options.program = program.string();
    options.args = std::move(args);
    options.stdout_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    EXPECT_TRUE(child);
    if (!child) return -1;
    auto code = os::wait_exit(*child);
    return code ? static_cast<int>(*code) : -1;
  }

  // A scheduled run of the update worker: the stand-in scheduler starts the service
  // from its unit file and waits for it.
  int fire() { return run(tools_.root / "usr/bin/systemctl", {"--user", "start", ScheduleTools::task() + ".service"}); }

  // Waits (bounded, generously) until the saved state satisfies `done`.
  template <typename Done>
  update::State wait_for_state(Done done, std::chrono::seconds limit = 240s) {
    update::State state;
    kestrune::testing::wait_for_file(
        update_dir_ / kUpdateStateFile,
        [&] {
          auto loaded = load_update_state(update_dir_);
          if (loaded) state = *loaded;
          return loaded && done(state);
        },
        limit);
    return state;
  }

  // The process ids of the installer runs logged so far.
  std::vector<pid_t> installer_pids() {
    std::vector<pid_t> pids;
    for (const auto& line : kestrune::testing::read_lines(root_ / "installer.jsonl")) {
      pids.push_back(json::parse(line)["pid"].get<pid_t>());
    }
    return pids;
  }

  // Waits until a process has ended (it is not ours to reap).
  static void wait_gone(pid_t pid) { kestrune::testing::wait_until_gone(pid, 120s); }

  // The worker: the process started as the retained worker copy. It runs from a sealed
  // copy of the file's bytes, so its command line names the copy, not its executable.
  // The keeper of the installer's run mark is split off from the worker's child before
  // the installer starts, so it shows the worker's command line too: the worker is the
  // one whose parent is not one of them (process ids wrap, so their order tells nothing).
  pid_t worker_pid() {
    std::vector<std::pair<pid_t, pid_t>> found;  // {pid, parent}
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      std::string program, argument;
      if (!std::getline(in, program, '\0') || !std::getline(in, argument, '\0')) continue;
      const fs::path exe(program);
      if (argument != "--update-worker" || exe.parent_path() != update_dir_ || !is_worker_file_name(exe)) continue;
      const std::string stat = kestrune::testing::read_file(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos || stat.size() <= close + 4) continue;
      found.emplace_back(std::stoi(name), std::atoi(stat.c_str() + close + 4));
    }
    for (const auto& [pid, parent] : found) {
      if (std::none_of(found.begin(), found.end(), [parent](const auto& other) { return other.first == parent; })) {
        return pid;
      }
    }
    return 0;
  }

  // Stages v2 with a held installer: a windowless pass of v1 checks, downloads and
  // stages it and starts the worker, whose installer then waits at the gate.
  pid_t stage_and_hold_installer() {
    EXPECT_EQ(run(app_ / kAppFileName, "--background-update"), 0);
    kestrune::testing::wait_for_lines(root_ / "installer.jsonl", 1, 240s);
    EXPECT_EQ(installer_pids().size(), 1u);
    return worker_pid();
  }

  // Stages v2 by a windowless pass while a window is open: the worker it starts gives
  // up behind the window, and the release waits for the next worker run. The state it left.
  update::State stage_behind_a_window() {
    std::optional<LockFile> window = *open_lock_file(update_dir_, kWindowLock);
    ::setenv("KESTRUNE_TEST_WINDOW_WAIT_MS", "1500", 1);
    EXPECT_EQ(run(app_ / kAppFileName, "--background-update"), 0);
    if (const pid_t worker = worker_pid()) wait_gone(worker);
    ::unsetenv("KESTRUNE_TEST_WINDOW_WAIT_MS");
    update::State state = load_update_state(update_dir_).value();
    EXPECT_TRUE(state.pending);
    return state;
  }

  // Kills the worker while its installer waits at the gate; the state it left.
  update::State kill_worker_mid_install() {
    const pid_t worker = stage_and_hold_installer();
    EXPECT_GT(worker, 0);
    const update::State held = load_update_state(update_dir_).value();
    EXPECT_EQ(held.state, "installing");
    EXPECT_TRUE(held.pending && held.pending->install_started);
    if (worker > 0) ::kill(worker, SIGKILL);
    wait_gone(worker);
    return held;
  }

  // What a worker leaves that ends right after saving `restarting`: v2 installed by the
  // installer it started, the update not yet finished.
  void installed_and_restarting(bool reopen_window) {
    install_v1();
    publish_v2("gate");
    update::State state = kill_worker_mid_install();
    write(root_ / "gate", "open");
    wait_gone(installer_pids().at(0));
    state.state = "restarting";
    state.pending->reopen_window = reopen_window;
    ASSERT_TRUE(save_update_state(update_dir_, state));
  }

  // Processes running the installed program, with their arguments.
  std::vector<std::pair<pid_t, std::vector<std::string>>> installed_processes() {
    std::vector<std::pair<pid_t, std::vector<std::string>>> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code error;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
      if (error || exe != app_ / kAppFileName) continue;
      const std::string cmdline = kestrune::testing::read_file(entry.path() / "cmdline");
      std::vector<std::string> args;
      for (std::size_t at = 0; at < cmdline.size();) {
        const std::size_t end = cmdline.find('\0', at);
        args.push_back(cmdline.substr(at, end - at));
        at = end == std::string::npos ? cmdline.size() : end + 1;
      }
      found.emplace_back(std::stoi(entry.path().filename()), args);
    }
    return found;
  }

  void expect_v2_finished(std::size_t installer_runs) {
    const update::State state =
        wait_for_state([](const update::State& s) { return s.state == "idle" && !s.pending; });
    // The finishing instance refreshes the update service after closing the update.
    for (const auto& [pid, args] : installed_processes()) wait_gone(pid);
    EXPECT_EQ(state.state, "idle");
    EXPECT_EQ(state.latest, next_build_["version"]);
    EXPECT_FALSE(state.pending);
    EXPECT_FALSE(fs::exists(update_dir_ / kInstallerFile));
    EXPECT_FALSE(fs::exists(fs::symlink_status(update_dir_ / kInstallerMark))) << "the run mark goes with its run";
    EXPECT_TRUE(update::json_equal(build_info_of(app_ / kAppFileName), next_build_));
    EXPECT_EQ(installer_pids().size(), installer_runs);
    auto record = read_installation_record(update_dir_);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->worker.filename().string(),
              "worker-" + next_build_["source_commit"].get<std::string>() + ".exe");
  }

  ScheduleTools tools_;
  std::unique_ptr<update::testing::ReleaseServer> server_;
};

}  // namespace kestrune::install::testing
