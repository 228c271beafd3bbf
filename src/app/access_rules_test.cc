/*
 * Checks the command table through check_command_access. Every listed command must be admitted
 * from window main on the own origin, near misses must be refused with the exact error text, and
 * each program command must be covered by a permission.
 */
#include "app/access_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::app {
namespace {

TEST(AccessRules, AdmitTheNineCommandsForMainOnOurOriginOnly) {
  struct Case {
    std::string_view command;
    std::string_view label;
    bool own_origin;
    bool admitted;
  };
  // Matching is exact: a different letter case in the label or the command, a remote origin, a
  // command not in the table and the empty name are all refused.
  const Case cases[] = {
      {"fit_window", "main", true, true},
      {"menu_bar_health", "main", true, true},
      {"menu_bar_settings", "main", true, true},
      {"sensor_request", "main", true, true},
      {"plugin:notification|is_permission_granted", "main", true, true},
      {"plugin:notification|notify", "main", true, true},
      {"plugin:notification|register_listener", "main", true, true},
      {"plugin:notification|remove_listener", "main", true, true},
      {"plugin:notification|request_permission", "main", true, true},
      // Another window, a remote page, another letter case, the shell's own modules.
      {"sensor_request", "other", true, false},
      {"sensor_request", "Main", true, false},
      {"fit_window", "main", false, false},
      {"Fit_window", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:event|listen", "main", true, false},
      {"plugin:updater|check", "main", true, false},
      {"plugin:notification|get_active", "main", true, false},
      {"", "main", true, false},
  };
  for (const auto& c : cases) {
    auto result = check_command_access(c.command, c.label, c.own_origin);
    EXPECT_EQ(result.has_value(), c.admitted) << c.command << " from " << c.label;
    // The error text is checked only for refused cases, and it names the command as it was passed.
    if (!c.admitted && !result) {
      EXPECT_EQ(result.error(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
  EXPECT_EQ(resolved_commands().size(), 9u);
}

TEST(AccessRules, EveryProgramCommandHasAPermission) {
  for (std::string_view command : {"fit_window", "menu_bar_settings", "menu_bar_health", "sensor_request"}) {
    bool found = false;
    // A command counts as covered when any permission's allow list holds it, whichever permission
    // that is.
    for (const auto& permission : program_permissions())
      for (auto allowed : permission.allows) found = found || allowed == command;
    EXPECT_TRUE(found) << command;
  }
}

}  // namespace
}  // namespace kestrune::app
