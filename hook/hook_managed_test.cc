// Managed mode: the command the descriptor names and the search for its program.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hook/hook_test_support.h"
#include "hook/managed.h"

namespace kestrune::hook {
namespace {

TEST(HookManaged, CommandAndProgramSearch) {
  struct Case {
    std::string descriptor;
    std::string error;
  } cases[] = {
      {R"({})", "missing managed command"},
      {R"({"args":"tool --x"})", "missing managed command"},
      {R"({"args":[]})", "missing executable"},
      {R"({"args":[1]})", "invalid command"},
      {R"({"args":["tool",2]})", "invalid command"},
      {R"({"args":["tool","a b",""]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(managed_command(parse(c.descriptor))), c.error.empty() ? "<ok>" : c.error);

  std::vector<std::string> files = {"/own/ownprog", "/usr/bin/tool", "/opt/bin/tool", "/opt/bin/only", "/usr/bin/v1.2"};
  ProgramSearch search{"/own", {}, std::string("rel:/usr/bin::.:/opt/bin"),
                       [&](const std::string& p) { return std::find(files.begin(), files.end(), p) != files.end(); }};
  std::pair<std::string, std::string> lookups[] = {
      {"tool", "/usr/bin/tool"},   // first absolute PATH folder wins
      {"only", "/opt/bin/only"},
      {"ownprog", "/own/ownprog"},  // the hook's own folder comes first
      {"v1.2", "/usr/bin/v1.2"},
      {"missing", "program not found"},  // the current directory (".", "", "rel") is never searched
      {"./tool", "./tool"},
      {"sub/tool", "sub/tool"},
      {"/abs/tool", "/abs/tool"},
  };
  for (const auto& [name, result] : lookups) {
    auto got = resolve_program(name, search);
    EXPECT_EQ(got ? *got : got.error(), result) << name;
  }
}

}  // namespace
}  // namespace kestrune::hook
