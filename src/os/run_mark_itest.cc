// The run mark against the kernel's own locks, with real processes: the keeper holds it
// for as long as the program runs and no longer, whatever the program leaves running.
#include "os/run_mark.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <signal.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "os/process.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool held(const fs::path& mark) {
  auto seen = run_mark_held(mark);
  EXPECT_TRUE(seen) << (seen ? "" : seen.error().text);
  return seen && *seen;
}

// Waits (bounded) until the mark is let go; whether it was.
bool let_go(const fs::path& mark) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (held(mark)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class RunMarkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  // A script started from its open file under the mark, as the updater starts a checked
  // program.
  Child start_marked(const std::string& body, RunMark& mark) {
    const fs::path script = dir_.path() / "program";
    kestrune::testing::write_file(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    FileHandle program(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(program);
    SpawnOptions options;
    options.program = script.string();
    options.program_fd = program.get();
    options.run_mark = &mark;
    options.stdout_mode = Stdio::Null;
    auto child = spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) mark.handed_over();
    return child ? std::move(*child) : Child();
  }

  kestrune::testing::TempDir dir_;
  std::vector<pid_t> started_;
};

// The program under a mark starts with no signal blocked or ignored, whatever the
// starting thread had blocked and ignored: the end signals held off while its keeper
// splits off are its own again once it runs.
TEST_F(RunMarkTest, TheProgramStartsWithEverySignalAtItsDefault) {
  const fs::path mark = dir_.path() / "program.running";
  auto taken = take_run_mark(mark);
  ASSERT_TRUE(taken);
  const fs::path out = dir_.path() / "signals";
  sigset_t held, previous;
  sigemptyset(&held);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&held, signal);
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);
  struct sigaction ignored {}, before {};
  ignored.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignored, &before);
  Child child = start_marked("exec grep -E '^Sig(Blk|Ign)' /proc/self/status > '" + out.string() + "'\n", *taken);
  ::sigaction(SIGUSR2, &before, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(wait_exit(child).value(), 0u);
  const std::string status = kestrune::testing::read_file(out);
  for (const char* mask : {"SigBlk:", "SigIgn:"}) {
    const auto at = status.find(mask);
    ASSERT_NE(at, std::string::npos) << status;
    // The standard signals; 32 and 33 belong to the C library.
    EXPECT_EQ(std::stoull(status.substr(at + 7), nullptr, 16) & 0x7fffffffull, 0u) << status;
  }
}

TEST_F(RunMarkTest, TheMarkLastsExactlyAsLongAsTheProgramItself) {
  const fs::path mark = dir_.path() / "program.running";
  EXPECT_FALSE(held(mark)) << "no mark file";
  auto taken = take_run_mark(mark);
  ASSERT_TRUE(taken) << taken.error().text;
  EXPECT_TRUE(held(mark));
  auto second = take_run_mark(mark);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, EWOULDBLOCK) << "a second run";

  // The program leaves a process running that keeps everything it inherited, then
  // waits for a word to end with code 7. The starter lets go of its own copy of the mark,
  // as it does when it gives up waiting or ends: the keeper holds it meanwhile.
  const fs::path left = dir_.path() / "left.pid";
  const fs::path word = dir_.path() / "word";
  Child child = start_marked("sleep 600 & echo $! > '" + left.string() + "'\nwhile [ ! -e '" + word.string() +
                                 "' ]; do sleep 0.01; done\nexit 7\n",
                             *taken);
  ASSERT_GT(child.pid, 0);
  taken->reset();
  const pid_t lingering = kestrune::testing::read_pid(left);
  ASSERT_GT(lingering, 0);
  started_.push_back(lingering);
  EXPECT_TRUE(held(mark)) << "while the program runs";
  // A request to end sent to the keeper alone leaves it in place.
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
  EXPECT_TRUE(held(mark)) << "after a request to end";
  kestrune::testing::write_file(word, "");
  auto code = wait_exit(child);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 7u) << "the program's exit code, through its keeper";
  EXPECT_TRUE(process_alive(lingering));
  EXPECT_TRUE(let_go(mark)) << "the process it left running holds nothing";
  EXPECT_FALSE(fs::exists(fs::symlink_status(mark))) << "the mark file goes with its run";
  EXPECT_TRUE(take_run_mark(mark)) << "a later run";
}

