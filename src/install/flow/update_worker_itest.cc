// The update worker over a real installed build, a staged installer packed by the
// fake installer around the later build, and programs that record how they were started.
#include "install/flow/update_worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/files/updater_files.h"
#include "install/flow/installer_test_support.h"
#include "install/migration/folder_migration.h"
#include "install/migration/migration_test_support.h"
#include "install/script/schedule_test_support.h"
#include "install/script/update_script.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/storage/locks.h"
#include "os/files.h"
#include "update/release.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;
using testing::kBuild;
using testing::kFakes;
namespace fs = std::filesystem;

using testing::kWorkerName;
using WorkerTest = testing::UpdateFlowTest;

TEST_F(WorkerTest, InstallsTheStagedReleaseOnceAndStartsTheFinishingInstance) {
  const fs::path program = install_current();
  write_record(program, recording_program(update_dir_ / kWorkerName));
  stage_next();

  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_EQ(installer_runs(), 1u);
  EXPECT_TRUE(update::json_equal(build_info_of(program), next_build_));
  update::State state = saved_state();
  EXPECT_EQ(state.state, "restarting");
  ASSERT_TRUE(state.pending);
  EXPECT_TRUE(state.pending->install_started);
  EXPECT_TRUE(fs::exists(update_dir_ / kInstallerFile)) << "finishing removes it, not the worker";

  // A worker stopped after the installer ran leaves `installing`: the next run sees the
  // release installed and does not run the installer again.
  state.state = "installing";
  save(state);
  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_EQ(installer_runs(), 1u);
  EXPECT_EQ(saved_state().state, "restarting");
}

TEST_F(WorkerTest, RunsThatEndWithoutInstalling) {
  // Signing is slow: every case starts from the same signed set-up.
  const fs::path program = install_current();
  const fs::path recording_app = recording_program(root_ / "recording-app" / kAppFileName);
  ::chmod(recording_app.parent_path().c_str(), 0700);
  const fs::path worker = recording_program(update_dir_ / kWorkerName);
  write_record(program, worker);
  stage_next();
  const fs::path snapshot = root_ / "snapshot";
  fs::copy(update_dir_, snapshot, fs::copy_options::recursive);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string outcome;   // "(succeeded)" or the failure text
    bool state_unchanged;  // else the failure is recorded as the state's error
    std::vector<std::string> starts;
    bool dropped = false;  // the pending release and its installer go with the failure
  };
  std::optional<LockFile> held;
  const auto tamper = [&](auto change) {
    update::State state = saved_state();
    change(state.pending->release);
    save(state);
  };
  const Case cases[] = {
      {"removed marker", [&] { write(update_dir_ / kRemovedFile, "removed\n"); }, "(succeeded)", true, {}},
      {"nothing pending",
       [&] {
         write_record(recording_app, worker);
         save(update::State{});
       },
       "(succeeded)", true, {"kestrune-desktop --background-update"}},
      {"a windowed program holds window.lock", [&] { held = *open_lock_file(update_dir_, kWindowLock); },
       std::string(kBusyText), true, {}},
      {"a sensor request holds operation.lock", [&] { held = *open_lock_file(update_dir_, kOperationLock); },
       std::string(kBusyText), true, {}},
      {"stored release metadata changed",
       [&] { tamper([](update::Release& r) { r.metadata[4] = r.metadata[4] == 'A' ? 'B' : 'A'; }); },
       update::kInvalidReleaseText, false, {}},
      {"installer replaced", [&] { write(update_dir_ / kInstallerFile, "other bytes"); },
       std::string(update::kDownloadFailedText), false, {}, true},
  };
  for (const Case& c : cases) {
    held.reset();
    fs::remove_all(update_dir_);
    fs::copy(snapshot, update_dir_, fs::copy_options::recursive);
    ::chmod(update_dir_.c_str(), 0700);
    fs::remove(started_record_);
    c.prepare();
    const update::State before = saved_state();

    EXPECT_EQ(error_of(run_update_worker_in(update_dir_, settings())), c.outcome) << c.name;
    const update::State after = saved_state();
    if (c.state_unchanged) {
      EXPECT_EQ(after, before) << c.name;
    } else {
      EXPECT_EQ(after.state, "error") << c.name;
      EXPECT_EQ(after.error.value_or(""), c.outcome) << c.name;
      if (c.dropped) {
        EXPECT_FALSE(after.pending) << c.name;
        EXPECT_FALSE(fs::exists(update_dir_ / kInstallerFile)) << c.name;
      } else {
        ASSERT_TRUE(after.pending) << c.name;
        EXPECT_EQ(after.pending->release, before.pending->release) << c.name;
        EXPECT_TRUE(after.pending->worker_failed) << c.name;
      }
    }
    EXPECT_EQ(installer_runs(), 0u) << c.name;
    EXPECT_EQ(starts(c.starts.size()), c.starts) << c.name;
    EXPECT_TRUE(update::json_equal(build_info_of(program), current_build_)) << c.name;
  }
}

