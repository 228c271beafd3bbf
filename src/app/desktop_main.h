#pragma once

// The whole life of the kestrune-desktop process, in this order:
//   1. process modes (may end the process: 0 or 1);
//   2. the launch mode (first argument only);
//   3. the application context, built on a thread with an 8 MiB stack (failure: 101);
//   4. the copy of the `main` window entry; 5. a launch mode empties the window list;
//   6. registration, in order: the notification plugin; the managed state (sensor
//      request gate, then the bridge's and the updater's state objects); the command
//      router; the window-event handler; in a normal launch the single-instance plugin
//      and the update-window plugin; the set-up step;
//   7. the build ("Cannot start Kestrune", 101; a second launch ends here with 0);
//   8. the event loop, whose exit code ends the process.
//
// Parts that plug in later: the notification plugin and the tray set-up (the tray),
// the bridge's state objects and its exit step (stopping the usage helper), the
// updater's state and background task. Each has its marked place in desktop_main.cc.

#include <string>
#include <vector>

#include "app/context.h"
#include "app/start_modes.h"
#include "shell/app.h"

namespace kestrune::app {

// Returns the process's exit code; the caller ends the process with it.
int desktop_main(int argc, char** argv);

// Builds the context on a thread with an 8 MiB stack and waits for it.
Result<Context> context_on_large_stack();

// The set-up step, run once on Ready.
Status setup_app(shell::App& app, const std::optional<shell::WindowConfig>& main_entry, LaunchMode mode,
                 bool signed_updates);

// A second launch: show the main window; the outcome is ignored.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string working_dir);

void on_run_event(shell::App& app, shell::RunEvent event);

}  // namespace kestrune::app
