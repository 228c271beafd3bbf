/*
 * Tests the update state file and status object in a temporary directory that StorageTest
 * provides. Loading is checked on a missing, valid, malformed, oversize or linked file. Saving is
 * checked for compact member order, the exact size limit and leaving only the one file behind.
 * Other tests cover which members set_update_state and set_update_error change, the status keys
 * and the one-day warning deferral, and read_update_status repairing interrupted runs only when it
 * can take the updater lock itself.
 */
#include "install/service/update_state.h"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/storage/locks.h"
#include "install/files/storage_test_support.h"
#include "install/files/updater_files.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;
using update::State;
namespace fs = std::filesystem;

// Each test gets its own update folder under the storage root.
class UpdateStateTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    dir_ = root_ / "update";
    fs::create_directories(dir_);
  }
  fs::path file() const { return dir_ / kUpdateStateFile; }
  // Wraps the folder as the path callback that read_update_status expects; the lambda captures a
  // copy of the path.
  std::function<Result<fs::path>()> dir_source() const {
    return [dir = dir_]() -> Result<fs::path> { return dir; };
  }
  fs::path dir_;
};

// A state with the given name, changed further by `edit`.
State make_state(std::string name, const std::function<void(State&)>& edit = {}) {
  State state;
  state.state = std::move(name);
  if (edit) edit(state);
  return state;
}

// A filled pending install; its presence keeps an installing state from counting as interrupted.
update::Pending sample_pending() {
  update::Pending pending;
  pending.release.version = "2026.12.1+abcdef0";
  pending.release.build = nullptr;
  pending.previous = json{{"version", "2026.11.12+6ec31af"}};
  pending.reopen_window = true;
  return pending;
}

TEST_F(UpdateStateTest, LoadReadsTheFileOrTheEmptyState) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nothing: no file
    Result<State> expected;
  };
  State available;
  available.state = "available";
  available.latest = "2026.12.1+abcdef0";
  available.check_health.unreachable_since = 5;
  // Malformed or oversize text fails in the file reader with kCannotReadStateText, while valid
  // JSON of the wrong shape fails later with kCannotReadSavedStateText.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, Result<State>(State{})},
      {"object form",
       R"({"state":"available","latest":"2026.12.1+abcdef0","check_health":{"unreachable_since":5}})",
       available},
      {"not a State", R"({"state":1})", fail(std::string(kCannotReadSavedStateText))},
      {"not an object", "[1,2,3,4,5,6,7,8,9]", fail(std::string(kCannotReadSavedStateText))},
      {"not JSON", "{\"state\":", fail(std::string(kCannotReadStateText))},
      {"NUL after the document", std::string("{}\0x", 4), fail(std::string(kCannotReadStateText))},
      {"over 64 KiB", std::string(0x10001, ' ') , fail(std::string(kCannotReadStateText))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so that each case starts from the missing-file situation.
    fs::remove(file());
    if (c.content) write(file(), *c.content);
    EXPECT_EQ(load_update_state(dir_), c.expected);
  }
}

TEST_F(UpdateStateTest, LoadRefusesALinkedFile) {
  write(root_ / "elsewhere.json", "{}");
  // A symbolic link at the state file's path is refused even though its target holds valid JSON.
  fs::create_symlink(root_ / "elsewhere.json", file());
  EXPECT_EQ(error_of(load_update_state(dir_)), kCannotReadStateText);
}

// The prefix pins the member order and the explicit nulls for unset optionals. Equality after
// loading shows the form round-trips, and the listing shows that no temporary file remains.
TEST_F(UpdateStateTest, SaveWritesCompactRecordOrderAndRoundTrips) {
  State state;
  state.state = "installing";
  state.latest = "2026.12.1+abcdef0";
  state.attempted_at = 1700000000;
  state.pending = sample_pending();
  ASSERT_TRUE(save_update_state(dir_, state));
  const std::string prefix =
      R"({"state":"installing","latest":"2026.12.1+abcdef0","error":null,"downloaded_bytes":null,)"
      R"("total_bytes":null,"attempted_at":1700000000,"check_health":{"unreachable_since":null},)"
      R"("pending":{"release":{"version":"2026.12.1+abcdef0",)";
  EXPECT_EQ(read(file()).substr(0, prefix.size()), prefix);
  EXPECT_EQ(load_update_state(dir_), state);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"desktop-update.json"});
}

