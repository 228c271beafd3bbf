/*
 * Tests the lock functions against real files in the test's root folder, and against the
 * `update-storage` tool running as a separate process. The tests check which paths and files are
 * refused without being changed, and that locks are not re-entrant but are independent per name.
 * They check that a lock frees when its `LockFile` is destroyed or its process ends, how the
 * synchronous and timer-driven waits retry, and that a released lock is free even while a freshly
 * forked child holds copies of this process's descriptors.
 */
#include "install/storage/locks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"
#include "install/files/updater_files.h"
#include "install/storage/update_dir.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
using testing::StorageTest;
namespace fs = std::filesystem;

// The tool's folder comes from the `KESTRUNE_TOOLS_DIR` build definition.
const std::string kTool = std::string(KESTRUNE_TOOLS_DIR) + "/update-storage";

class LocksTest : public StorageTest {};

// Starts `update-storage` with the test's data folders and gives the child with its
// standard output and standard error piped.
os::Child start_tool(std::vector<std::string> args) {
  os::SpawnOptions options;
  options.program = kTool;
  options.args = std::move(args);
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Pipe;
  auto child = os::spawn(options);
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

// Reads one byte at a time so nothing past the newline is taken from the pipe. It returns what it
// has, without the newline, at end of file or on a read error.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Returns only at end of file, that is once every write end of the pipe is closed, usually when
// the child has ended.
std::string read_all(int fd) {
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

TEST_F(LocksTest, LinkedPathsAreRefusedBeforeAnythingIsOpened) {
  const fs::path real = root_ / "real";
  fs::create_directories(real / "inner");
  fs::create_symlink(real, root_ / "junction");
  fs::create_symlink(real / "target.lock", real / "linked.lock");
  struct Case {
    fs::path folder;
    std::string name;
    std::string error;
  };
  // The first two cases reach the file through a linked folder, once as a parent and once as a
  // grandparent. The third names a linked file. The fourth shows that a missing folder is an open
  // failure, not a link refusal.
  const Case cases[] = {
      {root_ / "junction" / "inner", "operation.lock", std::string(kLinkedPathText)},
      {root_ / "junction", "operation.lock", std::string(kLinkedPathText)},
      {real, "linked.lock", std::string(kLinkedPathText)},
      {real / "missing", "operation.lock", std::string(kCannotOpenLockText)},
  };
  for (const Case& c : cases) {
    auto lock = open_lock_file(c.folder, c.name);
    ASSERT_FALSE(lock) << c.folder / c.name;
    EXPECT_EQ(error_of(lock), c.error) << c.folder / c.name;
  }
  // Nothing was created through the links, and the missing folder stays missing.
  EXPECT_FALSE(fs::exists(real / "operation.lock"));
  EXPECT_FALSE(fs::exists(real / "inner" / "operation.lock"));
  EXPECT_FALSE(fs::exists(real / "target.lock"));
  EXPECT_FALSE(fs::exists(real / "missing"));
  // A path whose parts do not exist yet is not a linked path.
  EXPECT_TRUE(reject_linked_path(real / "not-yet" / "there"));
}

TEST_F(LocksTest, UnsafeLockFilesAreRefusedAndLeftUntouched) {
  write(root_ / "one-byte.lock", "x");
  write(root_ / "twice.lock", "");
  fs::create_hard_link(root_ / "twice.lock", root_ / "other-name");
  fs::create_directory(root_ / "folder.lock");
  // A 10 s wait still answers at once, because an unsafe file is not contention. An empty file
  // with a second hard link is refused just like one with content.
  for (const std::string name : {"one-byte.lock", "twice.lock"}) {
    auto lock = lock_with_deadline(root_, name, 10s);
    ASSERT_FALSE(lock) << name;
    EXPECT_EQ(error_of(lock), kUnsafeLockText) << name;
  }
  EXPECT_EQ(read(root_ / "one-byte.lock"), "x");
  EXPECT_EQ(fs::hard_link_count(root_ / "twice.lock"), 2u);
  // A folder in place of the lock file fails when it is opened, before any safety check.
  EXPECT_EQ(error_of(open_lock_file(root_, "folder.lock")), kCannotOpenLockText);
}

TEST_F(LocksTest, ALockIsHeldUntilItsHandleCloses) {
  auto held = open_lock_file(root_, kOperationLock);
  ASSERT_TRUE(held);
  EXPECT_EQ(fs::file_size(root_ / kOperationLock), 0u);

  // Not re-entrant: the same process asking again is contention.
  EXPECT_EQ(error_of(open_lock_file(root_, kOperationLock)), kBusyText);
  EXPECT_EQ(error_of(lock_with_deadline(root_, kOperationLock, 0s)), kBusyText);
  // Other lock files are independent.
  EXPECT_TRUE(open_lock_file(root_, kUpdaterLock));

  // Assigning a failure destroys the held `LockFile`, which releases the lock; the text itself is
  // not used.
  held = fail("released");
  EXPECT_TRUE(open_lock_file(root_, kOperationLock));
}

TEST_F(LocksTest, AWaitTakesTheLockOnceItsHolderLetsGo) {
  auto held = open_lock_file(root_, kUpdaterLock);
  ASSERT_TRUE(held);
  // The lock frees after about 300 ms, so the 10 s wait succeeds on roughly its third or fourth
  // 100 ms retry.
  std::thread releaser([&held] {
    std::this_thread::sleep_for(300ms);
    held = fail("released");
  });
  auto waited = lock_with_deadline(root_, kUpdaterLock, 10s);
  releaser.join();
  EXPECT_TRUE(waited) << waited.error();
}

TEST_F(LocksTest, TheAsynchronousWaitRetriesOnlyThroughItsTimer) {
  auto held = open_lock_file(root_, kOperationLock);
  ASSERT_TRUE(held);

  // The test is the timer: it runs each scheduled retry itself.
  std::function<void()> scheduled;
  std::chrono::milliseconds requested_delay{0};
  // The timer stores the step instead of running it, so a retry happens only when the test calls
  // it.
  auto timer = [&](std::chrono::milliseconds delay, std::function<void()> step) {
    requested_delay = delay;
    scheduled = std::move(step);
  };
  std::optional<Result<LockFile>> answer;
  auto done = [&](Result<LockFile> result) { answer = std::move(result); };

  wait_for_operation_lock_async(root_, kOperationLock, 180s, timer, done);
  EXPECT_FALSE(answer);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(requested_delay, kLockRetryInterval);

  // Clearing `scheduled` before the retry runs shows whether that retry scheduled another.
  auto retry = std::exchange(scheduled, nullptr);
  retry();  // still busy: another retry is scheduled
  EXPECT_FALSE(answer);
  ASSERT_TRUE(scheduled);

  held = fail("released");
  std::exchange(scheduled, nullptr)();
  ASSERT_TRUE(answer);
  ASSERT_TRUE(*answer);
  EXPECT_FALSE(scheduled);

  // With no time left, a busy lock answers the contention text at once.
  Result<LockFile> taken = std::move(*answer);
  answer.reset();
  // With a zero limit, the first busy attempt already finds the deadline passed, so `done` runs
  // before this call returns and the timer is never used.
  wait_for_operation_lock_async(root_, kOperationLock, 0s, timer, done);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), kBusyText);
  EXPECT_FALSE(scheduled);

  // Any other failure is answered at once, however long the limit.
  answer.reset();
  write(root_ / "unsafe.lock", "x");
  wait_for_operation_lock_async(root_, "unsafe.lock", 180s, timer, done);
  ASSERT_TRUE(answer);
  EXPECT_EQ(error_of(*answer), kUnsafeLockText);
}

