// The windowed program under a limit of address space or data, started by its own name
// or through the dynamic loader. Its web engine takes over 4 GiB of addresses as it
// starts and aborts the process where it cannot: under a limit that leaves no room
// for that, the start fails with the program's own code and says which limit it
// needs; under one that leaves room, it starts (its script compiler off where that
// makes the room) and shows its page, under its own name.
#include <gtest/gtest.h>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

constexpr long long kGiB = 1024LL * 1024 * 1024;
const std::string kLoader = "/lib64/ld-linux-x86-64.so.2";

class WindowedUnderLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(session_.start(home_)) << read_file(home_.dir / "session" / "session.log");
    env_ = home_.env();
    env_.insert(env_.end(), session_.env.begin(), session_.env.end());
    env_.push_back("KESTRUNE_TEST_PROBE=" + probe_.string());
  }
  void TearDown() override { stop(); }

  // Starts the program under `limit` ("as" or "data", as prlimit names them).
  void start(const std::string& limit, long long bytes, bool through_loader) {
    stop();
    std::vector<std::string> argv = {"prlimit", "--" + limit + "=" + std::to_string(bytes), "--"};
    if (through_loader) argv.push_back(kLoader);
    argv.push_back(kProgram);
    pid_ = spawn(argv, env_, out_.string(), {}, true);
    ASSERT_GT(pid_, 0);
  }
  void stop() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  int ended(std::chrono::seconds limit = 120s) {
    const int code = wait_exit(pid_, limit);
    if (code >= 0) pid_ = -1;
    return code;
  }
  std::string name() {
    std::string comm = read_file("/proc/" + std::to_string(pid_) + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    return comm;
  }

  Home home_{"kestrune-start-limits"};
  Session session_;
  fs::path probe_ = home_.dir / "probe.sock";
  fs::path out_ = home_.dir / "desktop.log";
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// No setting of the engine makes room for its 4 GiB under these: the start fails (101)
// and names the limit, by its own name or through the loader alike.
TEST_F(WindowedUnderLimits, ALimitWithoutRoomForTheWebEngineFailsTheStartAndNamesTheLimitItNeeds) {
  if (!fs::exists(kLoader)) GTEST_SKIP() << "no loader at " << kLoader;
  struct Case {
    const char* limit;
    long long bytes;
    bool through_loader;
    const char* says;
  };
  const Case cases[] = {
      {"as", 1 * kGiB, false, "The web view needs an address-space limit of at least "},
      {"as", 2 * kGiB, true, "The web view needs an address-space limit of at least "},
      {"as", 4 * kGiB, false, "The web view needs an address-space limit of at least "},
      {"as", 4 * kGiB, true, "The web view needs an address-space limit of at least "},
      {"data", 2 * kGiB, false, "The web view needs a data limit of at least "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.limit) + "=" + std::to_string(c.bytes / kGiB) + " GiB" +
                 (c.through_loader ? ", through the loader" : ""));
    start(c.limit, c.bytes, c.through_loader);
    EXPECT_EQ(ended(), 101) << read_file(out_);
    const std::string said = read_file(out_);
    EXPECT_NE(said.find("failed to set up the application"), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("this process has " + std::to_string(c.bytes / kGiB) + " GiB."), std::string::npos) << said;
  }
}

// 5 GiB leaves room for the engine without its script compiler: the program starts,
// shows its page and goes by its own name, by that name or through the loader.
TEST_F(WindowedUnderLimits, ALimitWithRoomForTheWebEngineStartsTheProgramUnderItsOwnName) {
  if (!fs::exists(kLoader)) GTEST_SKIP() << "no loader at " << kLoader;
  for (bool through_loader : {false, true}) {
    SCOPED_TRACE(through_loader ? "through the loader" : "by its own name");
    start("as", 5 * kGiB, through_loader);
    int early = -1;
    ASSERT_TRUE(wait_until([&] { return page_loaded(probe_) || (early = wait_exit(pid_, 0s)) >= 0; }))
        << read_file(out_);
    if (early >= 0) pid_ = -1;
    ASSERT_LT(early, 0) << "ended with " << early << ": " << read_file(out_);
    // The system's name of a process is the first 15 bytes of its program's name.
    EXPECT_EQ(name(), fs::path(kProgram).filename().string().substr(0, 15));
    const std::string arguments = read_file("/proc/" + std::to_string(pid_) + "/cmdline");
    EXPECT_EQ(arguments, kProgram + std::string(1, '\0')) << "the program's own first argument";
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(ended(), 128 + SIGTERM) << read_file(out_);
  }
}

}  // namespace
