#include "install/flow/update_worker.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>

#include "install/files/updater_files.h"
#include "install/migration/folder_migration.h"
#include "install/migration/migration_context.h"
#include "install/service/checked_program.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/storage/locks.h"
#include "install/storage/update_dir.h"
#include "os/files.h"
#include "os/links.h"
#include "update/release.h"
#include "update/update_app.h"

namespace kestrune::install {

namespace fs = std::filesystem;

WorkerSettings default_worker_settings() {
  const update::ReleaseEndpoint endpoint = update::release_endpoint();
  WorkerSettings settings;
  settings.key_text = endpoint.key_text;
  settings.release_base = endpoint.release_base;
  settings.window_wait = update::update_timing().window_wait;
  settings.host.tools_root = update::update_tools_root();
  return settings;
}

namespace {

// ".tmp" and six letters or digits: the name a run mark's taker moves a folder aside to.
bool aside_folder_name(const std::string& name) {
  return name.size() == 10 && name.starts_with(".tmp") &&
         std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
}

}  // namespace

void remove_stale_temporary_files(const fs::path& update_dir) {
  // A writer still filling its temporary file holds the folder: its file is not
  // stale, and the next removal comes soon enough.
  auto held = hold_folder_for_removal(update_dir);
  if (!held) return;
  const os::FileHandle folder(::open(update_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  std::error_code error;
  for (fs::directory_iterator it(update_dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 10 || !name.starts_with(".tmp")) continue;
    // Plain files, and the folders a run mark's taker moved aside (one killed before it
    // removed them leaves them), with what they hold but nothing of another mount; a
    // link of that name is not ours to follow.
    std::error_code kind_error;
    const fs::file_status kind = fs::symlink_status(it->path(), kind_error);
    if (kind_error) continue;
    if (fs::is_regular_file(kind)) {
      ::unlinkat(folder.get(), name.c_str(), 0);
    } else if (fs::is_directory(kind) && aside_folder_name(name)) {
      os::remove_item_on_its_mount(folder.get(), name);
    }
  }
}

namespace {

// The retained installer was refused before it ran (missing, not a plain file, not
// runnable, changed, not signed): it can never be installed, so the pending release goes
// with it and the next release check, which is not held back by the last one, stages it
// afresh. The failure text stays in the state; whatever stands at the installer's name
// is removed (a folder too: the staging could never put the file in its place).
void drop_pending_release(const fs::path& update_dir, update::State& state) {
  state.pending.reset();
  state.attempted_at.reset();
  (void)save_update_state(update_dir, state);
  const fs::path installer = update_dir / kInstallerFile;
  // A folder goes with what it holds, but nothing of a file system mounted in it.
  if (::unlink(installer.c_str()) != 0 && errno == EISDIR) os::remove_item_on_its_mount(installer);
  remove_idle_program_mark(installer);
}

// Steps 6 to 13 of a worker run, with `updater.lock` held and the state loaded.
Status install_pending(const fs::path& update_dir, const update::Installation& record, update::State& state,
                       const WorkerSettings& settings) {
  if (!state.pending) return spawn_with_argument(record.executable, "--background-update");

  auto release = update::verify_stored_release(state.pending->release, settings.key_text, settings.release_base);
  if (!release) return std::unexpected(release.error());
  update::Pending working = *state.pending;
  working.release = *release;

  auto window = lock_with_deadline(update_dir, kWindowLock, settings.window_wait);
  if (!window) return std::unexpected(window.error());
  auto operation = open_lock_file(update_dir, kOperationLock);
  if (!operation) return std::unexpected(operation.error());

  if (auto idle = inspect_retained_installer(update_dir / kInstallerFile); !idle) return idle;

  auto runtime = check_installed_runtime(record.executable, working, settings.host);
  if (!runtime) return std::unexpected(runtime.error());
  if (!runtime->installed) {
    state.pending->install_started = true;
    if (auto saved = set_update_state(state, update_dir, "installing"); !saved) return saved;
    InstallerRun run{settings.key_text, settings.release_base, settings.host, settings.installer_wait};
    bool refused = false;
    if (auto ran = run_signed_installer(update_dir, record.executable, working, run, &refused); !ran) {
      if (refused) drop_pending_release(update_dir, state);
      return ran;
    }
    runtime = check_installed_runtime(record.executable, working, settings.host);
    if (!runtime) return std::unexpected(runtime.error());
    if (!runtime->installed) return fail(std::string(kInstalledMismatchText));
  }

  if (auto saved = set_update_state(state, update_dir, "restarting"); !saved) return saved;
  return spawn_with_argument(record.executable, "--finish-update");
}

}  // namespace

Status run_update_worker_in(const fs::path& update_dir, const WorkerSettings& settings) {
  auto updater = lock_with_deadline(update_dir, kUpdaterLock, settings.updater_wait);
  if (!updater) return std::unexpected(updater.error());
  remove_stale_temporary_files(update_dir);
  if (os::entry_exists_nofollow(update_dir / kRemovedFile)) return {};

  auto record = load_update_installation(update_dir, settings.host);
  if (!record) return std::unexpected(record.error());
  auto state = load_update_state(update_dir);
  if (!state) return std::unexpected(state.error());

  Status outcome = install_pending(update_dir, *record, *state, settings);
  if (!outcome && outcome.error() != kBusyText) {
    // The windowed program reads this mark, not the text, to leave a release on which
    // the worker itself failed to the scheduled runs.
    if (state->pending) state->pending->worker_failed = true;
    set_update_error(*state, update_dir, outcome.error());
  }
  return outcome;
}

Status run_update_worker(const WorkerSettings& settings) {
  auto update_dir = select_update_dir();
  if (!update_dir) return std::unexpected(update_dir.error());
  return run_update_worker_in(*update_dir, settings);
}

namespace {

// True when both paths name the same folder, compared component by component.
bool same_folder(const fs::path& a, const fs::path& b) {
  auto i = a.begin();
  auto j = b.begin();
  for (; i != a.end() && j != b.end(); ++i, ++j) {
    if (*i != *j) return false;
  }
  const auto trailing = [](fs::path::iterator it, fs::path::iterator end) {
    return it == end || (it->empty() && std::next(it) == end);
  };
  return trailing(i, a.end()) && trailing(j, b.end());
}

}  // namespace

Status start_update_worker(const fs::path& update_dir, const WorkerSettings& settings) {
  auto record = load_update_installation(update_dir, settings.host);
  if (!record) return std::unexpected(record.error());
  // The worker is checked and started from a sealed copy of its bytes: nothing written
  // to the retained file after the copy was taken can run.
  auto checked = seal_program(record->worker, {.limit = kProgramCopyLimit,
                                               .plain = true,
                                               .refused_text = kSignatureRefusedText,
                                               .failed_text = kCannotStartScriptText});
  if (!checked) return fail(std::move(checked.error().text));
  if (auto signature = judge_sealed_signature(*checked, settings.host); !signature) {
    return fail(std::move(signature.error().text));
  }
  const os::FileHandle* worker = &checked->copy;
  auto state = load_update_state(update_dir);
  if (!state) return std::unexpected(state.error());
  if (!state->pending) return spawn_with_argument(record->worker, "--update-worker", worker->get());

  auto release = update::verify_stored_release(state->pending->release, settings.key_text, settings.release_base);
  if (!release) return std::unexpected(release.error());
  if (release->layout == 2) {
    auto layout = account_layout();
    if (!layout) return std::unexpected(layout.error());
    if (same_folder(update_dir, layout->earlier_updates())) {
      // The migration checks the release with the same key and tools as this start.
      MigrationContext context = default_migration_context();
      context.host = settings.host;
      context.key_text = settings.key_text;
      context.release_base = settings.release_base;
      context.installer_wait = settings.installer_wait;
      // The migration's worker is copied from the checked copy, never read again from the path.
      return start_folder_migration(update_dir, record->executable, record->worker, worker->get(), context);
    }
  }
  return spawn_with_argument(record->worker, "--update-worker", worker->get());
}

}  // namespace kestrune::install
