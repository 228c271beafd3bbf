/*
 * Hands a release of the current folder layout over to a migration worker, and restarts that
 * worker when needed. `start_folder_migration` checks the older installation, the staged release
 * and the installer. It then copies the installer, the worker and, when started from the older
 * program, its uninstaller into the migration folder, writes the record and state, schedules the
 * task and starts the worker from a checked sealed copy. `resume_folder_migration` checks the
 * saved transaction again under `updater.lock`, may replace the worker with a newer installed
 * program, and starts the worker again. A migration counts as pending from its saved state file
 * until its `complete` marker appears.
 */
#include "install/migration/folder_migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "install/service/checked_program.h"
#include "install/service/installer_run.h"
#include "install/storage/locks.h"
#include "install/migration/migration_records.h"
#include "install/migration/migration_worker.h"
#include "install/migration/sensor_layout.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/files/updater_files.h"
#include "os/files.h"
#include "os/paths.h"
#include "update/installer_file.h"
#include "update/release.h"
#include "update/version.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

std::string version_of(const nlohmann::json& build) {
  if (!build.is_object()) return {};
  auto version = build.find("version");
  return version != build.end() && version->is_string() ? version->get<std::string>() : std::string();
}

// Copies an open file, from its start, into the migration folder as a program of its own.
Status retain_copy(const fs::path& target, int source, std::string_view failure) {
  // The source may already have been read, for instance by a signature check, so the copy starts
  // from offset 0; a failed seek fails with `failure`.
  if (::lseek(source, 0, SEEK_SET) != 0) return fail(std::string(failure));
  if (auto copied = update::copy_file_atomically(target, source, kProgramCopyLimit); !copied) return copied;
  // The copy is made runnable by its owner only (0700). Copy errors keep their own text, while the
  // seek and chmod use `failure`.
  if (::chmod(target.c_str(), 0700) != 0) return fail(std::string(failure));
  return {};
}

}  // namespace

Result<bool> folder_migration_pending() {
  auto layout = migration_layout();
  if (!layout) return std::unexpected(layout.error());
  const fs::path& m = layout->migration;
  // A link anywhere on the way to the migration folder refuses before anything in it is looked at.
  if (auto links = reject_linked_path(m); !links) return std::unexpected(links.error());
  if (!os::item_exists(m / kMigrationStateFile)) return false;
  return !os::item_exists(m / kCompleteFile);
}

Result<bool> resume_folder_migration(bool windowed) {
  return resume_folder_migration(windowed, default_migration_context());
}