// A signature check of the installer whose scratch copies something else took away
// (another operation's clean-up, say) could not run: the worker fails on it, and the
// release and its installer stay for the next run, which installs it.
TEST_F(WorkerTest, AnInstallerCheckThatLostItsScratchCopiesDropsNothing) {
  write_record(install_current(), recording_program(update_dir_ / kWorkerName));
  const update::State staged = stage_next();
  // OpenSSL, in the check of a file of the installer's size only, finds the check's
  // copies gone (the check reads the file it judges on descriptor 3).
  const fs::path tools = root_ / "tools-losing";
  fs::create_directories(tools / "usr/bin");
  fs::create_directory_symlink("/usr/bin", tools / "bin");
  const std::string installer_size = std::to_string(fs::file_size(update_dir_ / kInstallerFile));
  write(tools / "usr/bin/openssl", "#!/bin/sh\nif [ \"$(stat -L -c %s /dev/fd/3)\" = " + installer_size +
                                       " ]; then\n  rm -f \"$TMPDIR/signature.der\" \"$TMPDIR/time-stamp.der\"\nfi\n"
                                       "exec /usr/bin/openssl \"$@\"\n");
  ::chmod((tools / "usr/bin/openssl").c_str(), 0755);
  WorkerSettings losing = settings();
  losing.host.tools_root = tools;

  EXPECT_EQ(error_of(run_update_worker_in(update_dir_, losing)), kCannotStartScriptText);
  const update::State failed = saved_state();
  EXPECT_EQ(failed.error.value_or(""), kCannotStartScriptText);
  ASSERT_TRUE(failed.pending) << "the release stays";
  EXPECT_EQ(failed.pending->release, staged.pending->release);
  EXPECT_TRUE(fs::exists(update_dir_ / kInstallerFile)) << "its installer stays";
  EXPECT_EQ(installer_runs(), 0u);

  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_EQ(installer_runs(), 1u);
  EXPECT_EQ(saved_state().state, "restarting");
}

TEST_F(WorkerTest, StaleTemporaryFilesGoAtTheNextRun) {
  write(update_dir_ / ".tmpAb3xYz", "half a state file");
  write(update_dir_ / ".tmp-not-ours-too-long", "kept");
  fs::create_directory(update_dir_ / ".tmpFolde");
  write(update_dir_ / kRemovedFile, "removed\n");
  ASSERT_TRUE(run_update_worker_in(update_dir_, settings()));
  EXPECT_FALSE(fs::exists(update_dir_ / ".tmpAb3xYz"));
  EXPECT_TRUE(fs::exists(update_dir_ / ".tmp-not-ours-too-long"));
  EXPECT_TRUE(fs::is_directory(update_dir_ / ".tmpFolde"));
}

