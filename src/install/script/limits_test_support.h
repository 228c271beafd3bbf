#pragma once

// Runs a program of a test under one resource limit, the way a limited account or
// service manager would start it. The process limit binds no root process, so limited
// runs go as a test account of their own: a user ID that no other process on the
// machine has (one per test process), so that the processes it counts are the run's
// own. Included by tests only.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace kestrune::install::testing {

namespace fs = std::filesystem;

// A limit as `prlimit` takes it: "nproc" (processes of the account), "nofile"
// (descriptors), "as" (address space, bytes).
struct Limit {
  const char* resource;
  long value;
};

inline std::string describe(const Limit& limit) { return std::string(limit.resource) + "=" + std::to_string(limit.value); }

// The test account: free on this machine while this test process lives.
inline uid_t limited_account() { return 200000 + static_cast<uid_t>(::getpid()); }

// Makes `path` and everything below it the test account's.
inline void give_to_limited_account(const fs::path& path) {
  const std::string account = std::to_string(limited_account());
  ASSERT_EQ(std::system(("chown -hR " + account + ":" + account + " '" + path.string() + "'").c_str()), 0);
}

// Whether a process of the test account is still counted: one that has ended counts
// against the account's process limit until its parent takes its end, and the ended
// children of a killed run go to the system's first process, which takes them in its
// own time (a second or more here).
inline bool limited_account_has_processes() {
  const std::string wanted = std::to_string(limited_account());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Uid:", 0) != 0) continue;
      const auto first = line.find_first_not_of(" \t", 4);
      const auto end = line.find_first_of(" \t", first);
      if (first != std::string::npos && line.substr(first, end - first) == wanted) return true;
      break;
    }
  }
  return false;
}

// The shell command line that runs `command` (already quoted) as the test account under
// `limit`. Each run starts once no process of an earlier run is counted any more (60 s
// at the most), so that the limit counts this run's own processes only.
inline std::string limited_command(const Limit& limit, const std::string& command) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (limited_account_has_processes() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string account = std::to_string(limited_account());
  return "setpriv --reuid=" + account + " --regid=" + account + " --clear-groups -- prlimit --" + limit.resource +
         "=" + std::to_string(limit.value) + " -- " + command;
}

// Whether limited runs can be made here: the test account needs root to switch to.
inline bool limited_runs_possible() { return ::geteuid() == 0; }

// How a program ended: its exit code, or 128 and the signal that ended it.
inline int ended_with(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace kestrune::install::testing
