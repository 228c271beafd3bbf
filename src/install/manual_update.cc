/*
 * Runs an update that the user asks for from the running app, and lets the user cancel it.
 * `run_manual_update` claims the `ManualUpdate` slot with a fresh `CancelFlag`, which
 * `cancel_manual_update` reaches through the same slot, and `RunningSlot` empties the slot on
 * every later return. The run waits for `updater.lock` and then `operation.lock`, checks the
 * update folder and the saved state, drops `operation.lock`, and checks and stages under
 * `updater.lock` alone. A staged release starts the worker and exits the app; otherwise the reply
 * is the saved state as JSON.
 */
#include "install/manual_update.h"

#include <poll.h>

#include <algorithm>

#include <system_error>

#include "install/update_service.h"
#include "install/update_state.h"
#include "install/update_worker.h"
#include "update/check_and_stage.h"

namespace kestrune::install {

namespace fs = std::filesystem;
using nlohmann::json;
using update::CancelFlag;

namespace {

using Clock = std::chrono::steady_clock;

// One wait of the phase: the lock, nothing once cancelled, or the failure text.
Result<std::optional<LockFile>> wait_for_lock(const fs::path& dir, std::string_view name, CancelFlag& cancel,
                                              std::chrono::nanoseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The cancellation is looked at first each time.
    if (cancel.state() == CancelFlag::kCancelRequested || cancel.take_wakeup()) return std::optional<LockFile>();
    auto lock = open_lock_file(dir, name);
    if (lock) return std::optional<LockFile>(std::move(*lock));
    // Only a busy lock is retried. Any other failure, or a busy lock once the deadline has passed,
    // ends the wait with that text, so a zero limit makes exactly one try.
    if (lock.error() != kBusyText || Clock::now() >= deadline) return fail(lock.error());
    // Until the next try, or until a cancellation wakes us.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The clamp at zero matters when the deadline passed after the check above: poll gets 0 ms,
    // not a negative timeout, which poll would take as waiting forever.
    const auto pause = std::clamp(left, std::chrono::milliseconds(0), kLockRetryInterval);
    // With no notifier fd, poll is given no descriptors and only sleeps for the pause; a
    // cancellation is then seen on the next pass.
    pollfd notifier{cancel.notifier_fd(), POLLIN, 0};
    (void)::poll(&notifier, notifier.fd >= 0 ? 1 : 0, static_cast<int>(pause.count()));
  }
}

// Empties `ManualUpdate` when the run ends.
struct RunningSlot {
  ManualUpdate& manual;
  // Once the slot has been claimed, this runs on every return of `run_manual_update`, so a later
  // run can start and a cancel then reports nothing to cancel.
  ~RunningSlot() {
    auto slot = manual.lock();
    slot->reset();
  }
};

}  // namespace

json unavailable_reply(std::string_view error) {
  return json{{"state", "unavailable"}, {"latest", ""}, {"error", std::string(error)}};
}

Result<std::optional<UpdateLocks>> acquire_update_locks(const fs::path& update_dir, CancelFlag& cancel,
                                                        std::chrono::nanoseconds limit) {
  auto updater = wait_for_lock(update_dir, kUpdaterLock, cancel, limit);
  if (!updater) return fail(updater.error());
  if (!*updater) return std::optional<UpdateLocks>();
  // The second limit counts from here; a failure releases `updater.lock`.
  auto operation = wait_for_lock(update_dir, kOperationLock, cancel, limit);
  if (!operation) return fail(operation.error());
  if (!*operation) return std::optional<UpdateLocks>();
  // A cancellation that came while the phase ended discards what it obtained.
  if (cancel.state() == CancelFlag::kCancelRequested) return std::optional<UpdateLocks>();
  return std::optional<UpdateLocks>(UpdateLocks{std::move(**updater), std::move(**operation)});
}

Result<json> run_manual_update(ManualUpdate& manual, const ManualUpdateHost& host, std::optional<std::string> version) {
  if (!host.signed_updates) return unavailable_reply(kUpdatesUnsupportedText);

  auto cancel = std::make_shared<CancelFlag>();
  {
    auto slot = manual.lock();
    // A broken lock or a flag already in the slot refuses with the busy text, so only one manual
    // run holds the slot at a time.
    if (slot.broken() || *slot) return fail(std::string(kBusyText));
    *slot = cancel;
  }
  RunningSlot running{manual};

  auto dir = host.update_dir();
  if (!dir) return fail(dir.error());

  auto locks = acquire_update_locks(*dir, *cancel, host.lock_limit);
  if (!locks) return fail(locks.error());
  if (!*locks) {
    update::State untouched;
    untouched.latest = host.app_version;
    return update_status_json(untouched);
  }

  // What a killed download left is removed before the next one.
  remove_stale_temporary_files(*dir);
  std::error_code error;
  // Any entry at that name, a link included, means uninstalled. A status that cannot be read has
  // type none, not not_found, so it refuses too.
  if (fs::symlink_status(*dir / kRemovedFile, error).type() != fs::file_type::not_found) {
    return fail(std::string(kUninstalledText));
  }
  auto state = load_update_state(*dir);
  if (!state) return fail(state.error());
  if (state->pending) return fail(std::string(kFinishPendingText));
  auto program = host.running_program();
  if (!program) return fail(std::string(kCannotLocateAppText));
  if (auto installed = host.install_service(*dir, *program); !installed) return unavailable_reply(installed.error());

  // The release check and the download run under `updater.lock` alone.
  (*locks)->operation.reset();
  const update::UpdateMode mode =
      version ? update::UpdateMode(update::InstallMode{std::move(*version)}) : update::UpdateMode(update::CheckMode{});
  auto staged = update::check_and_stage_update(host.update_app, *dir, *state, LaunchMode::Normal, mode, cancel.get());

  // A cancellation wins over the stage result: the state is saved as idle with the running version
  // as latest, whatever the check found.
  if (cancel->state() == CancelFlag::kCancelRequested) {
    state->latest = host.app_version;
    if (auto saved = set_update_state(*state, *dir, "idle"); !saved) return fail(saved.error());
    return update_status_json(*state);
  }
  if (!staged) {
    set_update_error(*state, *dir, staged.error());
    return update_status_json(*state);
  }
  // A staged release starts the worker and then exits the app with code 0. A failed start is kept
  // as the state's error, and the app stays open.
  if (*staged) {
    if (auto started = host.start_worker(*dir); !started) {
      set_update_error(*state, *dir, started.error());
      return update_status_json(*state);
    }
    host.exit_application(0);
  }
  return update_status_json(*state);
}

Result<json> cancel_manual_update(ManualUpdate& manual) {
  auto slot = manual.lock();
  if (slot.broken()) return fail(std::string(kCannotCancelText));
  if (!*slot) return fail(std::string(kNothingToCancelText));
  CancelFlag& cancel = **slot;
  // If `request_cancel` returns false but the flag already reads kCancelRequested, a repeated
  // cancel only wakes the waiting poll. Any other state is refused with the install-started text.
  if (cancel.request_cancel()) return json(nullptr);
  if (cancel.state() == CancelFlag::kCancelRequested) {
    cancel.notify();
    return json(nullptr);
  }
  return fail(std::string(kInstallStartedText));
}

}  // namespace kestrune::install
