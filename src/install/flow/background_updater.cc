/*
 * Runs automatic updates of the desktop program, either as a windowed loop of passes or as one
 * pass of a windowless launch. run_background_updater first runs the service step in the windowed
 * program, then calls run_update_pass repeatedly, waiting `pass_period` between calls. Each pass
 * takes `updater.lock`, stops early at the removed marker, and loads the state. It then either
 * stages a release and starts the update worker, or finishes the pending release through
 * finish_in_pass. Both the service step and finish_in_pass take `updater.lock` before
 * `operation.lock`.
 */
#include "install/flow/background_updater.h"

#include <unistd.h>

#include "install/service/checked_program.h"
#include "install/storage/locks.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "os/links.h"
#include "install/flow/check_and_stage.h"
#include "update/release.h"
#include "update/version.h"

namespace kestrune::install {

namespace fs = std::filesystem;

// The lambda holds both locks only for its own scope, so every early error reaches the single
// failure-recording path below.
Status run_service_step(const UpdaterHost& host) {
  const Status outcome = [&]() -> Status {
    auto update_dir = host.update_dir();
    if (!update_dir) return std::unexpected(update_dir.error());
    auto updater = lock_with_deadline(*update_dir, kUpdaterLock, host.lock_wait);
    if (!updater) return std::unexpected(updater.error());
    auto operation = lock_with_deadline(*update_dir, kOperationLock, host.lock_wait);
    if (!operation) return std::unexpected(operation.error());
    auto program = host.current_exe();
    if (!program) return fail(std::string(kCannotLocateText));
    return install_update_service(*update_dir, *program, host.worker.host, host.build_info);
  }();
  if (outcome) return outcome;
  // Recorded only when no other updater is at work; a failure here is dropped.
  if (auto update_dir = host.update_dir()) {
    if (auto updater = open_lock_file(*update_dir, kUpdaterLock)) {
      if (auto state = load_update_state(*update_dir)) set_update_error(*state, *update_dir, outcome.error());
    }
  }
  return outcome;
}

// Accepts the stored release in two cases: the running build is exactly that release (same version
// and equal build JSON), or the running version is later. For example, the same version with
// different build metadata passes neither test and is refused.
Result<bool> finish_pending_update(const UpdaterHost& host, const fs::path& update_dir, update::State& state) {
  if (!state.pending) return fail(std::string(kNoPendingText));
  auto release = update::verify_stored_release(state.pending->release, host.worker.key_text,
                                               host.worker.release_base);
  if (!release) return std::unexpected(release.error());

  const bool same = host.app_version == release->version && update::json_equal(host.build_info, release->build);
  // The later-release test runs only when the versions differ, so equal versions can pass only
  // through `same`.
  const bool later = host.app_version != release->version &&
                     update::is_later_release(host.app_version, host.build_info, release->version, release->build);
  if (!same && !later) return fail(std::string(kReopenInstalledText));

  auto sensor = host.verified_sensor();
  if (!sensor) return std::unexpected(sensor.error());
  if (!update::json_equal(host.sensor_build_info(*sensor), host.build_info)) {
    return fail(std::string(kSensorMetadataText));
  }
  // If the migration left the sensor task disabled, the hand-off is skipped, and the reopen result
  // below is false.
  auto task_disabled = host.sensor_migration_task_disabled(host.app_version);
  if (!task_disabled) return std::unexpected(task_disabled.error());
  if (!*task_disabled) {
    if (auto handed = host.hand_off_sensor(host.app_version, std::chrono::seconds(120), *sensor); !handed) {
      return std::unexpected(handed.error());
    }
  }

  state.latest = host.app_version;
  // These flags are read before `pending` is reset because the saved status and the returned
  // reopen decision depend on them: a manual update ends as "updated", an automatic one as "idle".
  const bool reopen_window = state.pending->reopen_window;
  const bool manual = state.pending->manual;
  state.pending.reset();
  if (auto saved = set_update_state(state, update_dir, manual ? "updated" : "idle"); !saved) {
    return std::unexpected(saved.error());
  }
  ::unlink((update_dir / kInstallerFile).c_str());
  remove_idle_program_mark(update_dir / kInstallerFile);
  // The window is reopened only when it was requested and the sensor actually took over.
  return reopen_window && !*task_disabled;
}

namespace {

// The finishing part of a pass, with `updater.lock` held.
Result<bool> finish_in_pass(const UpdaterHost& host, LaunchMode mode, const fs::path& update_dir,
                            update::State& state) {
  // The caller already holds `updater.lock`, so this keeps the same lock order as the service
  // step.
  auto operation = lock_with_deadline(update_dir, kOperationLock, host.lock_wait);
  if (!operation) return std::unexpected(operation.error());
  auto reopen = finish_pending_update(host, update_dir, state);
  if (!reopen) return std::unexpected(reopen.error());
  auto program = host.current_exe();
  if (!program) return fail(std::string(kCannotLocateUpdatedText));
  // After finishing, the update service is installed again for the now-running program.
  if (auto service = install_update_service(update_dir, *program, host.worker.host, host.build_info); !service) {
    return std::unexpected(service.error());
  }
  // A Normal launch already has its window open, so only windowless launches reopen the program.
  // The pass still returns false, because nothing here ends the window.
  if (*reopen && mode != LaunchMode::Normal) {
    program = host.current_exe();
    if (!program) return fail(std::string(kCannotLocateUpdatedText));
    if (!host.reopen(*program)) return fail(std::string(kCannotReopenText));
  }
  return false;
}

// Checks for a release and, when one was staged, hands it to the update worker:
// nothing when nothing was staged, else whether to end the windowed program.
Result<std::optional<bool>> stage_and_hand_over(const UpdaterHost& host, LaunchMode mode, const fs::path& update_dir,
                                                update::State& state) {
  auto staged = update::check_and_stage_update(host.update_app, update_dir, state, mode, update::AutomaticMode{},
                                               nullptr);
  if (!staged) return std::unexpected(staged.error());
  // An empty optional means nothing new was staged. Otherwise the result is true only in Normal
  // mode, since starting the worker ends the window there.
  if (!*staged) return std::optional<bool>();
  if (auto started = start_update_worker(update_dir, host.worker); !started) return std::unexpected(started.error());
  return std::optional<bool>(mode == LaunchMode::Normal);
}

// A pass after the state was loaded.
Result<bool> pass_with_state(const UpdaterHost& host, LaunchMode mode, const fs::path& update_dir,
                             update::State& state) {
  // With nothing pending, a finishing launch has nothing to do, and the other modes check for a
  // release.
  if (!state.pending) {
    if (mode == LaunchMode::FinishUpdate) return false;
    auto handed = stage_and_hand_over(host, mode, update_dir, state);
    if (!handed) return std::unexpected(handed.error());
    return handed->value_or(false);
  }

  if (auto idle = inspect_retained_installer(update_dir / kInstallerFile); !idle) return std::unexpected(idle.error());
  auto release = update::verify_stored_release(state.pending->release, host.worker.key_text,
                                               host.worker.release_base);
  if (!release) return std::unexpected(release.error());
  // An equal version counts here even when the build differs; finish_pending_update then refuses
  // that case.
  const bool running_release =
      host.app_version == release->version ||
      update::is_later_release(host.app_version, host.build_info, release->version, release->build);

  if (running_release) {
    if (mode != LaunchMode::FinishUpdate) {
      // Before finishing, a newer release is checked for. If one is staged and handed over, that
      // result wins and the current release is not finished in this pass.
      auto handed = stage_and_hand_over(host, mode, update_dir, state);
      if (!handed) return std::unexpected(handed.error());
      if (*handed) return **handed;
    }
    return finish_in_pass(host, mode, update_dir, state);
  }

  switch (mode) {
    case LaunchMode::FinishUpdate:
      return finish_in_pass(host, mode, update_dir, state);
    case LaunchMode::Normal:
      // The update worker itself already failed on this release, whatever its text:
      // closing the window again would only repeat that. The scheduled worker retries
      // once no window is open; the failure stays visible in the status meanwhile. A
      // failure of anything else (a start of the worker that failed, a check that
      // timed out) is retried here by handing the release over again; that ends the
      // window, so a hand-over is tried again only when the window is opened again.
      if (state.pending->worker_failed) return false;
      // `reopen_window` is saved before the worker starts, so the flag is already stored when the
      // worker runs.
      state.pending->reopen_window = true;
      if (auto saved = save_update_state(update_dir, state); !saved) return std::unexpected(saved.error());
      if (auto started = start_update_worker(update_dir, host.worker); !started) {
        return std::unexpected(started.error());
      }
      return true;
    // A windowless launch has no window to end, so it only starts the worker.
    case LaunchMode::BackgroundUpdate:
      if (auto started = start_update_worker(update_dir, host.worker); !started) {
        return std::unexpected(started.error());
      }
      return false;
  }
  return false;
}

}  // namespace

Result<bool> run_update_pass(const UpdaterHost& host, LaunchMode mode) {
  auto update_dir = host.update_dir();
  if (!update_dir) return std::unexpected(update_dir.error());
  auto updater = lock_with_deadline(*update_dir, kUpdaterLock, host.lock_wait);
  if (!updater) return std::unexpected(updater.error());
  remove_stale_temporary_files(*update_dir);
  // An existing removed marker makes the pass do nothing, and it reports no need to end the
  // window.
  if (os::entry_exists_nofollow(*update_dir / kRemovedFile)) return false;
  auto state = load_update_state(*update_dir);
  if (!state) return std::unexpected(state.error());
  auto outcome = pass_with_state(host, mode, *update_dir, *state);
  // Any failure of the pass is recorded using the state as pass_with_state left it, which may
  // include in-place changes.
  if (!outcome) set_update_error(*state, *update_dir, outcome.error());
  return outcome;
}

void run_background_updater(const UpdaterHost& host, LaunchMode mode) {
  // In the windowed program, a failed service step ends the task before any pass runs.
  if (mode == LaunchMode::Normal && !run_service_step(host)) return;
  for (;;) {
    auto outcome = run_update_pass(host, mode);
    // A windowless launch exits with code 0 after its single pass, whatever that pass returned. A
    // windowed one exits only when a pass asks for it.
    if ((outcome && *outcome) || mode != LaunchMode::Normal) {
      host.exit_application(0);
      return;
    }
    // A false return from `pause` means the program is ending, so the loop stops without exiting
    // the application.
    if (!host.pause(host.pass_period)) return;
  }
}

}  // namespace kestrune::install
