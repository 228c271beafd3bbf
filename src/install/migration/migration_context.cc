/*
 * Builds the folder migration's context from the updater's release endpoint and update tools root.
 * It also copies the key, release base, host and installer wait into the `InstallerRun` that
 * starts an installer.
 */
#include "install/migration/migration_context.h"

#include <signal.h>

#include <cstdlib>
#include <string>

#include "update/update_app.h"

namespace kestrune::install {

InstallerRun MigrationContext::installer_run() const {
  InstallerRun run;
  run.key_text = key_text;
  run.release_base = release_base;
  run.host = host;
  run.wait = installer_wait;
  return run;
}

MigrationContext default_migration_context() {
  const update::ReleaseEndpoint endpoint = update::release_endpoint();
  MigrationContext context;
  context.key_text = endpoint.key_text;
  context.release_base = endpoint.release_base;
  context.host.tools_root = update::update_tools_root();
#ifdef KESTRUNE_TEST_BUILD
  // In a test build, a non-empty value is read with atoi. The step hook then raises SIGKILL when
  // the finished step's number equals it, so a value of 3 kills the worker right after step 3.
  if (const char* stop = std::getenv("KESTRUNE_TEST_MIGRATION_STOP_AFTER"); stop != nullptr && *stop != '\0') {
    const int last = std::atoi(stop);
    context.after_step = [last](int step) {
      if (step == last) ::raise(SIGKILL);
    };
  }
#endif
  return context;
}

}  // namespace kestrune::install