TEST_F(LocksTest, ALockHeldByAnotherProcessEndsWithThatProcess) {
  os::Child holder = start_tool({"lock", std::string(kOperationLock)});
  // Reading the announcement waits until the child holds the lock, so the checks below do not race
  // its start.
  const std::string announced = read_line(holder.stdout_pipe.get());
  ASSERT_TRUE(announced.starts_with("Holding operation.lock")) << announced << read_all(holder.stderr_pipe.get());

  auto dir = select_update_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(error_of(open_lock_file(*dir, kOperationLock)), kBusyText);
  // `open_operation_lock` reaches the same file through the update directory it chooses itself.
  EXPECT_EQ(error_of(open_operation_lock()), kBusyText);

  // A second holder in another process is refused with the same text.
  os::Child second = start_tool({"lock", std::string(kOperationLock)});
  // `read_all` returns once the second tool has ended, so its exit status is ready to collect.
  EXPECT_EQ(read_all(second.stderr_pipe.get()), std::string(kBusyText) + "\n");
  EXPECT_EQ(os::wait_exit(second).value(), 1u);

  // Ending the holder releases its lock, which this process can then take.
  os::kill_tree(holder);
  EXPECT_TRUE(open_lock_file(*dir, kOperationLock));
}

// A child that another thread has started and that has not yet run its own program:
// it holds a copy of every descriptor of this process, close-on-exec or not, until it
// is let go (then it ends without running anything).
class StartingChild {
 public:
  // The fork happens on another thread, as a child started elsewhere in the program would be. The
  // child closes its copy of the write end, so that once the parent's copy closes, its read
  // returns end of file and it exits.
  StartingChild() {
    int gate[2];
    // If the pipe cannot be made, `pid_` stays -1 and `started()` reports false.
    if (::pipe2(gate, O_CLOEXEC) != 0) return;
    std::thread([&] {
      pid_ = ::fork();
      if (pid_ == 0) {
        ::close(gate[1]);
        char byte = 0;
        (void)!::read(gate[0], &byte, 1);
        ::_exit(0);
      }
    }).join();
    ::close(gate[0]);
    release_ = gate[1];
  }
  // Closing the write end lets the child end, and `waitpid` then reaps it.
  ~StartingChild() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

TEST_F(LocksTest, AReleasedLockIsFreeWhileAStartingChildHoldsACopyOfItsDescriptor) {
  struct Case {
    const char* name;
    // `shared_ptr<void>` erases the lock's type, so the different kinds of hold fit one table.
    std::function<std::shared_ptr<void>()> hold;  // the held lock, or null
    std::function<bool()> next_taker;             // true when it gets the lock
  };
  // Moves a successful result into shared ownership and turns a failure into null.
  const auto held = [](auto lock) -> std::shared_ptr<void> {
    if (!lock) return nullptr;
    return std::make_shared<std::decay_t<decltype(*lock)>>(std::move(*lock));
  };
  const Case cases[] = {
      {"operation.lock", [&] { return held(open_lock_file(root_, kOperationLock)); },
       [&] { return open_lock_file(root_, kOperationLock).has_value(); }},
      {"updater.lock after a wait", [&] { return held(lock_with_deadline(root_, kUpdaterLock, 0s)); },
       [&] { return lock_with_deadline(root_, kUpdaterLock, 0s).has_value(); }},
      {"folder held by a writer", [&] { return held(hold_folder_for_writing(root_)); },
       [&] { return hold_folder_for_removal(root_).has_value(); }},
      {"folder held by the removal", [&] { return held(hold_folder_for_removal(root_)); },
       [&] { return hold_folder_for_writing(root_, 0s).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<void> lock = c.hold();
    ASSERT_TRUE(lock);
    // A taker that succeeds here would mean the hold never took effect.
    ASSERT_FALSE(c.next_taker()) << "the lock is not held";
    StartingChild child;
    ASSERT_TRUE(child.started());
    // The release happens while the child still holds its copy of the descriptor. The next taker
    // succeeds only because the release unlocks the lock rather than merely closing its
    // descriptor.
    lock.reset();
    EXPECT_TRUE(c.next_taker()) << "the starting child kept the released lock";
  }
}

TEST_F(LocksTest, TheToolShowsTheChosenUpdateDirectory) {
  os::Child status = start_tool({"status"});
  // `status` prints the chosen update directory and a newline, and exits with 0.
  EXPECT_EQ(read_all(status.stdout_pipe.get()), (data_home() / "Kestrune/data/desktop-update").string() + "\n");
  EXPECT_EQ(os::wait_exit(status).value(), 0u);
}

}  // namespace
}  // namespace kestrune::install
