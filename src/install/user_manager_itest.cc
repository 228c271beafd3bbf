// The account's scheduled update task under a real systemd user manager. Each test
// runs a private manager: its own runtime folder, a mount namespace in which the
// system counts as booted with systemd, and a control group of its own. The update
// script writes and registers the units through the real systemctl. Where no such
// manager can run (no root, no writable control groups, no systemd), the tests skip.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/schedule_test_support.h"
#include "install/storage_test_support.h"
#include "install/update_script.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using testing::error_of;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kManager = "/usr/lib/systemd/systemd";
const fs::path kSystemctl = "/usr/bin/systemctl";
const fs::path kUnshare = "/usr/bin/unshare";

// Mounts a scratch /run/systemd holding system/ (what tells a manager that the system
// runs systemd), joins the test's control groups and becomes the user manager.
constexpr std::string_view kStartManager = R"sh(
set -e
mount -t tmpfs tmpfs /run/systemd 2> /dev/null || mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
for group in $KESTRUNE_TEST_CGROUPS; do
  echo $$ > "$group/cgroup.procs"
done
exec "$0" --user --log-target=console >> "$KESTRUNE_TEST_MANAGER_LOG" 2>&1
)sh";

class UserManagerTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    saved_runtime_ = old ? std::optional<std::string>(old) : std::nullopt;
    if (::geteuid() != 0) GTEST_SKIP() << "a private user manager needs root here";
    if (!fs::exists(kManager) || !fs::exists(kSystemctl) || !fs::exists(kUnshare)) {
      GTEST_SKIP() << "systemd or unshare is not installed";
    }
    if (std::system(("'" + kUnshare.string() + "' -m --propagation private true 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "no mount namespace can be made here";
    }
    make_groups();
    if (groups_.empty()) GTEST_SKIP() << "no writable control group hierarchy";
    tools_ = testing::ScheduleTools::make(root_, kSystemctl);
    runtime_ = root_ / "runtime";
    fs::create_directories(runtime_ / "systemd");
    ::chmod(runtime_.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }

  void TearDown() override {
    stop_manager();
    for (pid_t pid : children()) ::kill(pid, SIGKILL);
    for (pid_t pid : children()) kestrune::testing::wait_until_gone(pid);
    for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) remove_group(*it);
    if (saved_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("KESTRUNE_FAKE_SYSTEMCTL_DIR");
    StorageTest::TearDown();
  }

  // A control group per hierarchy that a manager can use: the named systemd one and
  // the unified one of a hybrid layout, or the unified root of a pure one.
  void make_groups() {
    const std::string name = "kestrune-test-" + std::to_string(::getpid()) + "-" + root_.filename().string();
    std::vector<fs::path> roots;
    if (fs::exists("/sys/fs/cgroup/cgroup.controllers")) {
      roots = {"/sys/fs/cgroup"};
    } else {
      roots = {"/sys/fs/cgroup/systemd", "/sys/fs/cgroup/unified"};
    }
    for (const fs::path& root : roots) {
      std::error_code error;
      if (!fs::create_directory(root / name, error) || error) {
        for (const fs::path& made : groups_) remove_group(made);
        groups_.clear();
        return;
      }
      groups_.push_back(root / name);
    }
  }

  // Removes a control group with the groups the manager made inside it.
  static void remove_group(const fs::path& group) {
    std::error_code error;
    std::vector<fs::path> folders;
    for (fs::recursive_directory_iterator it(group, error), end; !error && it != end; it.increment(error)) {
      if (it->is_directory(error)) folders.push_back(it->path());
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
    ::rmdir(group.c_str());
  }

  // Logs the account on: starts its user manager with the program's configuration
  // folder (where the units are) but none of its other folders.
  void start_manager() {
    std::string groups;
    for (const fs::path& group : groups_) groups += (groups.empty() ? "" : " ") + group.string();
    os::SpawnOptions options;
    options.program = kUnshare.string();
    options.args = {"-m", "--propagation", "private", "/bin/sh", "-c", std::string(kStartManager), kManager.string()};
    options.stdout_mode = os::Stdio::Null;
    options.unset_env = {"XDG_DATA_HOME"};
    options.set_env = {{"KESTRUNE_TEST_CGROUPS", groups}, {"KESTRUNE_TEST_MANAGER_LOG", (root_ / "manager.log").string()}};
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.error();
    manager_ = std::move(*child);
    const fs::path socket = runtime_ / "systemd/private";
    const pid_t pid = manager_->pid;
    ASSERT_TRUE(kestrune::testing::wait_for_file(socket, [&] { return fs::exists(socket) || !os::process_alive(pid); }) &&
                fs::exists(socket))
        << read(root_ / "manager.log");
  }

  // Logs the account off: the manager stops its units and ends.
  void stop_manager() {
    if (!manager_) return;
    ::kill(manager_->pid, SIGTERM);
    auto ended = os::wait_exit(*manager_);
    EXPECT_TRUE(ended && *ended == 0) << read(root_ / "manager.log");
    fs::remove(runtime_ / "systemd/private");
    manager_.reset();
  }

  // A worker copy that records how it was started and, as the real one does last,
  // starts a program in a session of its own and ends.
  fs::path worker(const fs::path& folder) {
    const fs::path path = folder / ("worker-" + std::string(40, 'a') + ".exe");
    write(path, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$*\" \"$(pwd)\" \"$XDG_DATA_HOME\" \"$XDG_CONFIG_HOME\" >> '" +
                    (root_ / "worker-runs").string() + "'\nsetsid sleep 100000 < /dev/null > /dev/null 2>&1 &\necho $! >> '" +
                    (root_ / "children").string() + "'\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  Status schedule(const fs::path& worker_path, const fs::path& directory) {
    const nlohmann::json input = {
        {"operation", "schedule"}, {"path", worker_path.string()}, {"directory", directory.string()}};
    return run_update_script(input, tools_.host());
  }

  std::string run_in(const fs::path& folder) const {
    return "--update-worker|" + folder.string() + "|" + data_home().string() + "|" + (root_ / "config").string();
  }

  std::vector<pid_t> children() const {
    std::vector<pid_t> pids;
    for (const std::string& line : kestrune::testing::read_lines(root_ / "children")) pids.push_back(std::stoi(line));
    return pids;
  }

  testing::ScheduleTools tools_;
  fs::path runtime_;
  std::vector<fs::path> groups_;
  std::optional<os::Child> manager_;
  std::optional<std::string> saved_runtime_;
};

TEST_F(UserManagerTest, WhatTheWorkerStartsOutlivesTheService) {
  start_manager();
  const fs::path folder = private_folder(root_ / "Grüße; #*  update folder");
  ASSERT_EQ(error_of(schedule(worker(folder), folder)), "(succeeded)");

  // The timer starts this service; --wait returns once the manager has finished it.
  const std::string start = "systemctl --user --wait start " + testing::ScheduleTools::task() + ".service";
  ASSERT_EQ(std::system(start.c_str()), 0) << read(root_ / "manager.log");
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "worker-runs"), std::vector<std::string>{run_in(folder)});
  const std::vector<pid_t> started = children();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(os::process_alive(started[0])) << "the program the worker started was stopped with the service";
}

TEST_F(UserManagerTest, TheWorkerRunsAtLogOnWithTheProgramsFolders) {
  start_manager();
  const fs::path update_dir = private_folder(data_home() / "Kestrune/data/desktop-update");
  ASSERT_EQ(error_of(schedule(worker(update_dir), update_dir)), "(succeeded)");
  stop_manager();

  start_manager();
  EXPECT_EQ(kestrune::testing::wait_for_lines(root_ / "worker-runs", 1), std::vector<std::string>{run_in(update_dir)})
      << read(root_ / "manager.log");
}

}  // namespace
}  // namespace kestrune::install
