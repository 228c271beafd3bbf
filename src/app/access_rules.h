#pragma once

// Which commands the page may invoke.
//
// One capability, `main`, grants the resolved command table below to the window
// labelled exactly `main`, for the app's own page only (remote origins get nothing).
// Every other name is refused before any of the program's code runs.

#include <array>
#include <span>
#include <string_view>

#include "common/result.h"

namespace kestrune::app {

struct Permission {
  std::string_view name;
  std::span<const std::string_view> allows;
};

struct CommandGrant {
  std::string_view command;
  std::string_view window;  // the window label pattern (matched exactly)
  bool local_only;          // only the app's own page
};

// The program's own permissions: allow-fit-window, allow-menu-bar, allow-sensor-request.
std::span<const Permission> program_permissions();

// The resolved command table, in its order (nine commands).
std::span<const CommandGrant> resolved_commands();

// Admits a call, or refuses it with "Command <name> not allowed by ACL".
Status check_command_access(std::string_view command, std::string_view window_label, bool own_origin);

}  // namespace kestrune::app
