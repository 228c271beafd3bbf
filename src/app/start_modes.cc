#include "app/start_modes.h"

#include <cstdio>

#include "common/build_info_json.h"
#include "install/update_service.h"

namespace kestrune::app {

ProcessModeOutcome run_process_mode(const std::vector<std::string>& args) {
  const std::string first = args.empty() ? std::string() : args.front();
  if (first == "--update-build-info") {
    const std::string line = build_info_json().dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return {true, 0};
  }
  if (first == "--update-worker") return {true, 1};
  if (first == "--resume-migration") return {true, 0};
  if (first == "--remove-update-service") return {true, install::remove_update_service(args) ? 0u : 1u};
  return {false, 0};
}

shell::Plugin update_window_plugin(bool signed_updates) {
  shell::Plugin plugin;
  plugin.name = "kestrune-update-window";
  plugin.setup = [signed_updates](shell::App&) -> shell::SetupOutcome {
    if (!signed_updates) return shell::SetupOk{};
    return shell::SetupFail{"Signed updates are not supported in this build."};
  };
  return plugin;
}

void start_background_updater(shell::App& app, LaunchMode mode, bool signed_updates) {
  if (signed_updates) return;
  if (mode != LaunchMode::Normal) app.request_exit(0);
}

}  // namespace kestrune::app
