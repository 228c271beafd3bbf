#pragma once

// The compiled-in application context: every value is a constant of the program.
// Built once at start-up (on the context thread) and read-only afterwards.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/asset_store.h"
#include "app/embedded_assets.h"
#include "shell/app.h"

namespace kestrune::app {

inline constexpr const char* kProductName = "Kestrune";
inline constexpr const char* kIdentifier = "com.marrowgate.kestrune.sensor";
inline constexpr const char* kMainWindowLabel = "main";

// The page's content security policy (186 characters).
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; base-uri 'self'";

struct PackageInfo {
  std::string name;
  std::string version;
  std::string maker;
  std::string description;
  std::string package_name;
};

struct Context {
  std::string product_name;
  std::string version;  // the build's version ("2026.11.12+6ec31af" by default)
  std::string identifier;
  std::vector<shell::WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> capabilities;  // enabled capability identifiers
  nlohmann::json plugin_settings;         // plugin name → settings; no updater entry in the product
  PackageInfo package;
  AssetStore assets;
};

// The context of this program, over the given asset table.
Context generate_context(const EmbeddedAssetTable& assets);

// The window entry `main` of the context.
shell::WindowConfig main_window_entry();

// What the shell needs of the context: windows, asset serving, access rules.
shell::ShellConfig shell_config(const Context& context);

}  // namespace kestrune::app
