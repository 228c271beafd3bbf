#include "install/migration/folder_migration.h"

#include <sys/stat.h>

#include <optional>
#include <string>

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

// Copies an open updater file into the migration folder as a program of its own.
Status retain_copy(const fs::path& target, const os::FileHandle& source, std::string_view failure) {
  if (auto copied = update::copy_file_atomically(target, source.get(), kProgramCopyLimit); !copied) return copied;
  if (::chmod(target.c_str(), 0700) != 0) return fail(std::string(failure));
  return {};
}

}  // namespace

Result<bool> folder_migration_pending() {
  auto layout = migration_layout();
  if (!layout) return std::unexpected(layout.error());
  const fs::path& m = layout->migration;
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
    auto taken = lock_with_deadline(m, kUpdaterLock, context.lock_wait);
    if (!taken) return std::unexpected(taken.error());
    lock = std::move(*taken);
  }
  if (os::item_exists(m / kCompleteFile)) return false;
  auto state = load_update_state(m);
  if (!state) return std::unexpected(state.error());
  if (!state->pending) return fail(std::string(kMissingTransactionText));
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

  if (same_path(running, program)) {
    update::Pending working = *state->pending;
    working.release = *release;
    auto runtime = check_installed_runtime(program, working, context.host);
    if (!runtime) return std::unexpected(runtime.error());
    if (runtime->installed) {
      // A newer installed program replaces the migration worker.
      auto worker_build = read_installed_build_info(*worker, context.host);
      if (!worker_build) return std::unexpected(worker_build.error());
      const nlohmann::json& installed = runtime->build;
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
        worker = *copy;
      }
    }
  }
  if (windowed) state->pending->reopen_window = true;
  if (auto saved = save_update_state(m, *state); !saved) return std::unexpected(saved.error());
  lock.reset();
  if (auto started = spawn_with_argument(*worker, "--update-worker"); !started) {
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
  auto located = migration_layout();
  if (!located) return std::unexpected(located.error());
  const MigrationLayout& layout = *located;
  const fs::path& m = layout.migration;
  const bool from_older = same_path(program, layout.old_program);
  if (!from_older && !same_path(program, layout.program)) return fail(std::string(kNotStandardInstallText));
  if (os::item_exists(layout.data_folder)) return fail(std::string(kBothDataLocationsText));
  if (os::item_exists(layout.app_folder) && !os::item_exists(m / kMigrationStateFile) &&
      !same_path(program, layout.program)) {
    return fail(std::string(kAppFolderExistsText));
  }
  if (auto made = run_update_operation("directory", m, context.host); !made) return made;
  auto lock = open_lock_file(m, kUpdaterLock);
  if (!lock) return std::unexpected(lock.error());
  if (os::item_exists(m / kCompleteFile)) return fail(std::string(kAlreadyCompleteText));

  auto state = load_update_state(update_dir);
  if (!state) return std::unexpected(state.error());
  if (!state->pending) return fail(std::string(kMissingMigrationReleaseText));
  const update::Pending& pending = *state->pending;
  auto release = update::verify_stored_release(pending.release, context.key_text, context.release_base);
  if (!release) return std::unexpected(release.error());
  if (release->layout != kCurrentLayout) return fail(std::string(kAppChangedText));
  auto build = read_installed_build_info(program, context.host);
  if (!build) return std::unexpected(build.error());
  if (!update::json_equal(*build, pending.previous)) return fail(std::string(kAppChangedText));
  if (auto checked = run_layout_helper(sensor_executable_in(program.parent_path()), pending.previous, true,
                                       context.host);
      !checked) {
    return checked;
  }
  if (os::item_exists(m / kMigrationStateFile)) {
    auto earlier = load_update_state(m);
    if (!earlier) return std::unexpected(earlier.error());
    if (!earlier->pending || earlier->pending->release.version != release->version) {
      return fail(std::string(kOtherMigrationText));
    }
  }

  auto installer = open_updater_file(update_dir / kInstallerFile, kProgramCopyLimit);
  if (!installer) return fail(std::string(kCannotRetainInstallerText));
  if (auto verified = update::verify_staged_installer(*release, installer->get(), context.key_text); !verified) {
    return verified;
  }
  if (!worker.has_filename()) return fail(std::string(kInvalidRetainedWorkerText));
  const fs::path migration_worker = m / worker.filename();
  {
    auto source = open_updater_file(worker, kProgramCopyLimit);
    if (!source) return fail(std::string(kCannotRetainMigrationWorkerText));
    if (auto copied = retain_copy(migration_worker, *source, kCannotRetainMigrationWorkerText); !copied) return copied;
  }
  if (auto signature = run_update_operation("signature", migration_worker, context.host); !signature) {
    return signature;
  }
  if (auto copied = retain_copy(m / kMigrationInstallerFile, *installer, kCannotRetainInstallerText); !copied) return copied;
  if (from_older) {
    const fs::path uninstaller = program.parent_path() / "uninstall.exe";
    if (auto links = reject_linked_path(uninstaller); !links) return links;
    if (auto signature = run_update_operation("signature", uninstaller, context.host); !signature) return signature;
    auto source = open_updater_file(uninstaller, kProgramCopyLimit);
    if (!source) return fail(std::string(kCannotRetainUninstallerText));
    const fs::path retained = m / kPreviousUninstallerFile;
    if (auto copied = retain_copy(retained, *source, kCannotRetainUninstallerText); !copied) return copied;
    if (auto signature = run_update_operation("signature", retained, context.host); !signature) return signature;
  }
  nlohmann::json record = nlohmann::json::object();
  record["source_executable"] = program.string();
  record["worker"] = migration_worker.string();
  if (auto written = write_migration_record(m, record); !written) return written;
  if (auto saved = save_update_state(m, *state); !saved) return saved;
  // From here on the migration is pending: a later start resumes it.
  if (auto scheduled = schedule_folder_migration_task(m, migration_worker, update_dir, context.host); !scheduled) {
    return scheduled;
  }
  return spawn_with_argument(migration_worker, "--update-worker");
}

}  // namespace kestrune::install