TEST_F(UpdateStateTest, SaveRefusesAStateThatCouldNotBeReadBack) {
  State state;
  state.state = "idle";
  ASSERT_TRUE(save_update_state(dir_, state));
  const std::string before = read(file());
  // overhead is the size of a state with an empty error, so an error of kJsonFileLimit minus
  // overhead x characters makes a text of exactly kJsonFileLimit bytes, the largest that saves.
  const std::size_t overhead = update::write_state(make_state("", [](State& s) { s.error = ""; })).size();
  const State largest = make_state("", [&](State& s) { s.error = std::string(kJsonFileLimit - overhead, 'x'); });
  ASSERT_TRUE(save_update_state(dir_, largest));
  EXPECT_EQ(load_update_state(dir_), largest);

  // One more character crosses the limit. The save fails, and the largest state is still what
  // loads.
  const State over = make_state("", [&](State& s) { s.error = std::string(kJsonFileLimit - overhead + 1, 'x'); });
  EXPECT_EQ(error_of(save_update_state(dir_, over)), kStateTooLargeText);
  EXPECT_EQ(load_update_state(dir_), largest);
  // Saving the small state again gives back the first text byte for byte, so the refused save left
  // no trace.
  ASSERT_TRUE(save_update_state(dir_, state));
  EXPECT_EQ(read(file()), before);
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"desktop-update.json"});
}

// Every member is set so that the expectations show which ones change and which are kept.
TEST_F(UpdateStateTest, SetStateAndSetErrorChangeOnlyTheirMembers) {
  State state;
  state.state = "downloading";
  state.latest = "2026.12.1+abcdef0";
  state.error = "old";
  state.downloaded_bytes = 10;
  state.total_bytes = 20;
  state.attempted_at = 7;
  state.check_health.unreachable_since = 3;
  state.pending = sample_pending();

  State expected = state;
  expected.state = "installing";
  expected.error.reset();
  expected.downloaded_bytes.reset();
  expected.total_bytes.reset();
  State changed = state;
  ASSERT_TRUE(set_update_state(changed, dir_, "installing"));
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(load_update_state(dir_), expected);

  expected.state = "error";
  expected.error = "It failed.";
  changed = state;
  set_update_error(changed, dir_, "It failed.");
  EXPECT_EQ(changed, expected);
  EXPECT_EQ(load_update_state(dir_), expected);

  // A save that cannot happen still leaves the error in memory.
  changed = state;
  // A path under a missing folder makes the save fail. set_update_error still updates the
  // in-memory state, while set_update_state reports the failure.
  set_update_error(changed, root_ / "missing" / "folder", "It failed.");
  EXPECT_EQ(changed, expected);
  changed = state;
  EXPECT_FALSE(set_update_state(changed, root_ / "missing" / "folder", "idle"));
}