TEST_F(RunMarkTest, AProgramEndedByASignalOrNeverStartedLetsTheMarkGo) {
  const fs::path mark = dir_.path() / "program.running";
  {
    auto taken = take_run_mark(mark);
    ASSERT_TRUE(taken);
    Child child = start_marked("kill -9 $$\n", *taken);
    auto code = wait_exit(child);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128u + SIGKILL);
  }
  EXPECT_TRUE(let_go(mark));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mark))) << "after a program ended by a signal";
  {
    auto taken = take_run_mark(mark);
    ASSERT_TRUE(taken);
    // Not a program at all: the start fails and nothing keeps the mark.
    const fs::path text = dir_.path() / "text";
    kestrune::testing::write_file(text, "plain words");
    FileHandle program(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
    SpawnOptions options;
    options.program = text.string();
    options.program_fd = program.get();
    options.run_mark = &*taken;
    EXPECT_FALSE(spawn(options));
  }
  EXPECT_FALSE(held(mark));
  EXPECT_FALSE(fs::exists(fs::symlink_status(mark))) << "a mark let go without a start";
}

// What may stand at the mark's name, under every kind of lock a process of the account
// may hold on it. Only a run's mark counts as a run, whatever the file's mode: the
// inspection and the take agree on every case, and a take that is not refused holds the
// mark on a file at the name, which goes when the mark is let go.
enum class MarkItem { File, ModelessFile, FolderWithContent, EmptyFolder, Fifo, Link, DanglingLink };
enum class MarkLock { None, PosixRead, OfdRead, PosixWrite, Flock, Run };

const char* mark_case_name(MarkItem item) {
  static const char* const names[] = {"file", "0000 file", "folder with content", "empty folder", "FIFO",
                                      "link to a file", "dangling link"};
  return names[static_cast<int>(item)];
}
const char* mark_case_name(MarkLock lock) {
  static const char* const names[] = {"no lock", "POSIX read lock", "OFD read lock", "POSIX write lock", "flock",
                                      "a run's mark"};
  return names[static_cast<int>(lock)];
}

// A process that holds `lock` on the item at `path` (links followed) until it is
// killed; 0 when the item cannot take that lock.
pid_t hold_mark_lock(const fs::path& path, MarkLock lock) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 0;
  const char* at = path.c_str();
  const pid_t holder = ::fork();
  if (holder == 0) {
    const bool reading = lock == MarkLock::PosixRead || lock == MarkLock::OfdRead || lock == MarkLock::Flock;
    const int fd = ::open(at, (reading ? O_RDONLY : O_RDWR) | O_NONBLOCK);
    struct flock range {};
    range.l_whence = SEEK_SET;
    range.l_type = lock == MarkLock::PosixWrite ? F_WRLCK : F_RDLCK;
    bool ok = fd >= 0;
    if (ok && lock == MarkLock::Flock) ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ok && lock == MarkLock::OfdRead) ok = ::fcntl(fd, F_OFD_SETLK, &range) == 0;
    if (ok && (lock == MarkLock::PosixRead || lock == MarkLock::PosixWrite)) ok = ::fcntl(fd, F_SETLK, &range) == 0;
    const char word = ok ? 'y' : 'n';
    (void)!::write(ready[1], &word, 1);
    if (!ok) ::_exit(0);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char word = 'n';
  const bool told = holder > 0 && ::read(ready[0], &word, 1) == 1;
  ::close(ready[0]);
  if (holder > 0 && (!told || word != 'y')) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    return 0;
  }
  return holder;
}

// What the inspection and the take of one process of the account made of a mark.
struct MarkJudgement {
  int stage = 0;           // how far the judging got (5: all of it)
  int error = 0;           // a failure to look or to take
  bool seen = false;       // the inspection: a run holds it
  bool busy = false;       // the take: refused as another run's
  bool regular = false;    // taken: a file stands at the name
  bool held_after = false; // taken: the inspection sees it held
  bool second_busy = false;
  bool gone_after = false; // taken and let go: the file went
};