TEST_F(WorkerTest, StartingTheWorkerChecksItsCopyAndTheLayout) {
  const fs::path worker = recording_program(update_dir_ / kWorkerName);
  write_record(recording_program(app_ / kAppFileName), worker);

  ASSERT_TRUE(start_update_worker(update_dir_, settings())) << "nothing pending";
  update::State state = stage_next();
  ASSERT_TRUE(start_update_worker(update_dir_, settings())) << "pending, current layout";
  EXPECT_EQ(starts(2), (std::vector<std::string>{std::string(kWorkerName) + " --update-worker",
                                                  std::string(kWorkerName) + " --update-worker"}));

  state.pending->release.metadata[4] = state.pending->release.metadata[4] == 'A' ? 'B' : 'A';
  save(state);
  EXPECT_EQ(error_of(start_update_worker(update_dir_, settings())), update::kInvalidReleaseText);

  write(worker, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(error_of(start_update_worker(update_dir_, settings())), testing::refused("signature"));
  EXPECT_EQ(starts(2).size(), 2u);
}

TEST_F(WorkerTest, AWorkerCopyThatCannotRunIsWrittenAgainAndThenStarts) {
  // Left by a writer that ended after the copy took its name and before it could run.
  const testing::ScheduleTools tools = testing::ScheduleTools::make(root_ / "schedule");
  const fs::path program = recording_program(app_ / kAppFileName);
  const fs::path worker = update_dir_ / kWorkerName;
  fs::copy_file(program, worker);
  ::chmod(worker.c_str(), 0600);
  const json build = {{"version", "2026.11.12+6ec31af"}, {"source_commit", std::string(kWorkerName.substr(7, 40))}};

  ASSERT_TRUE(install_update_service(update_dir_, program, tools.host(), build));
  EXPECT_EQ(read(worker), read(program));
  EXPECT_EQ(fs::status(worker).permissions() & fs::perms::all, fs::perms::owner_all);
  WorkerSettings s = settings();
  s.host = tools.host();
  ASSERT_EQ(error_of(start_update_worker(update_dir_, s)), "(succeeded)");
  EXPECT_EQ(starts(1), std::vector<std::string>{"kestrune-desktop --update-worker"});
  for (const char* name : {"XDG_CONFIG_HOME", "KESTRUNE_FAKE_SYSTEMCTL_DIR"}) ::unsetenv(name);
}

// A tools root whose `tool` swaps a file into a path on a chosen call of an update
// operation (`date` runs once in a signature check, `getfacl` once in a private check):
// the Nth call whose input matches the pattern KESTRUNE_TEST_SWAP_WHEN renames
// KESTRUNE_TEST_SWAP_FROM over KESTRUNE_TEST_SWAP_TO, then the real tool runs.
fs::path swapping_tools(const fs::path& folder, const std::string& tool) {
  testing::link_system_tools(folder, {tool});
  std::ofstream(folder / "usr/bin" / tool) << "#!/bin/sh\n"
                                              "case $KESTRUNE_UPDATE_INPUT in\n"
                                              "  $KESTRUNE_TEST_SWAP_WHEN)\n"
                                              "    echo >> \"$KESTRUNE_TEST_SWAP_COUNT\"\n"
                                              "    if [ \"$(wc -l < \"$KESTRUNE_TEST_SWAP_COUNT\")\" -eq \"$KESTRUNE_TEST_SWAP_AT\" ]; then\n"
                                              "      mv -f -- \"$KESTRUNE_TEST_SWAP_FROM\" \"$KESTRUNE_TEST_SWAP_TO\"\n"
                                              "    fi\n"
                                              "    ;;\n"
                                              "esac\n"
                                              "exec /usr/bin/" + tool + " \"$@\"\n";
  ::chmod((folder / "usr/bin" / tool).c_str(), 0755);
  return folder;
}

TEST_F(WorkerTest, AFileSwappedInAfterTheChecksNeverRuns) {
  const fs::path program = stage_with_snapshot();

  // What may be swapped in: another installer signed by the maker, a link to it
  // outside the update folder, an unsigned script. Each records that it ran.
  const fs::path ran = root_ / "swapped-ran";
  const fs::path signed_other = write(root_ / "other/installer.exe", "#!/bin/sh\necho signed >> '" + ran.string() + "'\nexit 0\n");
  ::chmod(signed_other.c_str(), 0755);
  ASSERT_TRUE(testing::sign_program(signed_other, kit_.signer, kit_.tsa));
  const fs::path unsigned_script = write(root_ / "unsigned", "#!/bin/sh\necho unsigned >> '" + ran.string() + "'\n");
  ::chmod(unsigned_script.c_str(), 0755);
  const fs::path link = root_ / "link";

  struct Case {
    const char* name;
    std::string tool;  // the tool that swaps, on the operation's call below
    std::string when;
    int at;
    std::function<fs::path()> swapped_in;
    std::string outcome;  // "(succeeded)": the checked installer installed the release
  };
  const Case cases[] = {
      // The installed program's signature is checked first, the installer's second.
      {"another maker-signed installer, during the signature check", "stat", "*signature*", 2,
       [&] {
         fs::copy_file(signed_other, root_ / "swap", fs::copy_options::overwrite_existing);
         return root_ / "swap";
       },
       "(succeeded)"},
      {"a link to a file outside the update folder, during the app-folder check", "getfacl", "*identity*", 2,
       [&] {
         fs::create_symlink(signed_other, link);
         return link;
       },
       "(succeeded)"},
      {"an unsigned script, during the app-folder check", "getfacl", "*identity*", 2,
       [&] {
         fs::copy_file(unsigned_script, root_ / "swap", fs::copy_options::overwrite_existing);
         return root_ / "swap";
       },
       "(succeeded)"},
      // The installation refuses it, and the release goes with it.
      {"a link put in place before the checks", "getfacl", "*identity*", 1,
       [&] {
         fs::create_symlink(signed_other, link);
         return link;
       },
       std::string(kInstallerUnavailableText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restore_snapshot();
    fs::remove(root_ / "installer.jsonl");
    fs::remove(root_ / "swap-count");
    fs::remove(link);
    const fs::path tools = root_ / ("tools-" + c.tool);
    if (!fs::exists(tools)) swapping_tools(tools, c.tool);
    ::setenv("KESTRUNE_TEST_SWAP_WHEN", c.when.c_str(), 1);
    ::setenv("KESTRUNE_TEST_SWAP_AT", std::to_string(c.at).c_str(), 1);
    ::setenv("KESTRUNE_TEST_SWAP_COUNT", (root_ / "swap-count").c_str(), 1);
    ::setenv("KESTRUNE_TEST_SWAP_FROM", c.swapped_in().c_str(), 1);
    ::setenv("KESTRUNE_TEST_SWAP_TO", (update_dir_ / kInstallerFile).c_str(), 1);
    WorkerSettings s = settings();
    s.host.tools_root = tools;

    EXPECT_EQ(error_of(run_update_worker_in(update_dir_, s)), c.outcome);
    if (c.outcome == kInstallerUnavailableText) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(update_dir_ / kInstallerFile))) << "dropped";
      EXPECT_FALSE(saved_state().pending) << "dropped";
    } else {
      EXPECT_TRUE(fs::is_symlink(update_dir_ / kInstallerFile) || read(update_dir_ / kInstallerFile).starts_with("#!"))
          << "the swap took place";
    }
    EXPECT_FALSE(fs::exists(ran)) << read(ran);
    fs::remove(ran);
    expect_run_outcome(program, c.outcome);
  }
  for (const char* name : {"KESTRUNE_TEST_SWAP_WHEN", "KESTRUNE_TEST_SWAP_AT", "KESTRUNE_TEST_SWAP_COUNT",
                           "KESTRUNE_TEST_SWAP_FROM", "KESTRUNE_TEST_SWAP_TO"}) {
    ::unsetenv(name);
  }
}

