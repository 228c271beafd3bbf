// The turn the takers of a run mark go by, where the file system is not the machine's
// own: NFS's emulation of flock (a preloaded library gives its answer), a taker stopped
// inside its turn, a taker killed in the middle of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "os/process.h"
#include "os/run_mark.h"
#include "os/run_mark_test_support.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kNfsFlock = std::string(KESTRUNE_FAKES_DIR) + "/nfs-flock-shim.so";
const std::string kAfterAside = std::string(KESTRUNE_FAKES_DIR) + "/after-aside-shim.so";

// Runs a program to its end with `env` added; its exit code and what it printed.
std::pair<int, std::string> run_with(std::vector<std::string> command,
                                     std::vector<std::pair<std::string, std::string>> env) {
  SpawnOptions options;
  options.program = command.front();
  options.args.assign(command.begin() + 1, command.end());
  options.set_env = std::move(env);
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  auto child = spawn(options);
  if (!child) return {-1, child.error()};
  std::string printed;
  for (int fd : {child->stdout_pipe.get(), child->stderr_pipe.get()}) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
  }
  auto code = wait_exit(*child);
  return {code ? static_cast<int>(*code) : -1, printed};
}

// Whether the process is stopped (state T), waiting for it at most a minute.
bool wait_stopped(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = kestrune::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

// Over NFS an exclusive flock needs a descriptor open for writing, which a folder never
// is. The library that gives NFS's answer bites (flock(1) on a folder fails under it),
// and under it the run mark's own tests pass: every take gets its turn.
TEST(RunMarkTurn, IsTakenWhereAnExclusiveFlockWantsAFileOpenForWriting) {
  kestrune::testing::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> nfs{{"LD_PRELOAD", kNfsFlock}};
  ASSERT_EQ(run_with({"/usr/bin/flock", dir.path().string(), "true"}, {}).first, 0) << "flock(1) on a folder";
  EXPECT_NE(run_with({"/usr/bin/flock", dir.path().string(), "true"}, nfs).first, 0)
      << "the library gives NFS's answer";
  const fs::path file = dir.path() / "file";
  kestrune::testing::write_file(file, "");
  EXPECT_EQ(run_with({"/usr/bin/flock", file.string(), "true"}, nfs).first, 0) << "a file open for writing";

  const auto [code, printed] = run_with(
      {"/proc/self/exe",
       "--gtest_filter=RunMarkTest.TheMarkLastsExactlyAsLongAsTheProgramItself:"
       "RunMarkTest.AProgramEndedByASignalOrNeverStartedLetsTheMarkGo:"
       "RunMarkTest.InspectionAndTakeAgreeOnEveryItemAndLock:"
       "RunMarkTest.InspectionAndTakeAgreeWhereNamesCannotBeExchanged:"
       "RunMarkTest.RunsRemovingTheirMarkNeverMakeTwoHolders:RunMarkTest.AMarkGoesWithItsFileUnlessARunHoldsIt"},
      nfs);
  std::printf("%s\n", printed.substr(printed.size() > 4000 ? printed.size() - 4000 : 0).c_str());
  EXPECT_EQ(code, 0) << "the run mark's tests under NFS's flock";
}

// A taker stopped inside its turn (here right after it moved a folder aside) holds the
// others off for about ten seconds only: they fail without a verdict (not "another run
// holds it"), and once it has gone the next take gets its turn.
TEST(RunMarkTurn, ATakerStoppedInItsTurnHoldsTheOthersOffWithoutAVerdict) {
  kestrune::testing::TempDir dir;
  const fs::path mark = dir.path() / "program.running";
  fs::create_directories(mark / "inner");
  auto taker = kestrune::testing::start_run_mark_taker(
      mark.string(), {{"LD_PRELOAD", kAfterAside}, {"KESTRUNE_ASIDE_SIGNAL", "STOP"}});
  ASSERT_TRUE(taker) << taker.error();
  ASSERT_TRUE(wait_stopped(taker->pid)) << "the taker stops in its turn";
  const auto start = std::chrono::steady_clock::now();
  auto refused = take_run_mark(mark);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ETIMEDOUT) << refused.error().text;
  EXPECT_GE(waited, 9s);
  auto still = run_mark_held(mark);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still) << "the inspection takes no turn";
  ::kill(taker->pid, SIGKILL);
  (void)wait_exit(*taker);
  auto taken = take_run_mark(mark);
  ASSERT_TRUE(taken) << taken.error().text;
}

// What stands at the turn file's name that is not a plain file of its own is neither
// opened nor followed nor removed; no turn is taken over it (no verdict), and once it is
// gone the turn is there again.
TEST(RunMarkTurn, AnItemOfAnotherKindAtTheTurnFileIsLeftAlone) {
  kestrune::testing::TempDir dir;
  const fs::path mark = dir.path() / "program.running";
  const fs::path turn = dir.path() / "running.lock";
  const fs::path elsewhere = dir.path() / "elsewhere";
  kestrune::testing::write_file(elsewhere, "kept");
  for (const char* kind : {"FIFO", "folder", "link", "second name"}) {
    SCOPED_TRACE(kind);
    const std::string what = kind;
    if (what == "FIFO") {
      ASSERT_EQ(::mkfifo(turn.c_str(), 0600), 0);
    } else if (what == "folder") {
      fs::create_directories(turn / "inner");
    } else if (what == "link") {
      fs::create_symlink(elsewhere, turn);
    } else {
      ASSERT_EQ(::link(elsewhere.c_str(), turn.c_str()), 0);
    }
    auto taken = take_run_mark(mark);
    EXPECT_FALSE(taken);
    if (!taken) {
      EXPECT_NE(taken.error().code, EWOULDBLOCK);
    }
    struct stat st {};
    EXPECT_EQ(::lstat(turn.c_str(), &st), 0) << "left in place";
    EXPECT_FALSE(fs::exists(fs::symlink_status(mark))) << "no mark made without a turn";
    EXPECT_EQ(kestrune::testing::read_file(elsewhere), "kept");
    if (taken) taken->reset();
    std::error_code ignored;
    fs::remove_all(turn, ignored);
    auto again = take_run_mark(mark);
    EXPECT_TRUE(again) << (again ? "" : again.error().text);
    if (again) again->reset();
    fs::remove(turn, ignored);
  }
}

}  // namespace
}  // namespace kestrune::os
