/*
 * Dispatches the program's command-line modes: print the version line or the build information,
 * write a receipt for --report, or run the hook for --kestrune-hook. A hook run prepares its
 * inputs from the hex argument. It takes managed mode when KESTRUNE_MANAGED_BRIDGE is set and
 * non-empty, and direct mode otherwise. It then reads the clock once to judge the status against
 * the deadline, writes the answer through a callback and leaves a receipt with that status.
 * Failures and exceptions are swallowed, and hook_main returns 0 on every path.
 */
#include "hook/hook_main.h"

#include "common/build_info.h"
#include "hook/answer.h"
#include "hook/descriptor.h"
#include "hook/direct.h"
#include "hook/managed.h"
#include "hook/platform.h"
#include "hook/receipt.h"

namespace kestrune::hook {
namespace {

Result<std::string> run_hook(const RunInputs& run) {
  auto bridge = platform::env("KESTRUNE_MANAGED_BRIDGE");
  if (bridge && !bridge->empty()) return run_managed(run);
  return run_direct(run);
}

void hook_run(const std::string& hex_path) {
  auto run = prepare_run(hex_path);
  if (!run) return;
  Result<std::string> outcome = fail("hook run failed");
  try {
    outcome = run_hook(*run);
  } catch (...) {
    outcome = fail("internal failure");
  }
  auto now = platform::now_nanos();
  if (!now) return;
  // The deadline was tested once, just above: the answer's write has no limit of its own.
  int status = run_status(outcome, *now, run->deadline, [&](const std::string& answer) {
    return platform::write_standard_output(answer).has_value();
  });
  leave_receipt(*run, status);
}

}  // namespace

std::string version_line(std::string_view build_info) {
  auto info = read_json(build_info);
  if (!info || !info->is_object()) return {};
  auto version = info->find("version");
  if (version == info->end() || !version->is_string()) return {};
  return "kestrune " + version->get<std::string>() + "\n";
}

int hook_main(const std::vector<std::string>& args) {
  try {
    if (args.size() < 2) return 0;  // invalid invocation
    const std::string& mode = args[1];
    if (mode == "version") {
      (void)platform::write_standard_output(version_line(build_info_text()));
    } else if (mode == "build-info") {
      (void)platform::write_standard_output(std::string(build_info_text()) + "\n");
    } else if (args.size() == 3 && mode == "--report") {
      (void)write_receipt(args[2]);
    } else if (args.size() == 3 && mode == "--kestrune-hook") {
      hook_run(args[2]);
    }
    // Anything else is an invalid invocation: nothing to do.
  } catch (...) {
  }
  return 0;
}

}  // namespace kestrune::hook
