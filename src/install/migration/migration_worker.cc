/*
 * Runs the folder migration as one transaction guarded by the migration folder's updater lock.
 * run_migration_worker makes the folder, takes the lock and returns at once when the complete mark
 * exists. Otherwise it loads the saved state and hands it to carry_out, and any failure is
 * recorded in that state. carry_out verifies the stored release, schedules the migration task,
 * checks the retained programs, takes the older folder's locks, removes the older program,
 * installs the new one, runs the data move and activates the new update folder. The
 * install_started flag and the old-app-removed mark let a repeated run skip work already done.
 */
#include "install/migration/migration_worker.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "install/service/installer_run.h"
#include "install/storage/locks.h"
#include "install/migration/migration_records.h"
#include "install/migration/previous_program_removal.h"
#include "install/migration/sensor_layout.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/files/updater_files.h"
#include "os/files.h"
#include "update/release.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

// The older installation's three locks, held from the take-over until the new
// program is in place.
struct OlderLocks {
  // These three live until older.reset() further down, which comes after the removed mark has been
  // written into the older update folder.
  LockFile updater;
  LockFile window;
  LockFile operation;
};

// The release's program in P: installed by the retained installer unless it is there
// already. Gives the installed program's build information.
Result<nlohmann::json> install_migrated_app(const fs::path& m, const MigrationLayout& layout,
                                            const update::Pending& working, const MigrationContext& context) {
  // A first check lets a resumed run skip the installer when this release's program is already in
  // place; only when it is not is the app folder made and the signed installer run.
  auto runtime = check_installed_runtime(layout.program, working, context.host);
  if (!runtime) return std::unexpected(runtime.error());
  if (!runtime->installed) {
    if (auto made = run_update_operation("directory", layout.app_folder, context.host); !made) {
      return std::unexpected(made.error());
    }
    if (auto ran = run_signed_installer(m, layout.program, working, context.installer_run()); !ran) {
      return std::unexpected(ran.error());
    }
    // Checked again after the installer: an installer that ended without leaving this release's
    // program yields the mismatch error rather than a build.
    runtime = check_installed_runtime(layout.program, working, context.host);
    if (!runtime) return std::unexpected(runtime.error());
    if (!runtime->installed) return fail(std::string(kMigratedMismatchText));
  }
  return runtime->build;
}