TEST_F(WorkerTest, TheWorkerCopyThatWasCheckedIsTheCopyStarted) {
  const fs::path worker = recording_program(update_dir_ / kWorkerName);
  write_record(recording_program(app_ / kAppFileName), worker);
  const std::string swapped = "#!/bin/sh\necho swapped >> '" + started_record_.string() + "'\n";
  const fs::path unsigned_copy = write(root_ / "unsigned", swapped);
  ::chmod(unsigned_copy.c_str(), 0755);
  WorkerSettings s = settings();
  s.host.tools_root = swapping_tools(root_ / "tools", "stat");
  ::setenv("KESTRUNE_TEST_SWAP_WHEN", "*signature*", 1);
  ::setenv("KESTRUNE_TEST_SWAP_AT", "1", 1);
  ::setenv("KESTRUNE_TEST_SWAP_COUNT", (root_ / "swap-count").c_str(), 1);
  ::setenv("KESTRUNE_TEST_SWAP_FROM", unsigned_copy.c_str(), 1);
  ::setenv("KESTRUNE_TEST_SWAP_TO", worker.c_str(), 1);
  ASSERT_TRUE(start_update_worker(update_dir_, s));
  EXPECT_EQ(starts(1), std::vector<std::string>{std::string(kWorkerName) + " --update-worker"});
  EXPECT_EQ(read(worker), swapped) << "the swap took place";
  for (const char* name : {"KESTRUNE_TEST_SWAP_WHEN", "KESTRUNE_TEST_SWAP_AT", "KESTRUNE_TEST_SWAP_COUNT",
                           "KESTRUNE_TEST_SWAP_FROM", "KESTRUNE_TEST_SWAP_TO"}) {
    ::unsetenv(name);
  }
}

