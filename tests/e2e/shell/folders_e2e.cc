// kestrune-desktop and the account's folders: a folder of another account is refused
// before anything is made in it, and folder variables that the XDG rules make invalid
// (relative or empty) are ignored, so that the program's folders never depend on the
// working folder it was started from.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_e2e_support.h"

namespace {

using namespace desktop_e2e;

constexpr uid_t kNobody = 65534;

// A private home, with an X server, a window manager and a D-Bus session bus in it.
struct Desk : Home {
  Session session;

  Desk() : Home("kestrune-folders") {}
  bool start_session() { return session.start(*this); }
  // The program's environment in the session: each of `changed` replaces the home's default.
  std::vector<std::string> env(const std::map<std::string, std::string>& changed = {}) const {
    std::vector<std::string> entries = Home::env(changed);
    entries.insert(entries.end(), session.env.begin(), session.env.end());
    return entries;
  }
};

// Root ignores permission bits, so a start as root with a user's environment (sudo -E)
// would fill the user's folders with items the user can neither use nor remove. Each
// base folder of another account ends the start as a folder that cannot be used does,
// naming the folder and its owner, with nothing made in it: the data folder at the
// check for a pending folder migration (code 1), the others as a failed start (101).
TEST(DesktopFolders, AFolderOfAnotherAccountIsRefusedBeforeAnythingIsMadeInIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another account";
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  const std::pair<const char*, int> kinds[] = {
      {"XDG_RUNTIME_DIR", 101}, {"XDG_DATA_HOME", 1}, {"XDG_CONFIG_HOME", 101}, {"XDG_CACHE_HOME", 101}};
  for (const auto& [variable, expected] : kinds) {
    SCOPED_TRACE(variable);
    const fs::path foreign = desk.dir / (std::string("foreign-") + variable);
    fs::create_directories(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);
    const fs::path out = desk.dir / (std::string(variable) + ".log");
    pid_t pid = spawn({kProgram}, desk.env({{variable, foreign.string()}}), out.string());
    ASSERT_GT(pid, 0);
    const int code = finish(pid);
    EXPECT_EQ(code, expected) << read_file(out);
    EXPECT_NE(read_file(out).find("The folder " + foreign.string() + " belongs to the account nobody (65534)"),
              std::string::npos)
        << read_file(out);
    EXPECT_TRUE(fs::is_empty(foreign));
  }
}

// An account of its own (a number without a name in the password database), with a
// private home that it owns and a session of its own, given the runtime folder `runtime`.
struct Account {
  uid_t uid;
  fs::path runtime;
  Home home{"kestrune-account"};
  Session session;

  Account(uid_t id, fs::path shared) : uid(id), runtime(std::move(shared)) {
    for (const auto& entry : fs::recursive_directory_iterator(home.dir)) (void)!chown(entry.path().c_str(), uid, uid);
    (void)!chown(home.dir.c_str(), uid, uid);
  }
  bool start_session() { return session.start(home, as_account(uid)); }
  pid_t start(const std::string& log) const {
    std::vector<std::string> argv = as_account(uid);
    argv.push_back(kProgram);
    std::vector<std::string> env = home.env({{"XDG_RUNTIME_DIR", runtime.string()}});
    env.insert(env.end(), session.env.begin(), session.env.end());
    return spawn(argv, env, (home.dir / log).string());
  }
  // Its instance folder: in its cache folder, since the runtime folder is no account's own.
  fs::path instance_socket() const { return home.dir / "cache" / kIdentifier / "instance.sock"; }
};

// Accounts given one runtime folder that every account may write in (as /tmp) each run
// an instance of their own, whichever starts first, and a later launch of each reaches
// its own instance. Names that a third account made there first block no one, and
// nothing is made in the shared folder.
TEST(DesktopFolders, AccountsSharingARuntimeFolderEachRunTheirOwnInstance) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run programs as other accounts";
  Home top("kestrune-shared");
  chmod(top.dir.c_str(), 0755);
  const fs::path shared = top.dir / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  Account a(4242, shared), b(4343, shared);
  ASSERT_TRUE(a.start_session()) << read_file(a.home.dir / "session" / "session.log");
  ASSERT_TRUE(b.start_session()) << read_file(b.home.dir / "session" / "session.log");