Result<bool> resume_folder_migration(bool windowed, const MigrationContext& context) {
  auto opened = migration_layout();
  if (!opened) return std::unexpected(opened.error());
  const fs::path m = opened->migration;
  if (auto identity = run_update_operation("identity", m, context.host); !identity) {
    return std::unexpected(identity.error());
  }
  std::optional<LockFile> lock;
  {
    // Waits up to `context.lock_wait`. The lock is held from the `complete` check until the state
    // is saved, and the worker is started only after it is released.
    auto taken = lock_with_deadline(m, kUpdaterLock, context.lock_wait);
    if (!taken) return std::unexpected(taken.error());
    lock = std::move(*taken);
  }
  // Checked under the lock, so a migration that finished meanwhile is seen: the result is false
  // and nothing is started.
  if (os::item_exists(m / kCompleteFile)) return false;
  auto state = load_update_state(m);
  if (!state) return std::unexpected(state.error());
  if (!state->pending) return fail(std::string(kMissingTransactionText));
  // The stored release is verified again with the context's key and base, and it must be of the
  // current layout to be resumed.
  auto release = update::verify_stored_release(state->pending->release, context.key_text, context.release_base);
  if (!release) return std::unexpected(release.error());
  if (release->layout != kCurrentLayout) return fail(std::string(kNotAuthorizedText));
  fs::path running;
  if (context.running_program) {
    running = *context.running_program;
  } else {
    auto exe = os::current_exe();
    if (!exe) return fail(std::string(kCannotLocateInstalledAppText));
    running = *exe;
  }
  auto located = migration_layout();
  if (!located) return std::unexpected(located.error());
  const fs::path program = located->program;
  auto worker = locate_migration_worker(m, context.host);
  if (!worker) return std::unexpected(worker.error());

  // Only a start of the new program itself can refresh the worker; from any other program the
  // located worker is kept.
  if (same_path(running, program)) {
    update::Pending working = *state->pending;
    working.release = *release;
    auto runtime = check_installed_runtime(program, working, context.host);
    if (!runtime) return std::unexpected(runtime.error());
    if (runtime->installed) {
      // A newer installed program replaces the migration worker.
      auto worker_build = read_installed_build_info(worker->path, context.host);
      if (!worker_build) return std::unexpected(worker_build.error());
      const nlohmann::json& installed = runtime->build;
      // When the installed program's version is later than the worker's, a copy of the program
      // becomes the worker. The record's source is validated, the record is rewritten with the
      // copy's path, and the copy is checked so the spawn below uses its sealed bytes.
      if (update::is_later_release(version_of(installed), installed, version_of(*worker_build), *worker_build)) {
        if (auto source = read_migration_source(); !source) return std::unexpected(source.error());
        auto record = read_json_file(m / kMigrationRecordFile);
        if (!record) return std::unexpected(record.error());
        if (!*record || !(*record)->is_object()) return fail(std::string(kMissingWorkerText));
        auto copy = retain_update_worker(m, program, installed, context.host);
        if (!copy) return std::unexpected(copy.error());
        nlohmann::json rewritten = **record;
        rewritten["worker"] = copy->string();
        if (auto written = write_migration_record(m, rewritten); !written) return std::unexpected(written.error());
        auto refreshed = check_program(*copy, context.host);
        if (!refreshed) return std::unexpected(refreshed.error());
        worker = std::move(*refreshed);
      }
    }
  }
  // This is only ever set here, never cleared, so a later non-windowed resume keeps an earlier
  // request to reopen the window.
  if (windowed) state->pending->reopen_window = true;
  if (auto saved = save_update_state(m, *state); !saved) return std::unexpected(saved.error());
  lock.reset();
  if (auto started = spawn_with_argument(worker->path, "--update-worker", worker->copy.get()); !started) {
    return std::unexpected(started.error());
  }
  return true;
}

Status run_folder_migration() { return run_migration_worker(default_migration_context()); }

Status start_folder_migration(const fs::path& update_dir, const fs::path& program, const fs::path& worker) {
  return start_folder_migration(update_dir, program, worker, default_migration_context());
}

Status start_folder_migration(const fs::path& update_dir, const fs::path& program, const fs::path& worker,
                              const MigrationContext& context) {
  // -1 means there is no caller copy, so the worker file is opened and copied by its path.
  return start_folder_migration(update_dir, program, worker, -1, context);
}