// A tools root whose `openssl` attacks a file at a program-signature check
// (write_signature_attacker). The bytes it writes note that they ran.
fs::path attacking_tools(const fs::path& folder) {
  testing::link_system_tools(folder, {"openssl"});
  testing::write_signature_attacker(folder);
  return folder;
}

TEST_F(WorkerTest, BytesWrittenAfterTheSignatureCheckNeverRun) {
  const fs::path program = stage_with_snapshot();
  const fs::path attack = root_ / "attack";
  fs::create_directories(attack);
  const fs::path ran = attack / "ran";
  write(attack / "payload", "#!/bin/sh\necho \"attacker $*\" >> '" + started_record_.string() + "'\necho ran >> '" +
                                ran.string() + "'\n");
  ::chmod((attack / "payload").c_str(), 0755);
  WorkerSettings s = settings();
  s.host.tools_root = attacking_tools(root_ / "tools");
  ::setenv("KESTRUNE_TEST_ATTACK_DIR", attack.c_str(), 1);

  // "(succeeded)": the checked bytes ran; "(either)": the checked installer ran, or a
  // writer that waited for it kept it from starting.
  const std::string succeeded = "(succeeded)", either = "(either)", refused(kCannotStartInstallerText);
  // The installer also with a writer that has it open from before the run, run by
  // itself: a worker run would find it in use and wait.
  enum class Target { Installer, Worker, Program, InstallerWithWriter };
  struct Case {
    Target target;
    const char* how;
    const char* when;
    std::string outcome;
  };
  const Case cases[] = {
      {Target::Installer, "write", "check", succeeded},   {Target::Installer, "link", "check", succeeded},
      {Target::Installer, "rename", "check", succeeded},  {Target::Installer, "write", "after", succeeded},
      {Target::Installer, "link", "after", succeeded},    {Target::Installer, "rename", "after", succeeded},
      {Target::Worker, "write", "check", succeeded},      {Target::Worker, "link", "check", succeeded},
      {Target::Worker, "rename", "check", succeeded},     {Target::Worker, "write", "after", succeeded},
      {Target::Worker, "link", "after", succeeded},       {Target::Worker, "rename", "after", succeeded},
      {Target::Program, "write", "check", succeeded},     {Target::Program, "link", "check", succeeded},
      {Target::Program, "rename", "check", succeeded},    {Target::Program, "write", "after", succeeded},
      {Target::Program, "link", "after", succeeded},      {Target::Program, "rename", "after", succeeded},
      {Target::InstallerWithWriter, "write", "check", succeeded},
      {Target::InstallerWithWriter, "write", "after", succeeded},
  };
  int ran_count = 0;
  for (const Case& c : cases) {
    const char* names[] = {"installer", "worker copy", "installed program", "installer open for writing"};
    const std::string name = std::string(names[static_cast<int>(c.target)]) + ", " + c.how + ", " + c.when;
    SCOPED_TRACE(name);
    restore_snapshot();
    for (const char* item : {"count", "done", "ran", "link", "renamed"}) fs::remove(attack / item);
    fs::remove(root_ / "installer.jsonl");
    fs::remove(started_record_);
    const bool installer = c.target == Target::Installer || c.target == Target::InstallerWithWriter;
    const fs::path target = installer                     ? update_dir_ / kInstallerFile
                            : c.target == Target::Worker ? update_dir_ / kWorkerName
                                                         : program;
    ::setenv("KESTRUNE_TEST_ATTACK_TARGET", target.c_str(), 1);
    ::setenv("KESTRUNE_TEST_ATTACK_HOW", c.how, 1);
    ::setenv("KESTRUNE_TEST_ATTACK_WHEN", c.when, 1);
    // The installed program is checked first in a worker run, the installer second.
    ::setenv("KESTRUNE_TEST_ATTACK_AT", c.target == Target::Installer ? "2" : "1", 1);
    os::FileHandle writer;

    std::string outcome;
    if (c.target == Target::Installer) {
      outcome = error_of(run_update_worker_in(update_dir_, s));
    } else if (c.target == Target::Worker) {
      outcome = error_of(start_update_worker(update_dir_, s));
      if (outcome == succeeded) {
        EXPECT_EQ(starts(1), std::vector<std::string>{std::string(kWorkerName) + " --update-worker"});
      }
    } else if (c.target == Target::InstallerWithWriter) {
      writer = os::FileHandle(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_TRUE(writer);
      InstallerRun run{s.key_text, s.release_base, s.host, s.installer_wait};
      outcome = error_of(run_signed_installer(update_dir_, program, *saved_state().pending, run));
    } else {
      auto build = read_installed_build_info(program, s.host);
      outcome = build ? succeeded : build.error();
      if (build) {
        EXPECT_TRUE(update::json_equal(*build, current_build_)) << build->dump();
      }
    }
    // The attack has happened: its write went through, or the running program refused it.
    const auto done = kestrune::testing::wait_for_lines(attack / "done", 1);
    ASSERT_EQ(done.size(), 1u);
    if (done[0] == "refused") {
      EXPECT_TRUE(installer) << "only a running program refuses writes";
    }
    writer = os::FileHandle();
    if (c.target == Target::Worker) starts(1);  // a start, whichever bytes it ran
    const bool attacker_ran = fs::exists(ran);
    ran_count += attacker_ran ? 1 : 0;
    EXPECT_FALSE(attacker_ran) << "the written bytes ran";

    if (c.outcome == either) {
      EXPECT_TRUE(outcome == succeeded || outcome == refused) << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome);
    }
    if (c.target == Target::InstallerWithWriter) {
      EXPECT_EQ(installer_runs(), 1u);
      EXPECT_TRUE(update::json_equal(build_info_of(program), next_build_));
    } else if (c.target == Target::Installer) {
      expect_run_outcome(program, outcome);
    }
  }
  std::printf("attacks whose written bytes ran: %d of %zu\n", ran_count, std::size(cases));
  for (const char* name : {"KESTRUNE_TEST_ATTACK_DIR", "KESTRUNE_TEST_ATTACK_TARGET", "KESTRUNE_TEST_ATTACK_HOW",
                           "KESTRUNE_TEST_ATTACK_WHEN", "KESTRUNE_TEST_ATTACK_AT"}) {
    ::unsetenv(name);
  }
}

