#pragma once

// The process's role, decided from its first command-line argument, and the update
// steps of the start-up:
//
//   --update-build-info       prints the build information (sorted, compact) + "\n"; 0
//   --update-worker           the update worker (or the folder migration's worker); 0 or 1
//   --resume-migration        resumes a pending folder migration; 0 or 1
//   --remove-update-service   removes the account's update service; 0 or 1
//   --finish-update / --background-update   windowless launch: one update pass, then 0
//
// Without a process mode a pending folder migration is resumed first. With signed
// updates enabled the windowed program holds `window.lock` for its whole life and runs
// the background updater after the tray set-up.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "install/flow/background_updater.h"
#include "install/flow/launch_mode.h"
#include "install/storage/locks.h"
#include "shell/app.h"

namespace kestrune::app {

using LaunchMode = install::LaunchMode;

struct ProcessModeOutcome {
  bool exit_requested = false;
  std::uint32_t exit_code = 0;
};

// `args` holds the arguments after the program path. The launch mode and the signed-
// update gate are the update installation's (install/flow/launch_mode.h).
ProcessModeOutcome run_process_mode(const std::vector<std::string>& args);

// The plugin "kestrune-update-window" with its set-up `claim_update_window`.
shell::Plugin update_window_plugin(bool signed_updates);

// The open `window.lock`, kept as managed state until the process ends.
struct UpdateWindowLock {
  install::LockFile lock;
};

// With signed updates enabled: takes `window.lock` and keeps it as managed state; ends
// the process with 0 (SetupExit) while an update installation runs.
shell::SetupOutcome claim_update_window(shell::App& app, bool signed_updates);

// With signed updates disabled: ends a windowless launch with code 0, does nothing in
// a normal one. Otherwise starts the background updater (`spawn_background_updater`).
void start_background_updater(shell::App& app, LaunchMode mode, bool signed_updates);

// Runs the background updater task for `host` on the blocking pool: it waits for its
// locks (up to 180 s each), sleeps between passes and runs the update's file work and
// children, none of which may hold a command thread.
void spawn_background_updater(const shell::App& app, install::UpdaterHost host, LaunchMode mode);

// The updater's view of the running program.
install::UpdaterHost program_updater(shell::App app);

}  // namespace kestrune::app
