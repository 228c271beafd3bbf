#include "os/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing.h"

namespace kestrune::os {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kFakeSensorProgram = std::string(KESTRUNE_FAKES_DIR) + "/fake-sensor";

std::string read_to_end(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string run_sh(const std::string& script, SpawnOptions options = {}) {
  options.program = "/bin/sh";
  options.args = {"-c", script};
  auto child = spawn(options);
  EXPECT_TRUE(child.has_value()) << child.error();
  std::string out = read_to_end(child->stdout_pipe);
  EXPECT_TRUE(wait_exit(*child).has_value());
  return out;
}

std::string proc_status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  }
  return {};
}

using kestrune::testing::read_pid;
using kestrune::testing::TempDir;

// Whether a child holds a descriptor of the file open at `fd` here. (What else it
// holds for a moment, such as the loader's libraries while it starts, does not count.)
bool holds_file(pid_t pid, int fd) {
  struct stat ours{};
  if (::fstat(fd, &ours) != 0) return false;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
    struct stat theirs{};
    if (::stat(entry.path().c_str(), &theirs) == 0 && theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino) {
      return true;
    }
  }
  return false;
}

TEST(Spawn, StreamsEnvironmentAndFailures) {
  ::setenv("KESTRUNE_TEST_DROPPED", "1", 1);
  SpawnOptions options;
  options.unset_env = {"KESTRUNE_TEST_DROPPED"};
  options.set_env = {{"KESTRUNE_TEST_GIVEN", "a b"}};
  EXPECT_EQ(run_sh("echo \"[$KESTRUNE_TEST_DROPPED][$KESTRUNE_TEST_GIVEN]\"; echo err >&2", options), "[][a b]\n");
  ::unsetenv("KESTRUNE_TEST_DROPPED");

  // A child's tree mark joins the marks this process was started with.
  ::setenv(std::string(kTreeMarkVariable).c_str(), "outer", 1);
  const std::string marks = run_sh("echo \"$KESTRUNE_PROCESS_TREE\"");
  ::unsetenv(std::string(kTreeMarkVariable).c_str());
  EXPECT_TRUE(marks.starts_with("outer ")) << marks;
  EXPECT_EQ(marks.size(), std::string("outer \n").size() + 24) << marks;

  // Standard input from the null device reads as empty; a pipe carries what we write.
  EXPECT_EQ(run_sh("cat; echo end"), "end\n");
  SpawnOptions piped;
  piped.program = "/bin/cat";
  piped.stdin_mode = Stdio::Pipe;
  auto cat = spawn(piped);
  ASSERT_TRUE(cat.has_value());
  ASSERT_TRUE(write_all(cat->stdin_pipe.get(), "hello\n").has_value());
  cat->stdin_pipe.reset();
  EXPECT_EQ(read_to_end(cat->stdout_pipe), "hello\n");
  EXPECT_EQ(wait_exit(*cat).value(), 0u);

  // A descriptor the caller holds (close-on-exec, as all of ours are) is the child's
  // standard input, even once its file's name is gone; the caller's copy stays open.
  TempDir dir;
  const fs::path held = dir.path() / "held";
  std::ofstream(held) << "held bytes\n";
  UniqueFd file(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file.valid());
  fs::remove(held);
  SpawnOptions from_fd;
  from_fd.stdin_fd = file.get();
  EXPECT_EQ(run_sh("cat", from_fd), "held bytes\n");
  EXPECT_EQ(::fcntl(file.get(), F_GETFD), FD_CLOEXEC);

  SpawnOptions missing;
  missing.program = "/nonexistent/kestrune-missing";
  auto failed = spawn(missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No such file or directory");
}

TEST(Spawn, ChildStartsClean) {
  // A descriptor the program opened without close-on-exec, and SIGPIPE ignored here.
  TempDir dir;
  std::ofstream(dir.path() / "open") << "x";
  const int leaked = ::open((dir.path() / "open").c_str(), O_RDONLY);
  ASSERT_GT(leaked, 2);
  ignore_sigpipe();
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"600"};  // ended below; it must outlive the checks on a loaded machine
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid;
  EXPECT_FALSE(holds_file(pid, leaked));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid) + "/fd/1"));
  const unsigned long ignored = std::stoul(proc_status_field(pid, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1ul << (SIGPIPE - 1)), 0ul) << "SIGPIPE must be at its default in the child";
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  char state;
  int ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid) << "the child leads a process group of its own";
  ::close(leaked);
  kill_tree(*child);
}