TEST_F(WorkerTest, TheRemovalMarkerAndTheCleaningOfTemporaryFilesNeverCollide) {
  // The marker is written before any lock is taken, while a worker may be removing
  // stale temporary files under updater.lock.
  std::atomic<bool> writing{true};
  std::thread cleaner([&] {
    while (writing) remove_stale_temporary_files(update_dir_);
  });
  int failures = 0;
  for (int i = 0; i < 2000; ++i) {
    if (!write_updater_file(update_dir_ / kRemovedFile, kRemovedContent)) ++failures;
  }
  writing = false;
  cleaner.join();
  EXPECT_EQ(failures, 0);

  // A temporary file is kept while a writer holds the folder, and stale once it is let go.
  write(update_dir_ / ".tmpAb3xYz", "being written");
  {
    auto held = hold_folder_for_writing(update_dir_);
    ASSERT_TRUE(held);
    remove_stale_temporary_files(update_dir_);
    EXPECT_TRUE(fs::exists(update_dir_ / ".tmpAb3xYz"));
  }
  remove_stale_temporary_files(update_dir_);
  EXPECT_FALSE(fs::exists(update_dir_ / ".tmpAb3xYz"));
}

// The older layout's installation staged a release: one of the earlier layout goes to
// the ordinary worker, one of the current layout to the folder migration (its record,
// its worker copy, its scheduled task); neither installs anything.
class WorkerHandOverTest : public testing::MigrationTest {
 protected:
  WorkerSettings settings() const {
    WorkerSettings settings;
    settings.key_text = release_key_.key_text();
    settings.release_base = update::testing::kBase;
    settings.host = tools_.host();
    return settings;
  }
};

