// The pure parts of the migration records: path sameness and the sensor's result.
#include "install/migration/migration_records.h"

#include <gtest/gtest.h>

namespace kestrune::install {
namespace {

using nlohmann::json;

// Trailing and doubled separators and `.` steps still match, while letter case, a `..` step, a
// relative path or a shorter prefix path each make the pair differ.
TEST(MigrationRecords, PathsAreTheSameComponentByComponent) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/d/Kestrune/app/kestrune-desktop", "/d/Kestrune/app/kestrune-desktop", true},
      {"/d//Kestrune/./app/kestrune-desktop", "/d/Kestrune/app/kestrune-desktop", true},
      {"/d/Kestrune/migration/", "/d/Kestrune/migration", true},
      {"/d/kestrune/app/kestrune-desktop", "/d/Kestrune/app/kestrune-desktop", false},
      {"/d/Kestrune/x/../app/kestrune-desktop", "/d/Kestrune/app/kestrune-desktop", false},
      {"d/Kestrune/app", "/d/Kestrune/app", false},
      {"/d/Kestrune", "/d/Kestrune/app", false},
  };
  // The streamed pair names the failing case in the message.
  for (const Case& c : cases) EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// Extra members are ignored, but the string `true`, a lowercase state, a null or missing task, a
// missing `complete`, an array and null each give false.
TEST(MigrationRecords, TheSensorResultDisablesTheTaskOnlyWhenBothMembersSaySo) {
  struct Case {
    json result;
    bool disables;
  } cases[] = {
      {{{"complete", true}, {"task", {{"state", "Disabled"}, {"name", "x"}}}, {"other", 1}}, true},
      {{{"complete", "true"}, {"task", {{"state", "Disabled"}}}}, false},
      {{{"complete", true}, {"task", {{"state", "disabled"}}}}, false},
      {{{"complete", false}, {"task", {{"state", "Disabled"}}}}, false},
      {{{"complete", true}, {"task", nullptr}}, false},
      {{{"complete", true}}, false},
      {{{"task", {{"state", "Disabled"}}}}, false},
      {json::array({true, "Disabled"}), false},
      {nullptr, false},
  };
  // dump() prints the failing result into the message.
  for (const Case& c : cases) EXPECT_EQ(migration_result_disables_task(c.result), c.disables) << c.result.dump();
}

}  // namespace
}  // namespace kestrune::install
