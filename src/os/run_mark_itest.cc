// The run mark against the kernel's own locks, with real processes: the keeper holds it
// for as long as the program runs and no longer, whatever the program leaves running.
#include "os/run_mark.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <signal.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "os/fuse_test_support.h"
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
enum class MarkItem {
  File,
  ModelessFile,
  FolderWithContent,
  EmptyFolder,
  Fifo,
  Link,
  DanglingLink,
  LinkToFolder,
  HardLink
};
enum class MarkLock { None, PosixRead, OfdRead, PosixWrite, Flock, Run };

const char* mark_case_name(MarkItem item) {
  static const char* const names[] = {"file",           "0000 file",     "folder with content",
                                      "empty folder",   "FIFO",          "link to a file",
                                      "dangling link",  "link to a folder", "second name of a 0400 file elsewhere"};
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
      j.regular = ::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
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

std::string mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

// Every item under every lock, judged in folders below `root` by an unprivileged
// account when this runs as root (then `root` must let that account through); the
// number of cases judged. `started` collects the lock holders for the tear-down.
int judge_every_case(const fs::path& root, std::vector<pid_t>& started) {
  const uid_t account = ::geteuid() == 0 ? 65534 : ::geteuid();
  int cases = 0, judged = 0;
  for (MarkItem item : {MarkItem::File, MarkItem::ModelessFile, MarkItem::FolderWithContent, MarkItem::EmptyFolder,
                        MarkItem::Fifo, MarkItem::Link, MarkItem::DanglingLink, MarkItem::LinkToFolder,
                        MarkItem::HardLink}) {
    for (MarkLock lock : {MarkLock::None, MarkLock::PosixRead, MarkLock::OfdRead, MarkLock::PosixWrite,
                          MarkLock::Flock, MarkLock::Run}) {
      SCOPED_TRACE(std::string(mark_case_name(item)) + ", " + mark_case_name(lock));
      const fs::path folder = root / ("case-" + std::to_string(cases++));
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
          EXPECT_EQ(::mkfifo(mark.c_str(), 0600), 0);
          break;
        case MarkItem::Link:
          kestrune::testing::write_file(target, "kept");
          ::chmod(target.c_str(), 0600);
          fs::create_symlink(target, mark);
          break;
        case MarkItem::DanglingLink:
          fs::create_symlink(target, mark);
          break;
        case MarkItem::LinkToFolder:
          fs::create_directory(target);
          kestrune::testing::write_file(target / "file", "kept");
          fs::create_symlink(target, mark);
          break;
        case MarkItem::HardLink:
          kestrune::testing::write_file(target, "kept");
          ::chmod(target.c_str(), 0400);
          EXPECT_EQ(::link(target.c_str(), mark.c_str()), 0);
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
        started.push_back(holder);
      }
      ++judged;
      const bool expected = lock == MarkLock::Run && (item == MarkItem::File || item == MarkItem::ModelessFile);
      const MarkJudgement j =
          judge_as(account, mark, locked, lock == MarkLock::Run, item == MarkItem::ModelessFile);
      EXPECT_EQ(j.stage, 5) << "error " << j.error << " (" << std::strerror(j.error) << ")";
      EXPECT_EQ(j.error, 0);
      EXPECT_EQ(j.seen, expected) << "inspection";
      EXPECT_EQ(j.busy, j.seen) << "the take agrees with the inspection";
      if (j.stage == 5 && !j.busy) {
        EXPECT_TRUE(j.regular) << "the mark is a file of its own at the name";
        EXPECT_TRUE(j.held_after);
        EXPECT_TRUE(j.second_busy) << "a second run";
        EXPECT_TRUE(j.gone_after) << "let go, the mark file goes";
      }
      if (item == MarkItem::Link || item == MarkItem::HardLink) {
        EXPECT_EQ(kestrune::testing::read_file(target), "kept") << "nothing is changed through a link";
        EXPECT_EQ(mode_of(target), item == MarkItem::HardLink ? "0400" : "0600") << "nor its mode";
      } else if (item == MarkItem::LinkToFolder) {
        EXPECT_EQ(kestrune::testing::read_file(target / "file"), "kept") << "a link is never followed";
      } else if (item == MarkItem::DanglingLink) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "nothing made there";
      }
      // Nothing is left beside the mark and the takers' turn file: no fresh file,
      // nothing that stood in the way.
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        EXPECT_TRUE(name == "program.running" || name == "elsewhere" || name == "running.lock") << name;
      }
      if (holder > 0) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
      }
    }
  }
  std::printf("%d cases judged by uid %u\n", judged, static_cast<unsigned>(account));
  return judged;
}

