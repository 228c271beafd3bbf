#pragma once

// Two small decisions the update flows consult: how this process was launched, and
// whether this build may update itself at all.

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::install {

enum class LaunchMode {
  Normal,            // the windowed console
  BackgroundUpdate,  // --background-update: one unattended update pass
  FinishUpdate,      // --finish-update: finish an installed update
};

// The launch mode named by the first argument after the program path, compared
// whole and case-sensitively.
LaunchMode launch_mode_of(std::span<const std::string> arguments_after_program);

// The launch mode of this process, read from its arguments on every call.
LaunchMode launch_mode();

// True exactly when the plugin settings' entry `updater` holds a `pubkey` string
// whose standard Base64 decoding, trimmed of white space, equals the updater's
// built-in key (`update::kBuiltInKeyText`, or the key a test build names; decoded),
// also trimmed. Every other setting, including no settings at all, gives false.
bool signed_updates_enabled(const nlohmann::json& plugin_settings);

}  // namespace kestrune::install