TEST(Spawn, AHeldFileRunsWhateverItsPathNamesByThen) {
  TempDir dir;
  // A compiled program started from its descriptor does not inherit it.
  UniqueFd sleep_file(::open("/bin/sleep", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(sleep_file.valid());
  SpawnOptions compiled;
  compiled.program = "sleep";
  compiled.program_fd = sleep_file.get();
  compiled.args = {"600"};  // ended below
  auto sleeper = spawn(compiled);
  ASSERT_TRUE(sleeper.has_value()) << sleeper.error();
  EXPECT_FALSE(holds_file(sleeper->pid, sleep_file.get()));
  kill_tree(*sleeper);

  // A script runs from its held file after another took its name; the caller's
  // descriptor stays close-on-exec and open.
  const fs::path script = dir.path() / "script";
  std::ofstream(script) << "#!/bin/sh\necho held\n";
  fs::permissions(script, fs::perms::owner_all);
  UniqueFd held(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  const fs::path other = dir.path() / "other";
  std::ofstream(other) << "#!/bin/sh\necho swapped\n";
  fs::permissions(other, fs::perms::owner_all);
  fs::rename(other, script);
  SpawnOptions from_file;
  from_file.program = script.string();
  from_file.program_fd = held.get();
  auto child = spawn(from_file);
  ASSERT_TRUE(child.has_value()) << child.error();
  EXPECT_EQ(read_to_end(child->stdout_pipe), "held\n");
  EXPECT_EQ(wait_exit(*child).value(), 0u);
  EXPECT_EQ(::fcntl(held.get(), F_GETFD), FD_CLOEXEC);

  // A held file that cannot run is a failed start with the system's reason.
  fs::permissions(script, fs::perms::owner_read | fs::perms::owner_write);
  UniqueFd plain(::open(script.c_str(), O_RDONLY | O_CLOEXEC));
  from_file.program_fd = plain.get();
  auto refused = spawn(from_file);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Permission denied");
}

TEST(PollExit, ReportsWithoutReaping) {
  struct Case {
    const char* script;
    std::uint32_t code;
  };
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -9 $$", 137}}) {
    SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", c.script};
    auto child = spawn(options);
    ASSERT_TRUE(child.has_value());
    // The wait ends with the child's exit, long before its bound.
    wait_for_exit(*child, std::chrono::hours(1));
    auto polled = poll_exit(*child);
    ASSERT_TRUE(polled.has_value()) << polled.error();
    const std::optional<std::uint32_t> code = *polled;
    ASSERT_TRUE(code.has_value()) << c.script;
    EXPECT_EQ(*code, c.code) << c.script;
    // Still a zombie: the process ID stays ours until we reap it.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(child->pid)));
    EXPECT_EQ(poll_exit(*child).value(), c.code);
    EXPECT_EQ(wait_exit(*child).value(), c.code);
  }
}

TEST(WaitForExit, EndsAtItsBoundWhileTheChildRuns) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "cat >/dev/null"};
  options.stdin_mode = Stdio::Pipe;
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  wait_for_exit(*child, std::chrono::milliseconds(30));
  EXPECT_EQ(poll_exit(*child).value(), std::nullopt);
  // The end of its input ends the child, and with it the wait.
  child->stdin_pipe.reset();
  wait_for_exit(*child, std::chrono::hours(1));
  EXPECT_EQ(poll_exit(*child).value(), std::optional<std::uint32_t>(0));
  EXPECT_EQ(wait_exit(*child).value(), 0u);
}

// The fake sensor leaves a grandchild behind; after kill_tree none of the tree lives.
TEST(KillTree, RemovesEveryDescendant) {
  struct Case {
    const char* name;
    bool setsid;
    bool parent_exits;
  };
  const Case cases[] = {
      {"grandchild in the group, parent running", false, false},
      {"grandchild that left the group, parent running", true, false},
      {"grandchild in the group, parent ended", false, true},
      {"grandchild that left the group, parent ended", true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    json behaviour = {{"grandchild", {{"setsid", c.setsid}, {"pid_file", "grandchild.pid"}}}};
    if (!c.parent_exits) behaviour["hang"] = true;
    std::ofstream(dir.path() / "scenario.json") << json{{"build-info", behaviour}}.dump();
    SpawnOptions options;
    options.program = kFakeSensorProgram;
    options.args = {"build-info"};
    options.set_env = {{"KESTRUNE_FAKE_SENSOR_SCENARIO", (dir.path() / "scenario.json").string()}};
    auto child = spawn(options);
    ASSERT_TRUE(child.has_value());
    const pid_t grandchild = read_pid(dir.path() / "grandchild.pid");
    ASSERT_GT(grandchild, 0) << c.name;
    if (c.parent_exits) wait_for_exit(*child, std::chrono::hours(1));
    EXPECT_TRUE(process_alive(grandchild)) << c.name;
    kill_tree(*child);
    EXPECT_FALSE(process_alive(grandchild)) << c.name;
    EXPECT_FALSE(process_alive(child->pid)) << c.name;
    EXPECT_TRUE(child->reaped_code.has_value()) << c.name;
  }
}

TEST(KillTree, EndedChildReturnsQuietly) {
  SpawnOptions options;
  options.program = "/bin/true";
  auto child = spawn(options);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(wait_exit(*child).value(), 0u);
  kill_tree(*child);  // already reaped: nothing to do
  auto again = spawn(options);
  ASSERT_TRUE(again.has_value());
  wait_for_exit(*again, std::chrono::hours(1));
  kill_tree(*again);
  EXPECT_EQ(again->reaped_code, 0u);
}

TEST(WriteAll, GoneReaderGivesEpipeNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // a stray SIGPIPE would end the test program
  auto written = write_all(fds[1], "data");
  sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EPIPE);
}

}  // namespace
}  // namespace kestrune::os