// Judges the mark at `mark` in a process of `account` (an account that root is not:
// root opens every file whatever its mode). With `run`, that process takes the mark on
// `locked` first, as a run does; with `modeless`, it then takes the mark file's mode away.
MarkJudgement judge_as(uid_t account, const fs::path& mark, const fs::path& locked, bool run, bool modeless) {
  MarkJudgement j;
  int answer[2];
  if (::pipe2(answer, O_CLOEXEC) != 0) return j;
  const pid_t judge = ::fork();
  if (judge == 0) {
    if (account != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setresgid(account, account, account) != 0 ||
                                   ::setresuid(account, account, account) != 0)) {
      ::_exit(2);
    }
    RunMark running;
    [&] {
      if (run) {
        auto taken = take_run_mark(locked);
        if (!taken) return void(j.error = taken.error().code);
        running = std::move(*taken);
      }
      if (modeless && ::chmod(mark.c_str(), 0) != 0) return void(j.error = errno);
      j.stage = 1;
      auto seen = run_mark_held(mark);
      if (!seen) return void(j.error = seen.error().code);
      j.seen = *seen;
      j.stage = 2;
      auto taken = take_run_mark(mark);
      if (!taken) {
        j.busy = taken.error().code == EWOULDBLOCK;
        if (!j.busy) j.error = taken.error().code;
        j.stage = 5;
        return;
      }
      j.stage = 3;
      struct stat st {};
      j.regular = ::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      auto held_after = run_mark_held(mark);
      j.held_after = held_after && *held_after;
      auto second = take_run_mark(mark);
      j.second_busy = !second && second.error().code == EWOULDBLOCK;
      j.stage = 4;
      taken->reset();
      j.gone_after = ::lstat(mark.c_str(), &st) != 0 && errno == ENOENT;
      j.stage = 5;
    }();
    (void)!::write(answer[1], &j, sizeof j);
    ::_exit(0);
  }
  ::close(answer[1]);
  if (judge > 0 && ::read(answer[0], &j, sizeof j) != sizeof j) j = MarkJudgement{};
  ::close(answer[0]);
  if (judge > 0) ::waitpid(judge, nullptr, 0);
  return j;
}

// Gives the case's items to the account.
void give_to(uid_t account, const fs::path& folder) {
  if (account == ::geteuid()) return;
  ASSERT_EQ(::lchown(folder.c_str(), account, account), 0);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), account, account), 0) << entry.path();
  }
}

TEST_F(RunMarkTest, InspectionAndTakeAgreeOnEveryItemAndLock) {
  // Run as root, the judging is done by an unprivileged account, which the case
  // folders belong to.
  const uid_t account = ::geteuid() == 0 ? 65534 : ::geteuid();
  if (account != ::geteuid()) ::chmod(dir_.path().c_str(), 0711);
  int cases = 0, judged = 0;
  for (MarkItem item : {MarkItem::File, MarkItem::ModelessFile, MarkItem::FolderWithContent, MarkItem::EmptyFolder,
                        MarkItem::Fifo, MarkItem::Link, MarkItem::DanglingLink}) {
    for (MarkLock lock : {MarkLock::None, MarkLock::PosixRead, MarkLock::OfdRead, MarkLock::PosixWrite,
                          MarkLock::Flock, MarkLock::Run}) {
      SCOPED_TRACE(std::string(mark_case_name(item)) + ", " + mark_case_name(lock));
      const fs::path folder = dir_.path() / ("case-" + std::to_string(cases++));
      fs::create_directory(folder);
      ::chmod(folder.c_str(), 0700);
      const fs::path mark = folder / "program.running";
      const fs::path target = folder / "elsewhere";
      switch (item) {
        case MarkItem::File:
        case MarkItem::ModelessFile:
          kestrune::testing::write_file(mark, "");
          ::chmod(mark.c_str(), 0600);
          break;
        case MarkItem::FolderWithContent:
          fs::create_directories(mark / "inner");
          kestrune::testing::write_file(mark / "inner/file", "words");
          break;
        case MarkItem::EmptyFolder:
          fs::create_directory(mark);
          break;
        case MarkItem::Fifo:
          ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
          break;
        case MarkItem::Link:
          kestrune::testing::write_file(target, "kept");
          ::chmod(target.c_str(), 0600);
          fs::create_symlink(target, mark);
          break;
        case MarkItem::DanglingLink:
          fs::create_symlink(target, mark);
          break;
      }
      give_to(account, folder);
      // The lock is on the item the name leads to; a run's mark on a linked file is that
      // file's own mark.
      const fs::path locked = item == MarkItem::Link ? target : mark;
      const bool file = item == MarkItem::File || item == MarkItem::ModelessFile || item == MarkItem::Link;
      pid_t holder = 0;
      if (lock == MarkLock::Run && !file) continue;
      if (lock != MarkLock::None && lock != MarkLock::Run) {
        holder = hold_mark_lock(locked, lock);
        if (holder == 0) continue;  // no such lock on this item
        started_.push_back(holder);
      }
      ++judged;
      const bool expected = lock == MarkLock::Run && (item == MarkItem::File || item == MarkItem::ModelessFile);
      const MarkJudgement j =
          judge_as(account, mark, locked, lock == MarkLock::Run, item == MarkItem::ModelessFile);
      ASSERT_EQ(j.stage, 5) << "error " << j.error;
      EXPECT_EQ(j.error, 0);
      EXPECT_EQ(j.seen, expected) << "inspection";
      EXPECT_EQ(j.busy, j.seen) << "the take agrees with the inspection";
      if (!j.busy) {
        EXPECT_TRUE(j.regular) << "the mark is a file at the name";
        EXPECT_TRUE(j.held_after);
        EXPECT_TRUE(j.second_busy) << "a second run";
        EXPECT_TRUE(j.gone_after) << "let go, the mark file goes";
      }
      if (item == MarkItem::Link) {
        EXPECT_EQ(kestrune::testing::read_file(target), "kept") << "a link is never followed";
      } else if (item == MarkItem::DanglingLink) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing made there";
      }
      // Nothing is left beside the mark: no fresh file, nothing that stood in the way.
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "program.running" || name == "elsewhere") << name;
      }
      if (holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
      }
    }
  }
  std::printf("%d cases judged by uid %u\n", judged, static_cast<unsigned>(account));
}

