#pragma once

// What the folder migration needs of the program around it: the update script's host,
// the updater's release key, and the waits. The entry points use
// `default_migration_context`; tests wire their own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "install/service/installer_run.h"
#include "install/script/update_script.h"

namespace kestrune::install {

struct MigrationContext {
  UpdateScriptHost host;
  std::string key_text;      // base64 of the updater's minisign public key text
  std::string release_base;  // where the signed releases were published
  InstallerWait installer_wait;
  // The waits on the migration folder's and the older update folder's locks.
  std::chrono::nanoseconds lock_wait = std::chrono::seconds(30);
  // The running program; the operating system's answer when not set.
  std::optional<std::filesystem::path> running_program;
  // Called by the migration worker after each of its numbered steps.
  std::function<void(int step)> after_step;

  InstallerRun installer_run() const;
};

// The updater's key, release base and tools root. A test build also reads
// KESTRUNE_TEST_MIGRATION_STOP_AFTER: the worker kills itself after that step.
MigrationContext default_migration_context();

}  // namespace kestrune::install
