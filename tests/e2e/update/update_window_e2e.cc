// The automatic update from an open window: the windowed program v1 stages v2 in its
// first background pass and ends, its update worker installs v2, the finishing
// instance closes the update and reopens the window, now v2. Runs under an X server
// of its own (xvfb-run).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "update_flow_fixture.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::UpdateFlow;
namespace fs = std::filesystem;

class UpdateWindow : public UpdateFlow {
 protected:
  void SetUp() override {
    UpdateFlow::SetUp();
    // An X server that outlives every program of the run: the reopened window needs it.
    const fs::path seen = root_ / "display";
    os::SpawnOptions options;
    options.program = "/usr/bin/xvfb-run";
    options.args = {"-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", "/bin/sh", "-c",
                    "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 3600",
                    seen.string()};
    options.stdout_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    ASSERT_TRUE(child);
    x_ = std::move(*child);
    kestrune::testing::wait_for_file(seen, [&] { return fs::exists(seen); }, 120s);
    const auto lines = kestrune::testing::read_lines(seen);
    ASSERT_EQ(lines.size(), 2u) << "xvfb-run did not start";
    ::setenv("DISPLAY", lines[0].c_str(), 1);
    ::setenv("XAUTHORITY", lines[1].c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("KESTRUNE_TEST_UPDATE_PASS_MS", "600000", 1);
  }
  void TearDown() override {
    UpdateFlow::TearDown();
    os::kill_tree(x_);
    (void)os::wait_exit(x_);
  }

  // Windowed processes of the installed program (started without arguments). A child
  // that one of them has forked shows the same program and arguments until its exec (the
  // sensor, the web view's processes): it is no window of its own.
  std::vector<pid_t> windows() {
    std::vector<pid_t> found;
    const auto processes = installed_processes();
    const auto installed = [&](pid_t pid) {
      return std::any_of(processes.begin(), processes.end(), [&](const auto& p) { return p.first == pid; });
    };
    for (const auto& [pid, args] : processes) {
      if (args.size() == 1 && !installed(parent_of(pid))) found.push_back(pid);
    }
    return found;
  }

  // The parent of a process, read after the last ')' of its stat line; 0 once it is gone.
  static pid_t parent_of(pid_t pid) {
    const std::string stat = kestrune::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
  }

  // One line for a saved state: its name and what changed in it.
  static std::string summary(const std::string& text) {
    const auto s = nlohmann::json::parse(text);
    std::string line = s["state"].get<std::string>() + " latest=" + s["latest"].get<std::string>();
    if (!s["downloaded_bytes"].is_null()) line += " bytes=" + s["downloaded_bytes"].dump() + "/" + s["total_bytes"].dump();
    if (!s["error"].is_null()) line += " error=" + s["error"].dump();
    if (s["pending"].is_null()) return line + " pending=none";
    const auto& p = s["pending"];
    return line + " pending=" + p["release"]["version"].get<std::string>() + " install_started=" +
           p["install_started"].dump() + " reopen_window=" + p["reopen_window"].dump();
  }

  os::Child x_;
};

TEST_F(UpdateWindow, TheOpenWindowIsUpdatedAndReopened) {
  install_v1();
  publish_v2("success");
  os::SpawnOptions options;
  options.program = (app_ / kAppFileName).string();
  options.stdout_mode = os::Stdio::Null;
  auto v1 = os::spawn(options);
  ASSERT_TRUE(v1);

  // Every saved state, one line each, until the update is closed.
  // Woken by each replacement of the file; looked at again at least every 100 ms for
  // the reopened window, which shows in no file.
  const fs::path state_file = update_dir_ / kUpdateStateFile;
  std::vector<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + 400s;
  for (std::string text = kestrune::testing::read_file(state_file);;) {
    if (!text.empty() && (seen.empty() || seen.back() != text)) seen.push_back(text);
    const auto state = nlohmann::json::parse(text, nullptr, false);
    const bool closed = state.is_object() && state.value("state", "") == "idle" &&
                        state.value("pending", nlohmann::json()).is_null() &&
                        !state.value("latest", "").empty();
    if ((closed && !windows().empty()) || std::chrono::steady_clock::now() > deadline) break;
    std::string next = text;
    kestrune::testing::wait_for_file(
        state_file, [&] { return (next = kestrune::testing::read_file(state_file)) != text; }, 100ms);
    text = next;
  }
  for (const std::string& line : seen) std::cout << "state: " << summary(line) << "\n";

  auto v1_code = os::wait_exit(*v1);
  ASSERT_TRUE(v1_code);
  EXPECT_EQ(*v1_code, 0u) << "the window ends for the worker";
  const update::State state = load_update_state(update_dir_).value();
  EXPECT_EQ(state.state, "idle");
  EXPECT_EQ(state.latest, next_build_["version"]);
  EXPECT_FALSE(state.pending);
  EXPECT_TRUE(update::json_equal(build_info_of(app_ / kAppFileName), next_build_));
  EXPECT_EQ(installer_pids().size(), 1u);
  EXPECT_EQ(windows().size(), 1u) << "v2 reopened its window";
  std::vector<std::string> names;
  for (const std::string& line : seen) names.push_back(nlohmann::json::parse(line)["state"]);
  std::vector<std::string> key;
  for (const char* name : {"installing", "restarting", "idle"}) {
    if (std::find(names.begin(), names.end(), name) != names.end()) key.push_back(name);
  }
  EXPECT_EQ(key, (std::vector<std::string>{"installing", "restarting", "idle"}));
}

}  // namespace
}  // namespace kestrune::install