// Runs that end and remove their mark file while others take it: every run that takes
// the mark holds it on the file at the name, alone, however the removals fall.
TEST_F(RunMarkTest, RunsRemovingTheirMarkNeverMakeTwoHolders) {
  const fs::path mark = dir_.path() / "program.running";
  const fs::path owner = dir_.path() / "owner";
  std::atomic<int> taken{0}, together{0};
  std::vector<std::thread> runs;
  for (int t = 0; t < 4; ++t) {
    runs.emplace_back([&] {
      for (int round = 0; round < 3000; ++round) {
        auto mine = take_run_mark(mark);
        if (!mine) continue;
        ++taken;
        // Only one holder at a time may make this file.
        FileHandle sole(::open(owner.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        if (!sole) {
          ++together;
          continue;
        }
        ::unlink(owner.c_str());
      }
    });
  }
  for (auto& run : runs) run.join();
  std::printf("%d marks taken, %d beside another holder\n", taken.load(), together.load());
  EXPECT_GT(taken.load(), 0);
  EXPECT_EQ(together.load(), 0);
}

// What goes with the file it marks: a mark no run holds, never a held one.
TEST_F(RunMarkTest, AMarkGoesWithItsFileUnlessARunHoldsIt) {
  const fs::path mark = dir_.path() / "program.running";
  auto removed = remove_idle_run_mark(mark);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed) << "no mark file";
  kestrune::testing::write_file(mark, "");
  removed = remove_idle_run_mark(mark);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(mark))) << "a mark left by a run that was killed";
  auto run = take_run_mark(mark);
  ASSERT_TRUE(run);
  removed = remove_idle_run_mark(mark);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_TRUE(held(mark)) << "a held mark stays";
}

// The keeper splits off without the program's fork handlers: only the start's own fork
// runs them.
int keeper_fork_counter = -1;
void count_keeper_fork() {
  if (keeper_fork_counter >= 0) (void)!::write(keeper_fork_counter, "p", 1);
}

TEST_F(RunMarkTest, TheKeeperSplitsOffWithoutTheForkHandlers) {
  int counted[2];
  ASSERT_EQ(::pipe2(counted, O_CLOEXEC | O_NONBLOCK), 0);
  keeper_fork_counter = counted[1];
  static const int registered = ::pthread_atfork(count_keeper_fork, nullptr, count_keeper_fork);
  ASSERT_EQ(registered, 0);
  auto mark = take_run_mark(dir_.path() / "program.running");
  ASSERT_TRUE(mark);
  Child child = start_marked("exit 0\n", *mark);
  auto code = wait_exit(child);
  keeper_fork_counter = -1;
  ASSERT_TRUE(code);
  char runs[16];
  const ssize_t n = ::read(counted[0], runs, sizeof runs);
  ::close(counted[0]);
  ::close(counted[1]);
  EXPECT_EQ(n, 2) << "once before the start's fork, once in its child";
}

}  // namespace
}  // namespace kestrune::os
