#pragma once

// The update directory's file locks: `updater.lock`, `operation.lock` and
// `window.lock`. A lock is an open, exclusively locked, empty file; it is held
// while the `LockFile` lives and released when it is destroyed or its holder ends.
// Release unlocks before it closes, so a child that another thread is starting at
// that moment, holding a copy of the descriptor, does not keep the lock.
// Locks are not re-entrant: a second open of a held lock file in the same process
// is contention like any other.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "install/files/updater_files.h"
#include "os/file_lock.h"

namespace kestrune::install {

inline constexpr std::string_view kUpdaterLock = "updater.lock";
inline constexpr std::string_view kOperationLock = "operation.lock";
inline constexpr std::string_view kWindowLock = "window.lock";

// Contention is recognised everywhere by comparing the whole text.
inline constexpr std::string_view kBusyText =
    "A desktop update or sensor operation is in progress. Try again shortly.";
inline constexpr std::string_view kCannotOpenLockText = "Cannot open the desktop operation lock.";
inline constexpr std::string_view kUnsafeLockText = "The desktop operation lock is unsafe.";

// Every wait on a lock retries at this pace.
inline constexpr std::chrono::milliseconds kLockRetryInterval{100};

struct LockFile {
  os::FileLock handle;
};

// One attempt, without waiting, at the lock file `name` in `folder`.
Result<LockFile> open_lock_file(const std::filesystem::path& folder, std::string_view name);

// Retries `open_lock_file` every 100 ms while it reports contention, until
// `timeout` has passed (a zero timeout makes exactly one attempt).
Result<LockFile> lock_with_deadline(const std::filesystem::path& folder, std::string_view name,
                                    std::chrono::nanoseconds timeout);

// Runs `step` once `delay` has passed, without holding a thread meanwhile. The
// asynchronous run time that calls `wait_for_operation_lock_async` supplies it
// (for instance as a main-loop timer).
using LockRetryTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> step)>;
using LockWaitDone = std::function<void(Result<LockFile>)>;

// The asynchronous twin of `lock_with_deadline`: tries the lock now and, while it
// is busy and the limit has not passed, again after each 100 ms pause scheduled on
// `timer`. `done` is called exactly once, with the lock or the failure text.
void wait_for_operation_lock_async(std::filesystem::path folder, std::string_view name,
                                   std::chrono::nanoseconds limit, LockRetryTimer timer, LockWaitDone done);

// `operation.lock` in this process's update directory, one attempt.
Result<LockFile> open_operation_lock();

}  // namespace kestrune::install
