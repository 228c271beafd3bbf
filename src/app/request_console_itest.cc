// The request-console tool, run as a real process: it reads each line as the program
// reads the page's messages.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "common/testing.h"

namespace {

using namespace std::string_literals;

// Runs the console over `input` with the extra environment settings; its output.
std::string console(const std::filesystem::path& folder, const std::string& environment, const std::string& input) {
  // The environment text goes before the quoted tool path, so a setting such as `env -u NAME` or
  // `NAME=value` applies only to this one shell command.
  kestrune::testing::write_file(folder / "in.txt", input);
  const std::string command = environment + " '" + std::string(KESTRUNE_TOOLS_DIR) + "/request-console' --resources '" +
                              folder.string() + "' --data '" + folder.string() + "' < '" +
                              (folder / "in.txt").string() + "'";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "(not started)";
  char buffer[4096];
  // Reads standard output until fread returns 0; standard error is not captured.
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // A non-zero exit status shows up as "(failed)" in the compared text instead of being lost.
  if (pclose(pipe) != 0) output += "(failed)";
  return output;
}

TEST(RequestConsole, ReadsLinesAsThePageIsRead) {
  const kestrune::testing::TempDir folder("request-console");
  ASSERT_FALSE(folder.path().empty());
  // The s suffix keeps the embedded NUL, so the whole first line is refused. The second line's
  // days value is 2^64, one past the largest 64-bit unsigned value, and its error names u8. Both
  // lines get an answer, so one bad line does not stop the console.
  kestrune::testing::write_file(
      folder / "in.txt",
      "{\"request\":{\"action\":\"status\"}}\0{}\n"s
      "{\"request\":{\"action\":\"usage.summary\",\"days\":18446744073709551616}}\n");
  const std::string command = "'" + std::string(KESTRUNE_TOOLS_DIR) + "/request-console' --resources '" +
                              folder.path().string() + "' --data '" + folder.path().string() + "' < '" +
                              (folder / "in.txt").string() + "'";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  // Per-line errors still leave an exit status of 0.
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output,
            "{\"error\":\"Each line must be one JSON object.\"}\n"
            "{\"error\":\"invalid args `request` for command `sensor_request`: invalid value: integer "
            "`18446744073709551616`, expected u8\"}\n");
}

TEST(RequestConsole, UpdateActionsFollowTheSignedUpdateGate) {
  const kestrune::testing::TempDir folder("request-console");
  ASSERT_FALSE(folder.path().empty());
  // The fake sensor sits at sensor/kestrune.exe under the folder given as --resources, and
  // scenario.json beside it scripts the status reply it gives.
  std::filesystem::create_directories(folder / "sensor");
  std::filesystem::copy_file(std::string(KESTRUNE_FAKES_DIR) + "/fake-sensor", folder / "sensor/kestrune.exe");
  kestrune::testing::write_file(folder / "sensor/scenario.json",
                                R"({"desktop-bridge":{"status":{"reply":{"ok":true,"data":{"running":true}}}}})");
  // Four requests in a fixed order: update status, sensor status, update check and cancel.
  const std::string requests =
      "{\"request\":{\"action\":\"desktop.update.status\"}}\n"
      "{\"request\":{\"action\":\"status\"}}\n"
      "{\"request\":{\"action\":\"desktop.update.check\"}}\n"
      "{\"request\":{\"action\":\"desktop.update.cancel\"}}\n";
  struct Case {
    const char* name;
    std::string environment;
    std::string expected;
  };
  // Without the key, the update status is null and a check reports the build as unsupported. With
  // a key, the sensor status gains a desktop_update object and the check is refused for the
  // install location. Cancel fails the same way in both cases, since no update is running.
  const Case cases[] = {
      {"a build without updater settings", "env -u KESTRUNE_TEST_UPDATER_KEY",
       "{\"ok\":null}\n"
       "{\"ok\":{\"running\":true}}\n"
       "{\"ok\":{\"error\":\"This build does not support in-app updates. Install a Kestrune release with update "
       "support.\",\"latest\":\"\",\"state\":\"unavailable\"}}\n"
       "{\"error\":\"There is no cancellable update running.\"}\n"},
      // The console itself is no installed program: the update service refuses it.
      {"a test build with its own updater key", "KESTRUNE_TEST_UPDATER_KEY=a2V5",
       "{\"ok\":{\"error\":null,\"latest\":\"\",\"state\":\"idle\"}}\n"
       "{\"ok\":{\"desktop_update\":{\"error\":null,\"latest\":\"\",\"state\":\"idle\"},\"running\":true}}\n"
       "{\"ok\":{\"error\":\"Automatic updates require a separate, private app installation folder.\","
       "\"latest\":\"\",\"state\":\"unavailable\"}}\n"
       "{\"error\":\"There is no cancellable update running.\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(console(folder.path(), c.environment, requests), c.expected);
  }
}

}  // namespace
