/*
 * Builds each resource-directory layout in a fresh temporary directory and compares the path
 * `sensor_path_in` forms, covering folders, plain files, and dangling or folder symlinks. A second
 * test checks where the bundled path lies relative to the running test binary.
 */
#include "bridge/sensor_path.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing.h"

namespace kestrune::bridge {
namespace {

namespace fs = std::filesystem;

TEST(SensorPath, LayoutsOfTheResourceDirectory) {
  struct Entry {
    std::string path;
    std::string link_to;  // empty: a plain file (a name ending in '/' is a folder)
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string expected;
  };
  // "empty runtime folder" shows that an existing `runtime` wins even with no executable in it.
  // "runtime as a plain file" shows that any entry counts, folder or not.
  const Case cases[] = {
      {"runtime and sensor", {{"runtime/kestrune.exe", ""}, {"sensor/kestrune.exe", ""}}, "runtime/kestrune.exe"},
      {"sensor with the old name only", {{"sensor/kestrune-sensor.exe", ""}}, "sensor/kestrune-sensor.exe"},
      {"empty runtime folder", {{"runtime/", ""}, {"sensor/kestrune.exe", ""}}, "runtime/kestrune-sensor.exe"},
      {"runtime as a plain file", {{"runtime", ""}}, "runtime/kestrune-sensor.exe"},
      {"nothing at all", {}, "sensor/kestrune-sensor.exe"},
      {"dangling kestrune.exe link", {{"sensor/kestrune-sensor.exe", ""}, {"sensor/kestrune.exe", "gone"}},
       "sensor/kestrune.exe"},
      {"dangling runtime link", {{"runtime", "gone"}, {"sensor/kestrune.exe", ""}}, "sensor/kestrune.exe"},
      {"runtime link to a folder", {{"real/", ""}, {"runtime", "real"}}, "runtime/kestrune-sensor.exe"},
  };
  for (const Case& c : cases) {
    const kestrune::testing::TempDir temp("kestrune-path");
    const fs::path& dir = temp.path();
    for (const Entry& e : c.entries) {
      const fs::path p = dir / e.path;
      fs::create_directories(p.parent_path());
      // Links point to absolute paths inside the temporary directory. A target that is never
      // created, such as "gone", leaves the link dangling.
      if (!e.link_to.empty()) {
        fs::create_symlink(dir / e.link_to, p);
      } else if (e.path.ends_with('/')) {
        fs::create_directories(p);
      } else {
        std::ofstream(p) << "";
      }
    }
    EXPECT_EQ(sensor_path_in(dir), dir / c.expected) << c.name;
  }
}

TEST(SensorPath, BelowTheRunningProgram) {
  auto path = bundled_sensor_path();
  ASSERT_TRUE(path.has_value());
  // `/proc/self/exe` names the test binary, so the sensor's folder (`runtime` or `sensor`) must
  // sit directly in that binary's directory.
  EXPECT_EQ(path->parent_path().parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace kestrune::bridge
