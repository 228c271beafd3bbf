// kestrune-desktop and the account's folders: a folder of another account is refused
// before anything is made in it, and folder variables that the XDG rules make invalid
// (relative or empty) are ignored, so that the program's folders never depend on the
// working folder it was started from.
#include <gtest/gtest.h>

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