Status start_folder_migration(const fs::path& update_dir, const fs::path& program, const fs::path& worker,
                              int worker_copy, const MigrationContext& context) {
  auto located = migration_layout();
  if (!located) return std::unexpected(located.error());
  const MigrationLayout& layout = *located;
  const fs::path& m = layout.migration;
  // Only the older program's path or the new program's path is accepted; any other program refuses
  // as a non-standard install.
  const bool from_older = same_path(program, layout.old_program);
  if (!from_older && !same_path(program, layout.program)) return fail(std::string(kNotStandardInstallText));
  if (os::item_exists(layout.data_folder)) return fail(std::string(kBothDataLocationsText));
  // An existing app folder refuses the start unless a migration state is already saved or the
  // caller is the new program itself, so a recorded migration can be started again.
  if (os::item_exists(layout.app_folder) && !os::item_exists(m / kMigrationStateFile) &&
      !same_path(program, layout.program)) {
    return fail(std::string(kAppFolderExistsText));
  }
  if (auto made = run_update_operation("directory", m, context.host); !made) return made;
  // This is a single try, unlike the resume's deadline, so a held lock refuses the start at once
  // with its busy error.
  auto lock = open_lock_file(m, kUpdaterLock);
  if (!lock) return std::unexpected(lock.error());
  if (os::item_exists(m / kCompleteFile)) return fail(std::string(kAlreadyCompleteText));

  // The pending release is read from the older layout's update folder, not from the migration
  // folder.
  auto state = load_update_state(update_dir);
  if (!state) return std::unexpected(state.error());
  if (!state->pending) return fail(std::string(kMissingMigrationReleaseText));
  const update::Pending& pending = *state->pending;
  auto release = update::verify_stored_release(pending.release, context.key_text, context.release_base);
  if (!release) return std::unexpected(release.error());
  if (release->layout != kCurrentLayout) return fail(std::string(kAppChangedText));
  auto build = read_installed_build_info(program, context.host);
  if (!build) return std::unexpected(build.error());
  // The program must still equal the build recorded as previous in the pending release; any change
  // refuses the start.
  if (!update::json_equal(*build, pending.previous)) return fail(std::string(kAppChangedText));
  // The sensor beside the program runs its layout check first, and its refusal is returned as it
  // is.
  if (auto checked = run_layout_helper(sensor_executable_in(program.parent_path()), pending.previous, true,
                                       context.host);
      !checked) {
    return checked;
  }
  // A state already in the migration folder is accepted only for the same release version, so the
  // same migration can be started again.
  if (os::item_exists(m / kMigrationStateFile)) {
    auto earlier = load_update_state(m);
    if (!earlier) return std::unexpected(earlier.error());
    if (!earlier->pending || earlier->pending->release.version != release->version) {
      return fail(std::string(kOtherMigrationText));
    }
  }

  // What is verified is what is copied: a sealed copy of the staged installer.
  os::FileHandle installer;
  {
    // The staged installer is opened within the copy limit and sealed; a failure of either step
    // gives the retain text.
    auto staged = open_updater_file(update_dir / kInstallerFile, kProgramCopyLimit);
    auto sealed = staged ? os::sealed_copy(staged->get(), kProgramCopyLimit) : std::unexpected(staged.error());
    if (!sealed) return fail(std::string(kCannotRetainInstallerText));
    installer = std::move(*sealed);
  }
  // Verification reads the sealed copy, and the copy into the migration folder below rewinds that
  // same handle.
  if (auto verified = update::verify_staged_installer(*release, installer.get(), context.key_text); !verified) {
    return verified;
  }
  // A worker path with no file name, such as "/", refuses before anything is copied.
  if (!worker.has_filename()) return fail(std::string(kInvalidRetainedWorkerText));
  const fs::path migration_worker = m / worker.filename();
  {
    // The caller's checked copy of the worker, or else the retained file itself.
    std::optional<os::FileHandle> opened;
    if (worker_copy < 0) {
      auto source = open_updater_file(worker, kProgramCopyLimit);
      if (!source) return fail(std::string(kCannotRetainMigrationWorkerText));
      opened = std::move(*source);
      worker_copy = opened->get();
    }
    if (auto copied = retain_copy(migration_worker, worker_copy, kCannotRetainMigrationWorkerText); !copied) {
      return copied;
    }
  }
  // The copy is checked as it was written, and started from what was checked. The
  // scheduled task runs it by its name.
  auto started_worker = check_program(migration_worker, context.host);
  if (!started_worker) return std::unexpected(started_worker.error());
  if (auto copied = retain_copy(m / kMigrationInstallerFile, installer.get(), kCannotRetainInstallerText); !copied) {
    return copied;
  }
  if (from_older) {
    const fs::path uninstaller = program.parent_path() / "uninstall.exe";
    if (auto links = reject_linked_path(uninstaller); !links) return links;
    // The bytes checked are the bytes retained.
    auto source = check_program(uninstaller, context.host);
    if (!source) return std::unexpected(source.error());
    // The opened uninstaller file itself, not only its copy, must be a plain file within the copy
    // limit.
    if (!os::check_plain_file(source->file.get(), kProgramCopyLimit)) {
      return fail(std::string(kCannotRetainUninstallerText));
    }
    const fs::path retained = m / kPreviousUninstallerFile;
    if (auto copied = retain_copy(retained, source->copy.get(), kCannotRetainUninstallerText); !copied) return copied;
    // The retained copy's signature is checked once more, by its path in the migration folder.
    if (auto signature = run_update_operation("signature", retained, context.host); !signature) return signature;
  }
  nlohmann::json record = nlohmann::json::object();
  record["source_executable"] = program.string();
  record["worker"] = migration_worker.string();
  // The record is written before the state, and the state file is what makes the migration
  // pending, so every pending migration finds its record.
  if (auto written = write_migration_record(m, record); !written) return written;
  if (auto saved = save_update_state(m, *state); !saved) return saved;
  // From here on the migration is pending: a later start resumes it.
  if (auto scheduled = schedule_folder_migration_task(m, migration_worker, update_dir, context.host); !scheduled) {
    return scheduled;
  }
  // The worker starts from the sealed copy checked above, not from a fresh read of the retained
  // file.
  return spawn_with_argument(migration_worker, "--update-worker", started_worker->copy.get());
}

}  // namespace kestrune::install
