// The run mark against the kernel's own locks, with real processes: the keeper holds it
// for as long as the program runs and no longer, whatever the program leaves running.
#include "os/run_mark.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  Child start_marked(const std::string& body, const FileHandle& mark) {
    const fs::path script = dir_.path() / "program";
    kestrune::testing::write_file(script, "#!/bin/sh\n" + body);
    ::chmod(script.c_str(), 0755);
    FileHandle program(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(program);
    SpawnOptions options;
    options.program = script.string();
    options.program_fd = program.get();
    options.run_mark_fd = mark.get();
    options.stdout_mode = Stdio::Null;
    auto child = spawn(options);
    EXPECT_TRUE(child) << (child ? "" : child.error());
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
    options.run_mark_fd = taken->get();
    EXPECT_FALSE(spawn(options));
  }
  EXPECT_FALSE(held(mark));
}

// What stands at the mark's name, or locks it, without being a run's mark: no run holds
// it, and the next run takes its mark on a fresh file.
TEST_F(RunMarkTest, ItemsAndLocksThatAreNoRunsMarkAreReplaced) {
  const fs::path mark = dir_.path() / "program.running";
  const auto fresh_run = [&](const char* name) {
    EXPECT_FALSE(held(mark)) << name;
    auto taken = take_run_mark(mark);
    ASSERT_TRUE(taken) << name << ": " << taken.error().text;
    EXPECT_TRUE(held(mark)) << name;
  };
  fs::create_directory(mark);
  fresh_run("an empty folder");
  fs::remove(mark);
  fs::create_symlink(dir_.path() / "elsewhere", mark);
  fresh_run("a link");
  EXPECT_FALSE(fs::exists(dir_.path() / "elsewhere")) << "a link is never followed";
  fs::remove(mark);
  ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
  fresh_run("a FIFO");
  fs::remove(mark);
  kestrune::testing::write_file(mark, "");
  ::chmod(mark.c_str(), 0);
  fresh_run("a file without permissions");

  // A process lock of another program (a plain fcntl write lock), and a backup tool's
  // read lock.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    const int fd = ::open(mark.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(other, 0);
  started_.push_back(other);
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  fresh_run("a process lock");

  fs::remove(mark);
  kestrune::testing::write_file(mark, "");
  FileHandle reader(::open(mark.c_str(), O_RDONLY | O_CLOEXEC));
  struct flock shared {};
  shared.l_type = F_RDLCK;
  shared.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(reader.get(), F_OFD_SETLK, &shared), 0);
  EXPECT_FALSE(held(mark)) << "a read lock";
}

}  // namespace
}  // namespace kestrune::os
