#include "install/folder_migration.h"

namespace kestrune::install {

// Until the migration steps are built, no migration is ever pending and none can start.

Result<bool> folder_migration_pending() { return false; }

Result<bool> resume_folder_migration(bool) { return false; }

Status run_folder_migration() { return fail("Automatic folder migration is not available in this build."); }

Status start_folder_migration(const std::filesystem::path&, const std::filesystem::path&,
                              const std::filesystem::path&) {
  return fail("Automatic folder migration is not available in this build.");
}

}  // namespace kestrune::install
