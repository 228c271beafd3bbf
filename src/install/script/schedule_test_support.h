#pragma once

// A tools root whose `systemctl` is the recording fake, and the account's user unit
// folder inside a test's own folder. Included by tests only.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "install/script/tools_test_support.h"
#include "install/script/update_script.h"

namespace kestrune::install::testing {

namespace fs = std::filesystem;

inline const fs::path kFakeSystemctl = fs::path(KESTRUNE_FAKES_DIR) / "fake-systemctl";

struct ScheduleTools {
  fs::path root;        // the tools root
  fs::path state;       // the fake's record and state
  fs::path unit_folder;

  // Links every program of /usr/bin into `folder`/usr/bin but systemctl, which is
  // the fake unless another is named; sets XDG_CONFIG_HOME and the fake's folder in
  // the environment.
  static ScheduleTools make(const fs::path& folder, const fs::path& systemctl = kFakeSystemctl) {
    ScheduleTools tools{folder / "tools", folder / "systemctl", folder / "config/systemd/user"};
    fs::create_directories(tools.state);
    link_system_tools(tools.root, {"systemctl"});
    fs::create_symlink(systemctl, tools.root / "usr/bin/systemctl");
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("KESTRUNE_FAKE_SYSTEMCTL_DIR", tools.state.c_str(), 1);
    return tools;
  }

  UpdateScriptHost host() const { return UpdateScriptHost{.tools_root = root}; }

  // The fake's calls, each as its arguments joined by blanks.
  std::vector<std::string> calls() const {
    std::vector<std::string> calls;
    for (const std::string& line : kestrune::testing::read_lines(state / "calls.jsonl")) {
      const nlohmann::json record = nlohmann::json::parse(line);
      std::string call;
      for (const auto& word : record["argv"]) call += (call.empty() ? "" : " ") + word.get<std::string>();
      calls.push_back(call);
    }
    return calls;
  }

  static std::string task() { return "kestrune-update-S-1-22-1-" + std::to_string(::getuid()); }
  fs::path service() const { return unit_folder / (task() + ".service"); }
  fs::path timer() const { return unit_folder / (task() + ".timer"); }
};

}  // namespace kestrune::install::testing
