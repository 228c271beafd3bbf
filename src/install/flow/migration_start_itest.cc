// Every program that the folder migration checks before it starts it is started from
// the copy that was checked: the migration's worker at the hand-over from the older
// installation's updater, the worker again at a resumption, the previous program's
// uninstaller and the sensor's layout helper. Each file is attacked at the moment of its
// check, and right after it: other bytes written into it in place, through a new hard
// link, or a file renamed over its path. The attacker's bytes never run.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/flow/update_worker.h"
#include "install/migration/folder_migration.h"
#include "install/migration/migration_test_support.h"
#include "install/migration/previous_program_removal.h"
#include "install/migration/sensor_layout.h"
#include "install/service/update_state.h"
#include "update/signing_fixture.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using nlohmann::json;
namespace fs = std::filesystem;

class MigrationStartTest : public testing::MigrationTest {};

TEST_F(MigrationStartTest, BytesWrittenAfterTheCheckNeverRun) {
  install_older();
  const fs::path attack = root_ / "attack";
  fs::create_directories(attack);
  const fs::path ran = attack / "ran";
  const fs::path worker_runs = root_ / "worker-runs";
  // The attacker's bytes note that they ran, also where a started worker notes its start.
  write(attack / "payload", "#!/bin/sh\necho \"attacker $*\" >> '" + ran.string() + "'\necho \"attacker $*\" >> '" +
                                worker_runs.string() + "'\n");
  ::chmod((attack / "payload").c_str(), 0755);
  set_env("KESTRUNE_TEST_ATTACK_DIR", attack.string());
  MigrationContext attacked = context();
  attacked.host.tools_root = testing::attacking_tools(root_ / "attacking-tools");
  WorkerSettings settings;
  settings.key_text = release_key_.key_text();
  settings.release_base = update::testing::kBase;
  settings.host = attacked.host;

  // Before the hand-over, and after it (once the worker that it started has run).
  const fs::path older = root_ / "older";
  const fs::path handed_over = root_ / "handed-over";
  fs::create_directories(tools_.unit_folder);
  snapshot(older);
  ASSERT_EQ(error_of(start_folder_migration(layout_.old_updates, layout_.old_program, old_worker(), context())),
            "(succeeded)");
  ASSERT_EQ(kestrune::testing::wait_for_lines(worker_runs, 1), std::vector<std::string>{"--update-worker"});
  snapshot(handed_over);

  enum class Start { HandOver, Resumption, Uninstaller, LayoutHelper };
  struct Target {
    Start start;
    const char* name;
    fs::path file;
    int check;  // the program-signature check, counted from the start's first, that judges it
  };
  const Target targets[] = {
      // The retained worker, the older program, its sensor, then the migration's worker copy.
      {Start::HandOver, "the migration worker at the hand-over", migration_worker(), 4},
      {Start::Resumption, "the migration worker at a resumption", migration_worker(), 1},
      // The older program is checked first, its retained uninstaller second.
      {Start::Uninstaller, "the previous program's uninstaller", layout_.migration / kPreviousUninstallerFile, 2},
      {Start::LayoutHelper, "the sensor's layout helper", old_folder() / "runtime/kestrune.exe", 1},
  };
  int attacks = 0;
  int attacker_runs = 0;
  for (const Target& target : targets) {
    for (const char* how : {"write", "link", "rename"}) {
      for (const char* when : {"check", "after"}) {
        SCOPED_TRACE(std::string(target.name) + ", " + how + ", " + when);
        restore(target.start == Start::HandOver ? older : handed_over);
        for (const char* item : {"count", "done", "ran", "link", "renamed"}) fs::remove(attack / item);
        for (const char* log : {"worker-runs", "uninstaller.jsonl", "sensor.jsonl"}) fs::remove(root_ / log);
        ::setenv("KESTRUNE_TEST_ATTACK_TARGET", target.file.c_str(), 1);
        ::setenv("KESTRUNE_TEST_ATTACK_HOW", how, 1);
        ::setenv("KESTRUNE_TEST_ATTACK_WHEN", when, 1);
        ::setenv("KESTRUNE_TEST_ATTACK_AT", std::to_string(target.check).c_str(), 1);

        std::string outcome;
        switch (target.start) {
          case Start::HandOver:
            outcome = error_of(start_update_worker(layout_.old_updates, settings));
            break;
          case Start::Resumption:
            outcome = error_of(resume_folder_migration(false, attacked));
            break;
          case Start::Uninstaller:
            outcome = error_of(remove_previous_app(layout_.migration, layout_.old_program,
                                                   *load_update_state(layout_.migration).value().pending,
                                                   attacked.host, attacked.installer_wait));
            break;
          case Start::LayoutHelper:
            outcome = error_of(run_layout_helper(target.file, current_build_, true, attacked.host));
            break;
        }
        // The attack has happened: its write went through, or a running program refused it.
        ASSERT_EQ(kestrune::testing::wait_for_lines(attack / "done", 1).size(), 1u);
        ++attacks;
        if (target.start == Start::HandOver || target.start == Start::Resumption) {
          // One worker started, whichever bytes it ran.
          EXPECT_EQ(kestrune::testing::wait_for_lines(worker_runs, 1), std::vector<std::string>{"--update-worker"});
        }
        const bool attacker_ran = fs::exists(ran);
        attacker_runs += attacker_ran ? 1 : 0;
        EXPECT_FALSE(attacker_ran) << read(ran);
        EXPECT_EQ(outcome, "(succeeded)");
        if (target.start == Start::Uninstaller) {
          EXPECT_EQ(kestrune::testing::read_lines(root_ / "uninstaller.jsonl").size(), 1u);
        }
        if (target.start == Start::LayoutHelper) {
          std::size_t helper_runs = 0;
          for (const std::string& line : kestrune::testing::read_lines(root_ / "sensor.jsonl")) {
            helper_runs += json::parse(line)["mode"] == "windows-layout-migrate" ? 1 : 0;
          }
          EXPECT_EQ(helper_runs, 1u);
        }
      }
    }
  }
  std::printf("attacks whose written bytes ran: %d of %d\n", attacker_runs, attacks);
  for (const char* name : {"KESTRUNE_TEST_ATTACK_TARGET", "KESTRUNE_TEST_ATTACK_HOW", "KESTRUNE_TEST_ATTACK_WHEN",
                           "KESTRUNE_TEST_ATTACK_AT"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace kestrune::install