// Comparing dump() output as well as json values checks the serialised text, including its key
// order.
TEST(UpdateStatus, StatusObject) {
  const auto at = [](std::int64_t seconds) { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
  const std::string unreachable(kServerUnreachableText);
  struct Case {
    const char* name;
    State state;
    std::int64_t now;
    json expected;
  };
  // With unreachable_since 1000, the warning is deferred exactly 86400 seconds later and not at
  // 86401. A start after now, no start, or a clock before 1970 all defer.
  const std::vector<Case> cases = {
      {"empty", State{}, 0, json{{"state", "idle"}, {"latest", ""}, {"error", nullptr}}},
      {"downloading without counts", make_state("downloading"), 0,
       json{{"state", "downloading"}, {"latest", ""}, {"error", nullptr}, {"downloaded_bytes", nullptr},
            {"total_bytes", nullptr}}},
      {"downloading with counts", make_state("downloading", [](State& s) { s.downloaded_bytes = 5, s.total_bytes = 9; }), 0,
       json{{"state", "downloading"}, {"latest", ""}, {"error", nullptr}, {"downloaded_bytes", 5},
            {"total_bytes", 9}}},
      {"available keeps no counts", make_state("available", [](State& s) { s.latest = "v", s.downloaded_bytes = 5; }), 0,
       json{{"state", "available"}, {"latest", "v"}, {"error", nullptr}}},
      {"unreachable for exactly a day",
       make_state("error", [&](State& s) { s.error = unreachable, s.check_health.unreachable_since = 1000; }), 1000 + 86400,
       json{{"state", "error"}, {"latest", ""}, {"error", unreachable}, {"warning_deferred", true}}},
      {"unreachable a second longer",
       make_state("error", [&](State& s) { s.error = unreachable, s.check_health.unreachable_since = 1000; }), 1000 + 86401,
       json{{"state", "error"}, {"latest", ""}, {"error", unreachable}}},
      {"unreachable since the future",
       make_state("error", [&](State& s) { s.error = unreachable, s.check_health.unreachable_since = 5000; }), 1000,
       json{{"state", "error"}, {"latest", ""}, {"error", unreachable}, {"warning_deferred", true}}},
      {"no unreachable_since", make_state("error", [&](State& s) { s.error = unreachable; }), 1 << 30,
       json{{"state", "error"}, {"latest", ""}, {"error", unreachable}, {"warning_deferred", true}}},
      {"clock before 1970", make_state("error", [&](State& s) { s.error = unreachable, s.check_health.unreachable_since = 0; }), -1000000,
       json{{"state", "error"}, {"latest", ""}, {"error", unreachable}, {"warning_deferred", true}}},
      {"same text in another state", make_state("checking", [&](State& s) { s.error = unreachable; }), 0,
       json{{"state", "checking"}, {"latest", ""}, {"error", unreachable}}},
      {"slightly different text",
       make_state("error", [](State& s) { s.error = "Cannot check the release server.", s.check_health.unreachable_since = 0; }), 0,
       json{{"state", "error"}, {"latest", ""}, {"error", "Cannot check the release server."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json status = update_status_json(c.state, at(c.now));
    EXPECT_EQ(status, c.expected);
    EXPECT_EQ(status.dump(), c.expected.dump());
  }
}

// For each stored state, the status read either rewrites the file to the interruption error or
// leaves its bytes unchanged.
TEST_F(UpdateStateTest, StatusReadRepairsAnInterruptedUpdateOnlyUnderTheLock) {
  const std::string interrupted(kInterruptedText);
  struct Case {
    const char* name;
    State stored;
    bool lock_held_elsewhere;
    std::string shown_state;
    bool repaired;
  };
  const std::vector<Case> cases = {
      {"checking, lock free", make_state("checking"), false, "error", true},
      {"downloading, lock free", make_state("downloading", [](State& s) { s.downloaded_bytes = 3; }), false, "error", true},
      {"installing, lock free", make_state("installing"), false, "error", true},
      {"checking, lock held", make_state("checking"), true, "checking", false},
      {"installing with pending", make_state("installing", [](State& s) { s.pending = sample_pending(); }), false,
       "installing", false},
      {"available", make_state("available"), false, "available", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save_update_state(dir_, c.stored));
    const std::string before = read(file());
    // holder stays a failure unless the case needs the lock held elsewhere; it is released at the
    // end of each loop pass.
    Result<LockFile> holder = fail("not held");
    // Holding the lock in the test itself makes read_update_status find it busy and only read.
    if (c.lock_held_elsewhere) holder = open_lock_file(dir_, kUpdaterLock);
    auto status = read_update_status(true, dir_source());
    ASSERT_TRUE(status && *status) << error_of(status);
    EXPECT_EQ((**status)["state"], c.shown_state);
    if (c.repaired) {
      EXPECT_EQ((**status)["error"], interrupted);
      auto after = load_update_state(dir_);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->state, "error");
      EXPECT_EQ(after->error, interrupted);
      // The repair also drops the byte count stored in the downloading case.
      EXPECT_FALSE(after->downloaded_bytes);
    } else {
      // States left alone are not saved again, so the file is byte-identical.
      EXPECT_EQ(read(file()), before);
    }
  }
}

TEST_F(UpdateStateTest, StatusReadFailuresAndDisabledUpdates) {
  // The failing callback would make this call fail if it were asked, so success shows it is never
  // called.
  auto disabled = read_update_status(false, [] () -> Result<fs::path> { return fail("never asked"); });
  ASSERT_TRUE(disabled);
  EXPECT_FALSE(*disabled);

  auto no_dir = read_update_status(true, [] () -> Result<fs::path> { return fail("Cannot locate private app data."); });
  EXPECT_EQ(error_of(no_dir), "Cannot locate private app data.");

  // A bad state file fails the read both when the lock is free and when it is held elsewhere.
  write(file(), R"({"state":[]})");
  EXPECT_EQ(error_of(read_update_status(true, dir_source())), kCannotReadSavedStateText);
  auto holder = open_lock_file(dir_, kUpdaterLock);
  ASSERT_TRUE(holder);
  EXPECT_EQ(error_of(read_update_status(true, dir_source())), kCannotReadSavedStateText);

  // With no file, the status is the idle object.
  fs::remove(file());
  auto idle = read_update_status(true, dir_source());
  ASSERT_TRUE(idle && *idle);
  EXPECT_EQ(**idle, (json{{"state", "idle"}, {"latest", ""}, {"error", nullptr}}));
}

}  // namespace
}  // namespace kestrune::install
