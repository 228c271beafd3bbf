/*
 * Takes the update directory's file locks. Each attempt refuses a path that runs through a link,
 * opens or creates the file without following links, and requires a safe, empty updater file. It
 * then tries an exclusive lock without blocking and reports contention as `kBusyText`. The
 * synchronous wait sleeps on the calling thread between attempts. The asynchronous wait keeps its
 * state in a shared `AsyncLockWait` and reschedules itself through the caller's timer until it
 * calls `done`.
 */
#include "install/storage/locks.h"

#include <memory>
#include <thread>

#include "install/storage/update_dir.h"
#include "install/files/updater_files.h"

namespace kestrune::install {

namespace fs = std::filesystem;

Result<LockFile> open_lock_file(const fs::path& folder, std::string_view name) {
  const fs::path path = folder / name;
  if (auto clear = reject_linked_path(path); !clear) return std::unexpected(clear.error());
  auto handle = os::open_or_create_no_follow(path);
  if (!handle) return fail(std::string(kCannotOpenLockText));
  // A lock file is always empty.
  if (!check_updater_file(handle->get(), 0)) return fail(std::string(kUnsafeLockText));
  auto lock = os::try_lock(*handle, os::LockMode::Exclusive);
  if (!lock) return fail(std::string(kBusyText));
  return LockFile{std::move(*lock)};
}

Result<LockFile> lock_with_deadline(const fs::path& folder, std::string_view name,
                                    std::chrono::nanoseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto lock = open_lock_file(folder, name);
    // Only contention is retried, and any other failure returns at once. The deadline is checked
    // after each attempt, so a zero timeout still tries once.
    if (lock || lock.error() != kBusyText) return lock;
    if (std::chrono::steady_clock::now() >= deadline) return lock;
    std::this_thread::sleep_for(kLockRetryInterval);
  }
}

namespace {

struct AsyncLockWait {
  fs::path folder;
  std::string name;
  std::chrono::steady_clock::time_point deadline;
  LockRetryTimer timer;
  LockWaitDone done;
};

// The state is passed by shared pointer so that each scheduled step owns it. Nothing else keeps it
// alive between retries.
void attempt(std::shared_ptr<AsyncLockWait> wait) {
  auto lock = open_lock_file(wait->folder, wait->name);
  // These are the same three ways to stop as in `lock_with_deadline`; once `done` runs, no further
  // step is scheduled.
  if (lock || lock.error() != kBusyText || std::chrono::steady_clock::now() >= wait->deadline) {
    wait->done(std::move(lock));
    return;
  }
  // The timer is copied out first because `wait` is moved into the step on the next line, after
  // which `wait->timer` can no longer be reached.
  auto timer = wait->timer;
  timer(kLockRetryInterval, [wait = std::move(wait)]() mutable { attempt(std::move(wait)); });
}

}  // namespace

void wait_for_operation_lock_async(fs::path folder, std::string_view name, std::chrono::nanoseconds limit,
                                   LockRetryTimer timer, LockWaitDone done) {
  auto wait = std::make_shared<AsyncLockWait>(AsyncLockWait{std::move(folder), std::string(name),
                                                            std::chrono::steady_clock::now() + limit,
                                                            std::move(timer), std::move(done)});
  attempt(std::move(wait));
}

Result<LockFile> open_operation_lock() {
  auto folder = update_dir();
  if (!folder) return std::unexpected(folder.error());
  return open_lock_file(*folder, kOperationLock);
}

}  // namespace kestrune::install