TEST_F(WorkerHandOverTest, AReleaseOfTheCurrentLayoutInTheEarlierFolderStartsTheFolderMigration) {
  for (const std::uint64_t layout : {1u, 2u}) {
    SCOPED_TRACE("layout " + std::to_string(layout));
    fs::remove_all(data_home());
    fs::remove(root_ / "worker-runs");
    install_older(layout);
    const fs::path installer = layout_.old_updates / kInstallerFile;
    const std::string staged = read(installer);

    ASSERT_EQ(error_of(start_update_worker(layout_.old_updates, settings())), "(succeeded)");
    // Exactly one worker starts: the migration's copy, or the retained worker itself.
    EXPECT_EQ(kestrune::testing::wait_for_lines(root_ / "worker-runs", 1), std::vector<std::string>{"--update-worker"});
    const bool migrating = layout == 2;
    EXPECT_EQ(folder_migration_pending().value(), migrating);
    EXPECT_EQ(fs::exists(migration_worker()), migrating);
    EXPECT_EQ(read(layout_.migration / kMigrationInstallerFile), migrating ? staged : "");
    EXPECT_EQ(read(tools_.service()).find(migration_worker().string()) != std::string::npos, migrating);

    // Nothing installed: the older program, its data and its staged release stay.
    EXPECT_TRUE(update::json_equal(testing::build_info_of(layout_.old_program), current_build_));
    EXPECT_EQ(read(installer), staged);
    EXPECT_TRUE(fs::exists(data_home() / "Kestrune Sensor/sensor.yaml"));
    EXPECT_FALSE(fs::exists(layout_.app_folder));
    EXPECT_FALSE(fs::exists(root_ / "installer.jsonl"));
    EXPECT_FALSE(fs::exists(root_ / "app-runs"));
  }
}

}  // namespace
}  // namespace kestrune::install
