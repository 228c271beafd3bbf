#pragma once

// A test program started again as a taker of a run mark: with KESTRUNE_TEST_TAKE_RUN_MARK
// set, it takes the mark at that path before its tests start, lets it go and ends (exit
// code 0 when it took it, 3 when not), so that a test can run a real taker under a
// preloaded library (tests/fakes/lock-shims) and see what it leaves. Included by tests
// only.

#include <cstdlib>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/run_mark.h"

namespace kestrune::testing {

inline bool take_run_mark_when_asked() {
  const char* mark = std::getenv("KESTRUNE_TEST_TAKE_RUN_MARK");
  if (mark == nullptr) return false;
  auto taken = os::take_run_mark(mark);
  std::_Exit(taken ? 0 : 3);
}
inline const bool kRunMarkTaker = take_run_mark_when_asked();

// Starts this test program again as a taker of `mark`, with `env` added (a preloaded
// library, its settings).
inline std::expected<os::Child, std::string> start_run_mark_taker(
    const std::string& mark, std::vector<std::pair<std::string, std::string>> env) {
  os::SpawnOptions options;
  options.program = "/proc/self/exe";
  options.set_env = std::move(env);
  options.set_env.emplace_back("KESTRUNE_TEST_TAKE_RUN_MARK", mark);
  options.stdout_mode = os::Stdio::Null;
  return os::spawn(options);
}

}  // namespace kestrune::testing
