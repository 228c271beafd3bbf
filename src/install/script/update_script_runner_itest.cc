// Running the update script: its input is data handed to the shell in a fixed
// environment, and a run that cannot start, says too much, fails or never ends gets
// its own text and leaves nothing running.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/testing.h"
#include "install/files/storage_test_support.h"
#include "install/script/update_script.h"
#include "install/script/update_script_test_support.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using testing::script_refused;
using testing::UpdateScriptTest;
namespace fs = std::filesystem;

TEST_F(UpdateScriptTest, PathsAreDataNeverScript) {
  // Names a shell would treat as code, options or several words.
  const fs::path odd = root_ / "-rf $(touch injected) `touch injected`" / "it's \"quoted\";\nnext line" /
                       "desktop-update";
  ASSERT_TRUE(run_update_operation("directory", odd));
  EXPECT_TRUE(fs::is_directory(odd));
  EXPECT_EQ(os::inspect_ownership(odd)->mode, 0700u);
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists(root_ / "injected"));

  const fs::path trailing_line_end = private_file("name ending in a line end\n");
  EXPECT_TRUE(run_update_operation("identity", trailing_line_end));
  // Without its line end the name is another, missing, file.
  EXPECT_FALSE(run_update_operation("identity", root_ / "name ending in a line end"));
}

TEST_F(UpdateScriptTest, UnknownOperationsAndBadInputFail) {
  const fs::path file = private_file("program.exe");
  for (const std::string operation : {"unknown", ""}) {
    EXPECT_EQ(error_of(run_update_operation(operation, file)), script_refused(operation)) << operation;
  }
  EXPECT_EQ(error_of(run_update_script(nlohmann::json{{"operation", "identity"}})), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_script(nlohmann::json{{"operation", "identity"}, {"path", 7}})), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_script(nlohmann::json::array())), script_refused(""));
  // A path that is not UTF-8 text cannot be written as JSON for the script.
  EXPECT_EQ(error_of(run_update_operation("identity", root_ / "\xFF\xFE")), script_refused("identity"));
}

// The shell runs with a fixed environment: the input, its search path and scratch
// folder, where the account's folders and user manager are, and nothing else of the
// program's environment (no start-up files, loader or OpenSSL settings, locale).
TEST_F(UpdateScriptTest, TheShellGetsTheInputInAFixedEnvironment) {
  const fs::path record = root_ / "record";
  UpdateScriptHost host = fake_shell("/usr/bin/env > '" + record.string() + ".env'\nprintf '%s\\n' \"$@\" > '" +
                                     record.string() + ".args'\n/usr/bin/stat -c %a \"$TMPDIR\" > '" + record.string() +
                                     ".scratch'\n");
  const std::map<std::string, std::string> kept = {
      {"HOME", (root_ / "home").string()},           {"XDG_DATA_HOME", data_home().string()},
      {"XDG_CONFIG_HOME", (root_ / "config").string()}, {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus"},
  };
  const std::map<std::string, std::string> dropped = {
      {"PSModulePath", "C:\\modules"}, {"BASH_ENV", "/tmp/evil"},     {"ENV", "/tmp/evil"},
      {"IFS", "x"},                    {"OPENSSL_CONF", "/tmp/evil"}, {"OPENSSL_MODULES", "/tmp/evil"},
      {"OPENSSL_ENGINES", "/tmp/evil"}, {"LD_LIBRARY_PATH", "/tmp/evil"}, {"LC_ALL", "de_DE.UTF-8"},
  };
  // The fixture keeps HOME and XDG_DATA_HOME already.
  for (const auto& [name, value] : kept) {
    if (name != "HOME" && name != "XDG_DATA_HOME") remember(name);
  }
  for (const auto& [name, value] : dropped) remember(name);
  for (const auto& [name, value] : kept) ::setenv(name.c_str(), value.c_str(), 1);
  for (const auto& [name, value] : dropped) ::setenv(name.c_str(), value.c_str(), 1);
  const nlohmann::json input = {{"path", "/x/y"}, {"operation", "schedule"}, {"directory", "/x"}};
  auto result = run_update_script(input, host);
  ASSERT_TRUE(result) << result.error();

  std::map<std::string, std::string> environment;
  for (const std::string& line : kestrune::testing::read_lines(record.string() + ".env")) {
    const auto equals = line.find('=');
    // Test builds also hand the test's own settings to the fakes of a tools root.
    if (line.starts_with("KESTRUNE_TEST_") || line.starts_with("KESTRUNE_FAKE_")) continue;
    environment[line.substr(0, equals)] = line.substr(equals + 1);
  }
  std::map<std::string, std::string> expected = kept;
  expected["KESTRUNE_UPDATE_INPUT"] = R"({"directory":"/x","operation":"schedule","path":"/x/y"})";
  expected["PATH"] = (root_ / "tools/usr/bin").string() + ":" + (root_ / "tools/bin").string();
  // Set by the runner and the shell themselves.
  for (const char* name : {"KESTRUNE_TRUSTED_ROOTS", "KESTRUNE_PROCESS_TREE", "TMPDIR", "PWD"}) {
    ASSERT_TRUE(environment.contains(name)) << name;
    expected[name] = environment[name];
  }
  EXPECT_EQ(environment, expected);
  // The scratch folder was the operation's own, private, and is gone.
  EXPECT_EQ(read(record.string() + ".scratch"), "700\n");
  EXPECT_FALSE(fs::exists(environment["TMPDIR"]));
  EXPECT_EQ(read(record.string() + ".args"), "-c\n" + std::string(update_script_text()) + "\nkestrune-update\n");
}

TEST_F(UpdateScriptTest, RunnerFailuresHaveTheirOwnTexts) {
  EXPECT_EQ(error_of(run_update_operation("identity", root_, UpdateScriptHost{.tools_root = ""})), kNoToolsText);
  EXPECT_EQ(error_of(run_update_operation("identity", root_, UpdateScriptHost{.tools_root = root_ / "no-tools"})),
            kCannotStartScriptText);

  UpdateScriptHost chatty = fake_shell("/usr/bin/head -c 70000 /dev/zero\n");
  EXPECT_EQ(error_of(run_update_operation("identity", root_, chatty)), "Sensor response exceeded the size limit.");

  UpdateScriptHost quiet_failure = fake_shell("exit 9\n");
  EXPECT_EQ(error_of(run_update_operation("directory", root_, quiet_failure)), script_refused("directory"));
}

TEST_F(UpdateScriptTest, AShellThatNeverEndsIsRemovedWithEverythingItStarted) {
  const fs::path pid_file = root_ / "sleeper.pid";
  UpdateScriptHost host = fake_shell("/bin/sleep 600 &\necho $! > '" + pid_file.string() + "'\nwait\n");
  const bool reached = killed_once_reached([&](std::chrono::seconds limit) {
    fs::remove(pid_file);
    host.limit = limit;
    EXPECT_EQ(error_of(run_update_operation("identity", root_, host)), timed_out(limit));
    // The shell had started the sleeper once it had written the sleeper's whole line.
    const std::string noted = fs::exists(pid_file) ? read(pid_file) : "";
    if (!noted.ends_with('\n')) return false;
    const pid_t sleeper = std::stoi(noted);
    EXPECT_FALSE(os::process_alive(sleeper));
    return true;
  });
  EXPECT_TRUE(reached) << "the shell never started the sleeper before its limit";
}

}  // namespace
}  // namespace kestrune::install
