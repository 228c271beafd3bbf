/*
 * Admits or refuses a page's call by looking its command name up in a fixed table. A call passes
 * only when the window label matches the entry exactly and, for a local-only entry, the call comes
 * from the app's own origin. Every one of the nine entries is for window main and is local-only.
 */
#include "app/access_rules.h"

#include <string>

namespace kestrune::app {

namespace {

constexpr std::string_view kFitWindow[] = {"fit_window"};
constexpr std::string_view kMenuBar[] = {"menu_bar_settings", "menu_bar_health"};
constexpr std::string_view kSensorRequest[] = {"sensor_request"};

constexpr Permission kPermissions[] = {
    {"allow-fit-window", kFitWindow},
    {"allow-menu-bar", kMenuBar},
    {"allow-sensor-request", kSensorRequest},
};

constexpr CommandGrant kCommands[] = {
    {"fit_window", "main", true},
    {"menu_bar_health", "main", true},
    {"menu_bar_settings", "main", true},
    {"plugin:notification|is_permission_granted", "main", true},
    {"plugin:notification|notify", "main", true},
    {"plugin:notification|register_listener", "main", true},
    {"plugin:notification|remove_listener", "main", true},
    {"plugin:notification|request_permission", "main", true},
    {"sensor_request", "main", true},
};

}  // namespace

std::span<const Permission> program_permissions() { return kPermissions; }

std::span<const CommandGrant> resolved_commands() { return kCommands; }

Status check_command_access(std::string_view command, std::string_view window_label, bool own_origin) {
  for (const auto& grant : kCommands) {
    if (grant.command != command) continue;
    // For example, fit_window from a remote page (own_origin false) meets a local-only entry and
    // is refused, even in window main.
    if ((own_origin || !grant.local_only) && window_label == grant.window) return {};
    // Only the first entry with this name is consulted.
    break;
  }
  return fail("Command " + std::string(command) + " not allowed by ACL");
}

}  // namespace kestrune::app