  constexpr uid_t kThird = 4444;
  const std::vector<std::string> taken = {kIdentifier, std::string(kIdentifier) + "-4242",
                                          std::string(kIdentifier) + "-4343"};
  const std::pair<const char*, std::vector<std::string>> scenes[] = {
      {"nothing there before", {}}, {"names a third account made there first", taken}};
  for (const auto& [scene, planted] : scenes) {
    for (const std::string& name : planted) {
      fs::create_directory(shared / name);
      chmod((shared / name).c_str(), 0777);
      ASSERT_EQ(chown((shared / name).c_str(), kThird, kThird), 0);
    }
    for (const auto& [first, second] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      SCOPED_TRACE(std::string(scene) + ", account " + std::to_string(first->uid) + " first");
      struct Instance {
        const Account* account;
        pid_t pid;
        int ended = -1;  // its exit code once it has ended
      };
      std::vector<Instance> instances;
      for (const Account* account : {first, second}) {
        Instance instance{account, account->start("instance.log")};
        ASSERT_GT(instance.pid, 0);
        // Its guard listens, or its start has ended.
        wait_until([&] {
          instance.ended = wait_exit(instance.pid, 0s);
          return instance.ended >= 0 || fs::is_socket(account->instance_socket());
        });
        instances.push_back(instance);
      }
      int running = 0;
      for (Instance& instance : instances) {
        // A later launch of the account hands over to its running instance and ends.
        // (It waits for the instance's answer while that is still starting.)
        const int code = finish(instance.account->start("later.log"), 120s);
        if (instance.ended < 0) instance.ended = wait_exit(instance.pid, 0s);
        if (instance.ended >= 0) {
          ADD_FAILURE() << "the start of account " << instance.account->uid << " ended with " << instance.ended
                        << ":\n" << read_file(instance.account->home.dir / "instance.log");
          continue;
        }
        EXPECT_EQ(code, 0) << read_file(instance.account->home.dir / "later.log");
        ++running;
      }
      EXPECT_EQ(running, 2) << running << " of 2 accounts run their instance";
      for (const Instance& instance : instances) {
        if (instance.ended >= 0) continue;
        kill(instance.pid, SIGTERM);
        finish(instance.pid);
      }
    }
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(shared)) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, planted) << scene;
  }
}

// With every folder variable relative, two starts from two working folders are one
// program: the second hands over to the first and ends with code 0, and neither makes
// anything in its working folder. The folders are those of the unset variables, and
// the program's children (its sensor) do not see the variables either.
TEST(DesktopFolders, RelativeFolderVariablesAreIgnored) {
  Desk desk;
  ASSERT_TRUE(desk.start_session()) << read_file(desk.dir / "session" / "session.log");
  const std::map<std::string, std::string> relative = {
      {"XDG_RUNTIME_DIR", "rt"}, {"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
      {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}};
  const fs::path first_cwd = desk.dir / "first";
  const fs::path second_cwd = desk.dir / "second";
  fs::create_directories(first_cwd);
  fs::create_directories(second_cwd);
  // The program beside the fake sensor, which records the variables it sees.
  const fs::path sensor = desk.dir / "install" / "sensor";
  fs::create_directories(sensor);
  const fs::path program = desk.dir / "install" / "kestrune-desktop";
  fs::copy_file(kProgram, program);
  fs::copy_file(fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor", sensor / "kestrune.exe");
  Json names = Json::array();
  for (const auto& [name, value] : relative) names.push_back(name);
  std::ofstream(sensor / "scenario.json") << Json{{"log", "calls.jsonl"}, {"record_env", names}}.dump();

  const fs::path probe = desk.dir / "probe.sock";
  std::vector<std::string> env = desk.env(relative);
  env.push_back("KESTRUNE_TEST_PROBE=" + probe.string());
  pid_t first = spawn({program.string()}, env, (desk.dir / "first.log").string(), first_cwd);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(wait_until([&] { return page_loaded(probe); })) << read_file(desk.dir / "first.log");
  // The page asks the sensor at once: every call saw none of the variables.
  EXPECT_TRUE(wait_until([&] { return !read_file(sensor / "calls.jsonl").empty(); }));
  std::istringstream calls(read_file(sensor / "calls.jsonl"));
  for (std::string line; std::getline(calls, line);) {
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    for (const auto& [name, value] : relative) EXPECT_TRUE(record["env"][name].is_null()) << name << ": " << line;
  }

  pid_t second =
      spawn({program.string()}, desk.env(relative), (desk.dir / "second.log").string(), second_cwd);
  EXPECT_EQ(finish(second), 0) << read_file(desk.dir / "second.log");
  EXPECT_EQ(finish(first, 0s), -1) << read_file(desk.dir / "first.log");

  EXPECT_TRUE(fs::is_empty(first_cwd));
  EXPECT_TRUE(fs::is_empty(second_cwd));
  const fs::path home = desk.dir / "home";
  EXPECT_TRUE(fs::exists(home / ".cache" / kIdentifier / "instance.lock"));
  EXPECT_TRUE(fs::is_directory(home / ".local" / "share" / kIdentifier / "webview"));
}

}  // namespace
