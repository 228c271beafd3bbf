/*
 * Keeps commands in insertion order and dispatches an invocation by exact name. A synchronous
 * command runs inline on the calling thread; an asynchronous one is copied into a task spawned on
 * the app, taking the invocation with it. The handler built by invoke_handler shares one immutable
 * router across all its copies.
 */
#include "app/command_router.h"

#include <memory>

#include "app/main_window.h"
#include "app/sensor_request_command.h"
#include "app/tray.h"

namespace kestrune::app {

void CommandRouter::add(Command command) {
  // A linear scan; a replaced command keeps the position of the one it replaces.
  for (auto& existing : commands_) {
    if (existing.name == command.name) {
      existing = std::move(command);
      return;
    }
  }
  commands_.push_back(std::move(command));
}

bool CommandRouter::handle(shell::App& app, shell::Invocation& invocation) const {
  for (const auto& command : commands_) {
    if (command.name != invocation.command) continue;
    if (!command.asynchronous) {
      command.run(app, invocation);
      return true;
    }
    // The invocation is moved into the task, so after a true return the caller's invocation is
    // moved-from; run is copied, so the task does not depend on the router staying alive.
    app.spawn([app, run = command.run, call = std::move(invocation)]() mutable { run(app, call); });
    return true;
  }
  // No command matched: the responder is left unanswered so the shell can deal with the call.
  return false;
}

std::vector<std::string> CommandRouter::names() const {
  std::vector<std::string> out;
  for (const auto& command : commands_) out.push_back(command.name);
  return out;
}

bool refuse_unknown_window(shell::Invocation& invocation) {
  // Exact, case-sensitive comparison: a window labelled "Main" is refused.
  if (invocation.window.label == "main") return false;
  invocation.responder.reject(kUnknownWindow);
  return true;
}

CommandRouter program_commands() {
  CommandRouter router;
  router.add(fit_window_command());
  router.add(menu_bar_health_command());
  router.add(menu_bar_settings_command());
  router.add(sensor_request_command());
  return router;
}

shell::InvokeHandler invoke_handler(CommandRouter router) {
  // A const shared router lets every copy of the returned handler use the same commands without
  // copying them.
  auto shared = std::make_shared<const CommandRouter>(std::move(router));
  return [shared](shell::App& app, shell::Invocation& invocation) { return shared->handle(app, invocation); };
}

}  // namespace kestrune::app