Status carry_out(update::State& state, const MigrationLayout& opened, const MigrationContext& context,
                 const std::function<void(int)>& done) {
  const fs::path& m = opened.migration;
  // Without a pending transaction in the loaded state there is nothing to resume.
  if (!state.pending) return fail(std::string(kMissingTransactionText));
  update::Pending& pending = *state.pending;
  done(5);
  // The stored release is verified again with the context's key and base, and a release of any
  // layout other than kCurrentLayout is refused.
  auto release = update::verify_stored_release(pending.release, context.key_text, context.release_base);
  if (!release) return std::unexpected(release.error());
  if (release->layout != kCurrentLayout) return fail(std::string(kNotAuthorizedText));
  done(6);
  // The layout is located afresh here; of the `opened` layout passed in, only the migration path m
  // is used.
  auto located = migration_layout();
  if (!located) return std::unexpected(located.error());
  const MigrationLayout& layout = *located;
  done(7);
  auto source = read_migration_source();
  if (!source) return std::unexpected(source.error());
  auto worker = locate_migration_worker(m, context.host);
  if (!worker) return std::unexpected(worker.error());
  done(8);
  // The migration task is scheduled from the older update folder while it still exists, otherwise
  // from the new one.
  const bool older_updates = os::item_exists(layout.old_updates);
  if (auto scheduled = schedule_folder_migration_task(m, worker->path, older_updates ? layout.old_updates : layout.new_updates,
                                                      context.host);
      !scheduled) {
    return scheduled;
  }
  done(9);
  // Both retained programs are inspected before any lock of the older installation is taken, and
  // either inspection failing stops the run with its status.
  if (auto busy = inspect_retained_installer(m / kMigrationInstallerFile); !busy) return busy;
  if (auto busy = inspect_retained_installer(m / kPreviousUninstallerFile); !busy) return busy;
  done(10);

  // Taking over the older installation.
  std::optional<OlderLocks> older;
  // When the older update folder exists, its identity is checked, its updater and window locks are
  // waited for up to context.lock_wait, and its operation lock file is opened. Any failure returns
  // while the locks already taken are still local.
  if (older_updates) {
    const fs::path& o = layout.old_updates;
    if (auto identity = run_update_operation("identity", o, context.host); !identity) return identity;
    auto updater = lock_with_deadline(o, kUpdaterLock, context.lock_wait);
    if (!updater) return std::unexpected(updater.error());
    auto window = lock_with_deadline(o, kWindowLock, context.lock_wait);
    if (!window) return std::unexpected(window.error());
    auto operation = open_lock_file(o, kOperationLock);
    if (!operation) return std::unexpected(operation.error());
    older = OlderLocks{std::move(*updater), std::move(*window), std::move(*operation)};
  }
  done(11);
  // Until install_started is set, the source program's build must still equal pending.previous.
  // Once it is set, by this run or an earlier one, the check is skipped, because the removal below
  // may already have taken the source away.
  if (!pending.install_started) {
    auto build = read_installed_build_info(*source, context.host);
    if (!build) return std::unexpected(build.error());
    if (!update::json_equal(*build, pending.previous)) return fail(std::string(kSourceChangedText));
  }
  done(12);
  // The flag is saved with the "installing" state in m before anything is removed, so a resumed
  // run sees it.
  pending.install_started = true;
  if (auto saved = set_update_state(state, m, "installing"); !saved) return saved;
  done(13);

  // Replacing the program.
  update::Pending working = pending;
  // The installer works from a copy of pending that carries the freshly verified release, leaving
  // pending's own release as stored.
  working.release = *release;
  // Removal is skipped when the source already is the target program path, or when the
  // old-app-removed mark shows that an earlier run finished it.
  if (!same_path(*source, layout.program) && !os::item_exists(m / kOldAppRemovedFile)) {
    if (auto removed = remove_previous_app(m, *source, pending, context.host, context.installer_wait); !removed) {
      // Once the older program has gone and its uninstaller has ended, what failed after
      // it (its metadata kept, its folder proven clear) leaves the account no program:
      // the new one is installed all the same, so that the account can start Kestrune
      // and so retry; the removal's failure is recorded and its rest is done next run.
      if (os::item_exists(*source) || !inspect_retained_installer(m / kPreviousUninstallerFile)) return removed;
      if (auto installed = install_migrated_app(m, layout, working, context); !installed) {
        return std::unexpected(installed.error());
      }
      // The removal's error is still returned, so run_migration_worker records it and the complete
      // mark is not written this run.
      return removed;
    }
    // With this mark in place, a later run skips the removal.
    if (auto marked = write_updater_file(m / kOldAppRemovedFile, kOldAppRemovedContent); !marked) return marked;
  }
  done(14);
  // After the recovery branch of an earlier run, this finds the program already installed and just
  // returns its build.
  auto runtime = install_migrated_app(m, layout, working, context);
  if (!runtime) return std::unexpected(runtime.error());
  const nlohmann::json installed = *runtime;
  done(15);
  // The removed mark is written into the older folder while its locks are still held, and only
  // then are the locks let go.
  if (older) {
    if (auto marked = write_updater_file(layout.old_updates / kRemovedFile, kLayoutMigrationRemovedContent);
        !marked) {
      return marked;
    }
    older.reset();
  }
  // Next comes the new program's sensor, run from the app's runtime folder as layout helper in
  // earnest (check false); it must be the build just installed.
  done(16);

  // Moving the data.
  if (auto moved = run_layout_helper(layout.app_folder / "runtime" / "kestrune.exe", installed, false, context.host);
      !moved) {
    return moved;
  }
  done(17);

  // Activating the current layout.
  const fs::path& n = layout.new_updates;
  // The new update folder is made, its lock files opened, the update worker retained there and the
  // installation record written into it.
  if (auto made = run_update_operation("directory", n, context.host); !made) return made;
  done(18);
  auto new_updater = open_lock_file(n, kUpdaterLock);
  if (!new_updater) return std::unexpected(new_updater.error());
  auto new_operation = open_lock_file(n, kOperationLock);
  if (!new_operation) return std::unexpected(new_operation.error());
  done(19);
  auto retained = retain_update_worker(n, layout.program, installed, context.host);
  if (!retained) return std::unexpected(retained.error());
  done(20);
  auto record = update::write_installation(update::Installation{layout.program, *retained});
  // An installation record that cannot be produced becomes this plain message rather than the
  // writer's own error.
  if (!record) return fail(std::string(kCannotRecordMigrationText));
  if (auto written = write_updater_file(n / kInstallationFile, *record); !written) return written;
  done(21);
  // The installed build must carry a string version. It becomes state.latest and is saved with
  // "restarting" in the new folder.
  auto version = installed.find("version");
  if (version == installed.end() || !version->is_string()) return fail(std::string(kMissingMigratedVersionText));
  state.latest = version->get<std::string>();
  if (auto saved = set_update_state(state, n, "restarting"); !saved) return saved;
  done(22);
  // Deleting the removed mark activates the new folder; its absence (ENOENT) already counts as
  // done, so a repeated run passes.
  if (::unlink((n / kRemovedFile).c_str()) != 0 && errno != ENOENT) return fail(std::string(kCannotActivateText));
  done(23);
  // The task is scheduled again, now from the new folder with the retained worker, with m as the
  // folder argument.
  if (auto scheduled = schedule_folder_migration_task(n, *retained, m, context.host); !scheduled) return scheduled;
  done(24);
  // The state is saved in m before the complete mark is written; once that mark exists, every
  // later run of run_migration_worker returns at once.
  if (auto saved = save_update_state(m, state); !saved) return saved;
  done(25);
  if (auto completed = write_updater_file(m / kCompleteFile, kCompleteContent); !completed) return completed;
  done(26);
  // The new program is started with --finish-update only after the complete mark; a failure here
  // is still recorded as the transaction's error.
  if (auto started = spawn_with_argument(layout.program, "--finish-update"); !started) return started;
  done(27);
  return {};
}

}  // namespace

Status run_migration_worker(const MigrationContext& context) {
  // Forwards each step number to context.after_step when one is set; steps 1 to 4 happen here, and
  // 5 to 27 in carry_out.
  const auto done = [&context](int step) {
    if (context.after_step) context.after_step(step);
  };
  auto layout = migration_layout();
  if (!layout) return std::unexpected(layout.error());
  const fs::path& m = layout->migration;
  // The migration folder must exist before its lock can be taken in it.
  if (auto made = run_update_operation("directory", m, context.host); !made) return made;
  done(1);
  auto lock = lock_with_deadline(m, kUpdaterLock, context.lock_wait);
  if (!lock) return std::unexpected(lock.error());
  done(2);
  if (os::item_exists(m / kCompleteFile)) return {};
  done(3);
  auto state = load_update_state(m);
  if (!state) return std::unexpected(state.error());
  done(4);
  // From here on a failure is also recorded in the transaction's state.
  Status outcome = carry_out(*state, *layout, context, done);
  // set_update_error's own result is ignored, and the original failure is what is returned.
  if (!outcome) set_update_error(*state, m, outcome.error());
  return outcome;
}

}  // namespace kestrune::install
