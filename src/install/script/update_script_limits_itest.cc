// The `signature` operation under limits of processes and descriptors: a step of the
// check that cannot start or get a descriptor is the operation's failure, never a
// verdict on the well-signed file, and the developer's tool never crashes.

#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/script/limits_test_support.h"
#include "install/script/signing_test_support.h"
#include "install/script/update_script.h"
#include "install/script/update_script_test_support.h"

namespace kestrune::install {
namespace {

using testing::Limit;
using testing::script_refused;
using testing::UpdateScriptTest;
namespace fs = std::filesystem;

class SignatureUnderLimitsTest : public UpdateScriptTest {
 protected:
  void SetUp() override {
    UpdateScriptTest::SetUp();
    if (!testing::limited_runs_possible()) GTEST_SKIP() << "limited runs need root to switch to a test account";
    kit_ = testing::SigningKit::make(root_ / "kit");
    program_ = root_ / "program";
    fs::copy_file("/usr/bin/true", program_);
    ASSERT_TRUE(testing::sign_program(program_, kit_.signer, kit_.tsa));
    fs::create_directories(root_ / "scratch");
    // Everything the run reads or writes is the test account's, as the account's own
    // files would be.
    testing::give_to_limited_account(root_);
    ::chmod(root_.c_str(), 0700);
  }

  struct Outcome {
    int code = -1;
    std::string said;  // the last line of standard output on success, else of standard error
    std::string errors;  // all of standard error: the script's own texts among them
  };

  Outcome tool(const Limit& limit) {
    const fs::path out = root_ / "out";
    const fs::path err = root_ / "err";
    const std::string command = "env HOME='" + (root_ / "home").string() + "' XDG_DATA_HOME='" + data_home().string() +
                                "' TMPDIR='" + (root_ / "scratch").string() + "' KESTRUNE_TEST_SIGNING_ROOTS='" +
                                kit_.roots_file.string() + "' '" + std::string(KESTRUNE_TOOLS_DIR) +
                                "/update-storage' op signature '" + program_.string() + "'";
    const int status = std::system(
        (testing::limited_command(limit, command) + " >'" + out.string() + "' 2>'" + err.string() + "'").c_str());
    Outcome outcome{testing::ended_with(status), {}, {}};
    const auto lines = kestrune::testing::read_lines(outcome.code == 0 ? out : err);
    if (!lines.empty()) outcome.said = lines.back();
    outcome.errors = kestrune::testing::read_file(err);
    return outcome;
  }

  testing::SigningKit kit_;
  fs::path program_;
};

// Each limit from one where the check cannot start to one where it passes: every run
// either passes or fails as an operation that could not run.
TEST_F(SignatureUnderLimitsTest, AStepThatCannotRunIsNeverTheSignatureRefusal) {
  struct Table {
    const char* resource;
    long from;
    long to;
  };
  const Table tables[] = {{"nproc", 1, 16}, {"nofile", 6, 16}};
  for (const Table& table : tables) {
    int refusals = 0;
    int failures = 0;
    int passes = 0;
    for (long value = table.from; value <= table.to; ++value) {
      const Limit limit{table.resource, value};
      const Outcome outcome = tool(limit);
      SCOPED_TRACE(testing::describe(limit) + ": exit " + std::to_string(outcome.code) + ", " + outcome.errors);
      if (outcome.code == 0) {
        EXPECT_EQ(outcome.said, "The update signature operation succeeded.");
        ++passes;
        continue;
      }
      EXPECT_EQ(outcome.code, 1) << "the tool ends with its own failure, never by a signal";
      // The operation's own failure (its runner's when even that had no thread left).
      EXPECT_NE(outcome.said, script_refused("signature"));
      EXPECT_FALSE(outcome.said.empty());
      refusals += outcome.said == script_refused("signature") ? 1 : 0;
      ++failures;
    }
    EXPECT_EQ(refusals, 0) << table.resource;
    // The table reaches from limits that stop the check to one that lets it pass.
    EXPECT_GT(failures, 0) << table.resource;
    EXPECT_GT(passes, 0) << table.resource;
    EXPECT_EQ(tool({table.resource, table.to}).code, 0) << table.resource;
  }
}

// Limits under which the operation cannot run (processes for the script's steps or the
// runner's reader thread, or address space for either): each such run fails in the
// update's own words, never in the sensor bridge's, and never as a refusal.
TEST_F(SignatureUnderLimitsTest, AnOperationThatCannotRunSaysSoInTheUpdatesOwnWords) {
  constexpr long kMiB = 1024 * 1024;
  std::vector<Limit> limits;
  for (long value = 1; value <= 16; ++value) limits.push_back({"nproc", value});
  for (long mib = 12; mib <= 15; ++mib) limits.push_back({"as", mib * kMiB});
  int failures = 0, other_words = 0;
  for (const Limit& limit : limits) {
    const Outcome outcome = tool(limit);
    if (outcome.code == 0) continue;
    ++failures;
    // The script's errors reach the tool's own standard error: a step ended midway by
    // the runner may have left the start of a line of its own before the tool's text.
    if (!outcome.said.ends_with(kCannotStartScriptText)) {
      ++other_words;
      ADD_FAILURE() << testing::describe(limit) << ": exit " << outcome.code << ", said \"" << outcome.said << "\"";
    }
  }
  std::printf("%d of %zu limited runs failed, %d of them in other words\n", failures, limits.size(), other_words);
  EXPECT_GT(failures, 0);
  EXPECT_EQ(other_words, 0);
}

}  // namespace
}  // namespace kestrune::install
