#pragma once

// The process's role, decided from its first command-line argument, and the update
// steps of the start-up, in the form this build needs: the context carries no updater
// settings, so signed updates are disabled, no update service is ever installed and
// no folder migration can be pending.
//
//   --update-build-info       prints the build information (sorted, compact) + "\n"; 0
//   --update-worker           1: there is no installed update service to work for
//   --resume-migration        0: nothing is pending
//   --remove-update-service   removes the account's update service (0, or 1 on failure)
//   --finish-update / --background-update   windowless launch; exits 0 once Ready
//
// The update installation replaces these bodies as it lands.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "install/launch_mode.h"
#include "shell/app.h"

namespace kestrune::app {

using LaunchMode = install::LaunchMode;

struct ProcessModeOutcome {
  bool exit_requested = false;
  std::uint32_t exit_code = 0;
};

// `args` holds the arguments after the program path. The launch mode and the signed-
// update gate are the update installation's (install/launch_mode.h).
ProcessModeOutcome run_process_mode(const std::vector<std::string>& args);

// The plugin "kestrune-update-window": with signed updates disabled its set-up does
// nothing and succeeds.
shell::Plugin update_window_plugin(bool signed_updates);

// With signed updates disabled: ends a windowless launch with code 0, does nothing in
// a normal one.
void start_background_updater(shell::App& app, LaunchMode mode, bool signed_updates);

}  // namespace kestrune::app
