/*
 * Runs verified_sensor_in against a copy of a fake sensor whose replies come from a scenario file,
 * written fresh for each case. The tests check which build records are accepted, that a link in
 * the last component is refused before the sensor is asked, and that a linked folder above it is
 * followed. Each sensor call lands in a log file, whose line count shows that nothing is cached
 * between calls.
 */
#include "app/sensor_identity.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/build_info.h"
#include "common/build_info_json.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kFakeSensor = fs::path(KESTRUNE_FAKES_DIR) / "fake-sensor";

// A resource directory holding a copy of the fake sensor as sensor/kestrune.exe,
// scripted through the scenario variable the fake reads.
class SensorIdentity : public ::testing::Test {
 protected:
  // The environment variable points the fake at scenario.json, which script() writes before each
  // case.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-identity-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::create_directories(dir_ / "sensor");
    fs::copy_file(kFakeSensor, sensor());
    ::setenv("KESTRUNE_FAKE_SENSOR_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KESTRUNE_FAKE_SENSOR_SCENARIO");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path sensor() const { return dir_ / "sensor" / "kestrune.exe"; }
  // Each scenario names calls.jsonl as the fake's log and gives the build-info behaviour to play.
  void script(const json& build_info_behaviour) {
    std::ofstream(dir_ / "scenario.json")
        << json{{"log", "calls.jsonl"}, {"build-info", build_info_behaviour}}.dump();
  }
  // Counts logged calls, one per line; a missing log counts 0.
  int calls() {
    std::ifstream in(dir_ / "calls.jsonl");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string mismatch() const {
    return "The bundled sensor does not match Kestrune " + std::string(app_version()) + ". Reinstall this app.";
  }

  fs::path dir_;
};

TEST_F(SensorIdentity, BuildInformationDecides) {
  json own = build_info_json();
  json other_version = own;
  other_version["version"] = "2026.11.13+6ec31af";
  json foreign_commit = own;
  foreign_commit["source_commit"] = std::string(40, 'a');
  json half_published = own;
  half_published["published_at"] = "2026-11-12T00:00:00Z";
  json no_timestamp = own;
  no_timestamp.erase("source_timestamp");

  struct Case {
    const char* name;
    json behaviour;
    json read_back;  // what read_sensor_build_info gives
    bool accepted;
  };
  // Each case changes one thing from this build's own record or its output. read_back is what
  // read_sensor_build_info must return, or null where the output is refused whole. Every refusal
  // ends in the same mismatch text.
  const Case cases[] = {
      {"own build", json::object(), own, true},
      {"own build with white space around", {{"stdout", "\n  " + own.dump() + " \r\n"}}, own, true},
      {"another version", {{"reply", other_version}}, other_version, false},
      {"commit not vouching for the suffix", {{"reply", foreign_commit}}, foreign_commit, false},
      {"publication time without its timestamp", {{"reply", half_published}}, half_published, false},
      {"no source timestamp", {{"reply", no_timestamp}}, no_timestamp, false},
      {"a bare string", {{"reply", app_version()}}, json(app_version()), false},
      {"exit code 1", {{"exit", 1}}, nullptr, false},
      {"crash", {{"crash", true}}, nullptr, false},
      {"trailing text", {{"stdout", own.dump() + " x"}}, nullptr, false},
      {"byte-order mark", {{"stdout", "\xEF\xBB\xBF" + own.dump()}}, nullptr, false},
      {"NUL byte after the build", {{"stdout", own.dump() + std::string(1, '\0') + "x"}}, nullptr, false},
      {"more than 16384 bytes", {{"stdout_bytes", 16385}}, nullptr, false},
  };
  // Each case asks the sensor twice, once directly and once inside verified_sensor_in, hence the
  // expected total of twice the case count.
  for (const Case& c : cases) {
    script(c.behaviour);
    EXPECT_EQ(read_sensor_build_info(sensor()), c.read_back) << c.name;
    auto verified = verified_sensor_in(dir_, app_version());
    if (c.accepted) {
      ASSERT_TRUE(verified.has_value()) << c.name << ": " << verified.error();
      EXPECT_EQ(*verified, sensor()) << c.name;
    } else {
      ASSERT_FALSE(verified.has_value()) << c.name;
      EXPECT_EQ(verified.error(), mismatch()) << c.name;
    }
  }
  // Nothing is cached: every verification ran the sensor again.
  EXPECT_EQ(calls(), 2 * static_cast<int>(std::size(cases)));
}

TEST_F(SensorIdentity, LinksAndMissingSensors) {
  script(json::object());
  // A link in the last component is refused before anything starts.
  fs::rename(sensor(), dir_ / "real.exe");
  fs::create_symlink(dir_ / "real.exe", sensor());
  EXPECT_EQ(verified_sensor_in(dir_, app_version()).error(),
            "The sensor installation path must not be a symbolic link.");
  EXPECT_EQ(ensure_not_symlink(sensor()).error(), "The sensor installation path must not be a symbolic link.");
  // No call was logged, so the refused link was never run.
  EXPECT_EQ(calls(), 0);

  // A linked folder above it is followed and not examined.
  fs::remove(sensor());
  fs::rename(dir_ / "sensor", dir_ / "real-sensor");
  fs::rename(dir_ / "real.exe", dir_ / "real-sensor" / "kestrune.exe");
  fs::create_symlink(dir_ / "real-sensor", dir_ / "runtime");
  // The returned path keeps the runtime link unresolved.
  EXPECT_EQ(verified_sensor_in(dir_, app_version()).value(), dir_ / "runtime" / "kestrune.exe");

  // Missing: passes the link check, then fails as a mismatch.
  fs::remove(dir_ / "real-sensor" / "kestrune.exe");
  // An entry that does not exist is not a link, so it passes this check.
  EXPECT_TRUE(ensure_not_symlink(dir_ / "runtime" / "kestrune.exe").has_value());
  EXPECT_EQ(read_sensor_build_info(dir_ / "runtime" / "kestrune-sensor.exe"), nullptr);
  EXPECT_EQ(verified_sensor_in(dir_, app_version()).error(), mismatch());

  // A failed resource look-up passes its own text through unchanged.
  EXPECT_EQ(verified_sensor_in(fail("unknown path"), app_version()).error(), "unknown path");
}

}  // namespace
}  // namespace kestrune::app