TEST_F(RunMarkTest, InspectionAndTakeAgreeOnEveryItemAndLock) {
  // Run as root, the judging is done by an unprivileged account, which the case
  // folders belong to.
  if (::geteuid() == 0) ::chmod(dir_.path().c_str(), 0711);
  EXPECT_GT(judge_every_case(dir_.path(), started_), 0);
}

// Where the file system cannot exchange two names, whatever stands at the mark's name
// is still cleared out of the way: the same cases, judged the same way.
TEST_F(RunMarkTest, InspectionAndTakeAgreeWhereNamesCannotBeExchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  ::chmod(dir_.path().c_str(), 0711);
  kestrune::testing::FuseFolder fuse(dir_.path() / "backing", dir_.path() / "fuse");
  if (fuse.lacking()) GTEST_SKIP() << fuse.why_not();
  ASSERT_TRUE(fuse.mounted()) << fuse.why_not();
  ::chmod((dir_.path() / "fuse").c_str(), 0711);
  // The premise: no exchange of two names here.
  const fs::path a = dir_.path() / "fuse/a", b = dir_.path() / "fuse/b";
  kestrune::testing::write_file(a, "");
  kestrune::testing::write_file(b, "");
  EXPECT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
  EXPECT_EQ(errno, EINVAL);
  fs::remove(a);
  fs::remove(b);
  EXPECT_GT(judge_every_case(dir_.path() / "fuse", started_), 0);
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

// Four takers at once over whatever stands at the name, round after round: in every
// round one of them takes the mark (none is told "busy" while nobody holds it), only one
// holds it at a time, the file it holds stays at the name for as long as it holds it,
// and once all have let go nothing is left beside what stood there first.
TEST_F(RunMarkTest, FourTakersAtOnceKeepEveryPromiseOverWhateverStandsAtTheName) {
  constexpr int kTakers = 4;
  constexpr int kRounds = 1000;
  // A loaded machine gets through fewer rounds; every round run counts in full.
  constexpr auto kTimePerKind = 40s;
  constexpr int kFewestRounds = 100;
  enum class Junk { Fifo, LinkToFile, LinkToFolder, FolderWithContent, SecondName };
  const std::pair<Junk, const char*> kinds[] = {{Junk::Fifo, "FIFO"},
                                                {Junk::LinkToFile, "link to a file"},
                                                {Junk::LinkToFolder, "link to a folder"},
                                                {Junk::FolderWithContent, "folder with content"},
                                                {Junk::SecondName, "second name of a file elsewhere"}};
  const fs::path mark = dir_.path() / "program.running";
  const fs::path file = dir_.path() / "elsewhere";
  const fs::path folder = dir_.path() / "folder-elsewhere";
  kestrune::testing::write_file(file, "kept");
  ::chmod(file.c_str(), 0400);
  fs::create_directory(folder);
  kestrune::testing::write_file(folder / "file", "kept");
  int violations = 0;
  for (const auto& [junk, name] : kinds) {
    std::atomic<int> holding{0}, together{0}, lost_name{0}, failures{0}, taken_in_round{0};
    int rounds_without_holder = 0, left_behind = 0;
    std::atomic<bool> stop{false};
    std::barrier start(kTakers + 1), end(kTakers + 1);
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
      takers.emplace_back([&] {
        for (;;) {
          start.arrive_and_wait();
          if (stop) return;
          auto mine = take_run_mark(mark);
          if (mine) {
            ++taken_in_round;
            if (holding.fetch_add(1) != 0) ++together;
            // Held a moment while the others try; the file stays at the name all along.
            for (int look = 0; look < 3; ++look) {
              struct stat held {}, named {};
              if (::fstat(mine->get(), &held) != 0 || held.st_nlink == 0 || ::lstat(mark.c_str(), &named) != 0 ||
                  named.st_ino != held.st_ino || named.st_dev != held.st_dev) {
                ++lost_name;
                break;
              }
              std::this_thread::yield();
            }
            holding.fetch_sub(1);
            mine->reset();
          } else if (mine.error().code != EWOULDBLOCK) {
            ++failures;
          }
          end.arrive_and_wait();
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + kTimePerKind;
    int rounds = 0;
    for (; rounds < kRounds && (rounds < kFewestRounds || std::chrono::steady_clock::now() < deadline); ++rounds) {
      // Nothing here may end the test while the takers wait for the next round.
      std::error_code made;
      switch (junk) {
        case Junk::Fifo:
          EXPECT_EQ(::mkfifo(mark.c_str(), 0600), 0);
          break;
        case Junk::LinkToFile:
          fs::create_symlink(file, mark, made);
          break;
        case Junk::LinkToFolder:
          fs::create_symlink(folder, mark, made);
          break;
        case Junk::FolderWithContent:
          fs::create_directories(mark / "inner", made);
          EXPECT_EQ(::close(::open((mark / "inner/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
          break;
        case Junk::SecondName:
          EXPECT_EQ(::link(file.c_str(), mark.c_str()), 0);
          break;
      }
      EXPECT_FALSE(made) << made.message();
      taken_in_round = 0;
      start.arrive_and_wait();
      end.arrive_and_wait();
      if (taken_in_round == 0) ++rounds_without_holder;
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const fs::path at = entry.path();
        if (at == file || at == folder || at.filename() == "running.lock") continue;
        ++left_behind;
        std::error_code ignored;
        fs::remove_all(at, ignored);
      }
    }
    stop = true;
    start.arrive_and_wait();
    for (auto& taker : takers) taker.join();
    std::printf("%s, %d rounds of %d takers: %d held beside another, %d lost the name of the file they held, %d rounds "
                "without a holder, %d items left behind, %d failures\n",
                name, rounds, kTakers, together.load(), lost_name.load(), rounds_without_holder, left_behind,
                failures.load());
    const int found = together + lost_name + rounds_without_holder + left_behind + failures;
    EXPECT_EQ(found, 0) << name;
    violations += found;
  }
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(kestrune::testing::read_file(file), "kept");
  EXPECT_EQ(mode_of(file), "0400");
  EXPECT_EQ(kestrune::testing::read_file(folder / "file"), "kept");
}

// A folder at the mark's name that holds mount points (a file system of its own, and a
// folder of this file system bound there): the take clears the name without removing
// anything of the mounts, and the inspection and the take change nothing outside.
TEST_F(RunMarkTest, ClearingTheNameNeverCrossesAMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path mark = dir_.path() / "program.running";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  kestrune::testing::write_file(outside / "file", "kept");
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  // In a mount namespace of its own, which goes with the process: nothing stays mounted.
  const pid_t mounter = ::fork();
  if (mounter == 0) {
    char word[64] = "skip: no mount namespace";
    [&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
      fs::create_directories(mark / "mounted");
      fs::create_directories(mark / "bound");
      kestrune::testing::write_file(mark / "own", "words");
      if (::mount("tmpfs", (mark / "mounted").c_str(), "tmpfs", 0, "size=1m") != 0 ||
          ::mount(outside.c_str(), (mark / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::snprintf(word, sizeof word, "skip: cannot mount");
        return;
      }
      kestrune::testing::write_file(mark / "mounted/file", "kept");
      auto seen = run_mark_held(mark);
      auto taken = take_run_mark(mark);
      struct stat st {};
      const bool regular = ::lstat(mark.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      int kept = 0;
      for (const auto& entry : fs::directory_iterator(dir_.path())) {
        const std::string name = entry.path().filename();
        if (name.starts_with(".tmp")) {
          kept += kestrune::testing::read_file(entry.path() / "mounted/file") == "kept" ? 1 : 0;
          kept += kestrune::testing::read_file(entry.path() / "bound/file") == "kept" ? 1 : 0;
          kept += fs::exists(entry.path() / "own") ? 10 : 0;  // its own content goes
          ::umount2((entry.path() / "mounted").c_str(), MNT_DETACH);
          ::umount2((entry.path() / "bound").c_str(), MNT_DETACH);
          std::error_code ignored;
          fs::remove_all(entry.path(), ignored);
        }
      }
      std::snprintf(word, sizeof word, "seen %d taken %d regular %d kept %d", seen && *seen ? 1 : 0,
                    taken ? 1 : taken.error().code, regular ? 1 : 0, kept);
    }();
    (void)!::write(answer[1], word, sizeof word);
    ::_exit(0);
  }
  ASSERT_GT(mounter, 0);
  ::close(answer[1]);
  char word[64] = {};
  const bool told = ::read(answer[0], word, sizeof word) == sizeof word;
  ::close(answer[0]);
  ::waitpid(mounter, nullptr, 0);
  ASSERT_TRUE(told);
  const std::string said = word;
  if (said.starts_with("skip")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "seen 0 taken 1 regular 1 kept 2") << "both mounts' files kept, the folder's own file removed";
  EXPECT_EQ(kestrune::testing::read_file(outside / "file"), "kept");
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
