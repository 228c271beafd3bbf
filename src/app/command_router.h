#pragma once

// The program's command router: the page's four commands.
//
// The shell checks the access rules first; the router then finds the command by its
// exact name and runs it, synchronously on the main thread (`fit_window`) or as a task
// on the command pool (the others). A command decodes its arguments (command_args.h),
// runs its body and answers the invocation's responder exactly once. Every body first
// refuses a calling window not labelled exactly `main` with "Unknown application
// window." (after decoding, so bad arguments are reported first).
//
// Adding or replacing a command (the tray's `menu_bar_settings` and `menu_bar_health`,
// the bridge's `sensor_request`): write a `Command` whose `run` decodes, checks the
// window with `refuse_unknown_window`, runs the body and answers; add it in
// `program_commands()` (command_router.cc). A later `add` of the same name replaces
// the earlier command.

#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace kestrune::app {

inline constexpr const char* kUnknownWindow = "Unknown application window.";

struct Command {
  std::string name;
  bool asynchronous = true;  // false: runs at once on the main thread
  std::function<void(shell::App& app, shell::Invocation& invocation)> run;
};

class CommandRouter {
 public:
  void add(Command command);
  // The shell's invoke handler: true when the name is a command (answered now or by
  // its task), false otherwise (the responder is untouched).
  bool handle(shell::App& app, shell::Invocation& invocation) const;
  std::vector<std::string> names() const;

 private:
  std::vector<Command> commands_;
};

// True (and the call answered with "Unknown application window.") when the calling
// window is not labelled exactly `main`.
bool refuse_unknown_window(shell::Invocation& invocation);

// The router with every command of the program.
CommandRouter program_commands();

// The shell invoke handler over a router.
shell::InvokeHandler invoke_handler(CommandRouter router);

}  // namespace kestrune::app
