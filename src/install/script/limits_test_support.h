#pragma once

// Runs a program of a test under one resource limit, the way a limited account or
// service manager would start it. The process limit binds no root process, so limited
// runs go as a test account of their own: a user ID that no other process on the
// machine has (one per test process), so that the processes it counts are the run's
// own. Included by tests only.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

// The shell command line that runs `command` (already quoted) as the test account under
// `limit`.
inline std::string limited_command(const Limit& limit, const std::string& command) {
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
