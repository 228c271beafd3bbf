// The update script's scheduled task on systemd user units, with a recording fake
// systemctl in the tools root.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "install/schedule_test_support.h"
#include "install/storage_test_support.h"
#include "install/update_script.h"

namespace kestrune::install {
namespace {

using testing::error_of;
namespace fs = std::filesystem;

// Two distinct forty-character commits give two distinct worker file names side by side in one
// folder.
const std::string kCommitA(40, 'a');
const std::string kCommitB(40, 'b');

// Mirrors failure_text in the script runner, so every refusal by the script shows up as this one
// text. The tests can tell a refusal from a success, but not one refusal reason from another.
std::string refused(const std::string& operation) {
  return "Windows could not complete the update " + operation + " operation.";
}

// Adds a fake systemctl tools root and an update folder to StorageTest's root_. tools_.host() is
// the host that every schedule and remove call in these tests runs the script with.
class ScheduleTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    // Built after the base SetUp, because it builds its tools under root_.
    tools_ = testing::ScheduleTools::make(root_);
    // Placed under the data home, where an installation keeps it. Later tests compare other
    // folders with this one to decide whether a found task may be taken over.
    update_dir_ = private_folder(data_home() / "Kestrune/data/desktop-update");
  }
  // Clears what the tools or the tests may have set in the environment, so one test's config
  // folder or fake systemctl folder does not reach the next test.
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("KESTRUNE_FAKE_SYSTEMCTL_DIR");
    StorageTest::TearDown();
  }

  // A worker copy that records how it was started.
  fs::path worker(const fs::path& folder, const std::string& commit) {
    // Naming the file worker-<commit>.exe lets two commits keep two copies in one folder.
    const fs::path path = folder / ("worker-" + commit + ".exe");
    // On each start the script appends one line to root_/worker-runs: its arguments, its working
    // directory and the two XDG folders it sees, joined by '|'. For example, a start in /u with
    // data home /d writes '--update-worker|/u|/d|<root>/config'. chmod 0700 makes it executable
    // for its owner.
    write(path, "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$*\" \"$(pwd)\" \"$XDG_DATA_HOME\" \"$XDG_CONFIG_HOME\" >> '" +
                    (root_ / "worker-runs").string() + "'\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // Sends a schedule request that names the worker and its folder. previous_directory is added
  // only when given; it names the earlier folder whose task a migration may take over.
  Status schedule(const fs::path& worker_path, const fs::path& directory,
                  const std::optional<fs::path>& previous = std::nullopt) {
    nlohmann::json input = {{"operation", "schedule"}, {"path", worker_path.string()}, {"directory", directory.string()}};
    if (previous) input["previous_directory"] = previous->string();
    return run_update_script(input, tools_.host());
  }

  // run_update_operation sends only the operation and the path, so a removal names the worker but
  // no folder.
  Status remove(const fs::path& worker_path) { return run_update_operation("remove", worker_path, tools_.host()); }

  // Starts the service as the user manager would, with the manager's own data folder
  // set elsewhere; the worker's record line.
  std::string start_service() {
    // XDG_DATA_HOME=/elsewhere plays the user manager's own data folder. The worker's line matches
    // run_in only if the unit sets the program's folders itself.
    const std::string start = "XDG_DATA_HOME=/elsewhere '" + testing::kFakeSystemctl.string() + "' --user start " +
                              testing::ScheduleTools::task() + ".service";
    // A failed start returns a marker text instead of a record line, so the comparison with run_in
    // fails and shows the reason.
    if (std::system(start.c_str()) != 0) return "(not started)";
    const auto runs = kestrune::testing::read_lines(root_ / "worker-runs");
    // Only the last line counts, because worker-runs collects every start. The loop test clears
    // the file before each case.
    return runs.empty() ? "(no run)" : runs.back();
  }

  // How a worker run in `folder` with the program's folders records itself.
  std::string run_in(const fs::path& folder) const {
    // Follows the order of the worker's printf: the single --update-worker argument, the working
    // directory, the data home, then root_/config, which the unit must set as XDG_CONFIG_HOME.
    return "--update-worker|" + folder.string() + "|" + data_home().string() + "|" + (root_ / "config").string();
  }

  // What `systemd-analyze verify` says about the written units; empty when it is not
  // installed.
  std::string verify_units() {
    // When systemd-analyze is missing, this returns the same empty text as a passing check, so the
    // expectations also hold on machines without it.
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) return {};
    // Both unit paths are single-quoted for the shell. Both output streams go to verify.txt, whose
    // content becomes the failure text.
    const std::string verify = "systemd-analyze verify '" + tools_.service().string() + "' '" +
                               tools_.timer().string() + "' >'" + (root_ / "verify.txt").string() + "' 2>&1";
    const int code = std::system(verify.c_str());
    // On POSIX, std::system returns the raw wait status, so the number after 'exit' is that
    // status. On Linux, for example, exit code 1 shows as 'exit 256'.
    return code == 0 ? std::string() : "exit " + std::to_string(code) + ": " + read(root_ / "verify.txt");
  }

  // Provides the unit file paths, the fake's state folder, its recorded calls and the host the
  // script runs with.
  testing::ScheduleTools tools_;
  fs::path update_dir_;
};

// The first schedule writes both units and registers them. A repeat only queries. A service that
// was disabled for log-on gets enabled again. Finally the unit starts the worker with the
// program's folders.
TEST_F(ScheduleTest, ScheduleRegistersOnceAndTheServiceRunsTheWorkerAsTheProgramSeesIt) {
  const fs::path copy = worker(update_dir_, kCommitA);
  ASSERT_TRUE(schedule(copy, update_dir_));
  const std::string task = testing::ScheduleTools::task();
  // Started with the user manager at log-on and by the timer; the installed program
  // the worker starts last outlives it; the worker sees the program's folders.
  EXPECT_EQ(read(tools_.service()),
            "[Unit]\nDescription=Kestrune update\n\n[Service]\nType=exec\nExecStart=\"" + copy.string() +
                "\" --update-worker\nWorkingDirectory=" + update_dir_.string() + "\nEnvironment=\"XDG_DATA_HOME=" +
                data_home().string() + "\" \"XDG_CONFIG_HOME=" + (root_ / "config").string() +
                "\"\nKillMode=process\nRuntimeMaxSec=20min\n\n[Install]\nWantedBy=default.target\n");
  // OnActiveSec fires five minutes after the timer is activated. OnUnitActiveSec then repeats five
  // minutes after each activation of the named service.
  EXPECT_EQ(read(tools_.timer()), "[Unit]\nDescription=Kestrune update schedule\n\n[Timer]\nOnActiveSec=5min\n"
                                  "OnUnitActiveSec=5min\nUnit=" + task + ".service\n\n[Install]\nWantedBy=default.target\n");
  // The order matters. daemon-reload loads the new files before anything is enabled. The service
  // is enabled for log-on before the timer is enabled and started with --now.
  const std::vector<std::string> registered = {"--user daemon-reload", "--user enable " + task + ".service",
                                               "--user enable --now " + task + ".timer"};
  EXPECT_EQ(tools_.calls(), registered);
  // Checks that systemd itself accepts the written units, beyond the exact text compared above.
  EXPECT_EQ(verify_units(), "");

  // The same input again finds the required definition and changes nothing.
  ASSERT_TRUE(schedule(copy, update_dir_));
  // A repeat adds only the two is-enabled queries, with no reload and no enable, so the first
  // registration stays as the prefix of the record.
  std::vector<std::string> again = registered;
  again.push_back("--user is-enabled " + task + ".service");
  again.push_back("--user is-enabled " + task + ".timer");
  EXPECT_EQ(tools_.calls(), again);

  // A service that is no longer started at log-on is registered again.
  fs::remove(tools_.state / "enabled" / (task + ".service"));
  // With the service's mark gone from the fake's enabled folder, this schedule must enable again.
  // It ends, as the first one did, with the timer's enable --now.
  ASSERT_TRUE(schedule(copy, update_dir_));
  EXPECT_EQ(tools_.calls().back(), "--user enable --now " + task + ".timer");
  EXPECT_TRUE(fs::exists(tools_.state / "enabled" / (task + ".service")));

  // Starts the service the way the user manager would, and expects the worker to have run in the
  // update folder and to see the program's folders.
  EXPECT_EQ(start_service(), run_in(update_dir_));
}

// Each case sets up what the schedule will find in the unit folder. The schedule may replace it
// only when the found task is this installation's own worker. Otherwise it must be refused, and
// the service unit must stay byte for byte as it was.
TEST_F(ScheduleTest, AnExistingTaskIsTakenOverOnlyFromThisInstallationsFolder) {
  const fs::path other_dir = private_folder(root_ / "other/desktop-update");
  // name labels failure messages, existing builds the state that is found, and taken_over is the
  // expected outcome.
  struct Case {
    const char* name;
    std::function<void()> existing;
    bool taken_over;
  };
  const Case cases[] = {
      {"worker of another commit in the same folder", [&] { ASSERT_TRUE(schedule(worker(update_dir_, kCommitB), update_dir_)); }, true},
      {"disabled task of this worker", [&] {
         ASSERT_TRUE(schedule(worker(update_dir_, kCommitA), update_dir_));
         fs::remove(tools_.state / "enabled" / (testing::ScheduleTools::task() + ".timer"));
       }, true},
      {"worker in another installation's folder", [&] { ASSERT_TRUE(schedule(worker(other_dir, kCommitA), other_dir)); }, false},
      {"program that is no worker copy", [&] {
         // This file lies in the right folder but is not named worker-<commit>.exe.
         const fs::path program = update_dir_ / "kestrune-desktop";
         write(program, "#!/bin/sh\n");
         write(tools_.service(), "[Service]\nExecStart=\"" + program.string() + "\" --update-worker\n");
       }, false},
      {"unit written by someone else", [&] {
         // The worker path is unquoted and the unit has only a [Service] section. This is not the
         // form the script writes, so the unit counts as someone else's.
         write(tools_.service(), "[Service]\nExecStart=" + worker(update_dir_, kCommitB).string() + " --update-worker\n");
       }, false},
      {"two programs", [&] {
         // Two ExecStart lines that name the same worker. A unit with two programs is refused,
         // even though each line alone points at a worker.
         const std::string line = "ExecStart=\"" + worker(update_dir_, kCommitB).string() + "\" --update-worker\n";
         write(tools_.service(), "[Service]\n" + line + line);
       }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty unit folder, so units left by one case cannot affect the
    // next.
    fs::remove_all(tools_.unit_folder);
    c.existing();
    // Saved so that a refused case can prove the found unit was left untouched.
    const std::string before = read(tools_.service());
    auto result = schedule(worker(update_dir_, kCommitA), update_dir_);
    if (c.taken_over) {
      EXPECT_TRUE(result) << c.name << ": " << error_of(result);
      // A takeover rewrites the unit to name the commit-A worker and registers it again, ending
      // with the timer's enable --now.
      EXPECT_NE(read(tools_.service()).find("worker-" + kCommitA), std::string::npos) << c.name;
      EXPECT_EQ(tools_.calls().back(), "--user enable --now " + testing::ScheduleTools::task() + ".timer") << c.name;
    } else {
      // A refusal returns the generic text, and the found unit must match what was there before.
      EXPECT_EQ(error_of(result), refused("schedule")) << c.name;
      EXPECT_EQ(read(tools_.service()), before) << c.name;
    }
  }
}

// A task registered from an earlier folder may move to a migration folder only if the request
// names that earlier folder as previous_directory, the directory is the worker's own folder, and
// the earlier folder is still private.
TEST_F(ScheduleTest, AMigrationTakesOverTheTaskOfTheEarlierFolderOnly) {
  const fs::path earlier = private_folder(data_home() / "Kestrune Sensor/desktop-update");
  const fs::path migration = private_folder(data_home() / "Kestrune/migration");
  ASSERT_TRUE(schedule(worker(earlier, kCommitA), earlier));

  const fs::path next = worker(migration, kCommitB);
  // Without previous_directory, the earlier folder's task counts as another installation's task.
  EXPECT_EQ(error_of(schedule(next, migration)), refused("schedule"));
  EXPECT_EQ(error_of(schedule(next, migration, root_ / "elsewhere")), refused("schedule"));
  // The previous folder is right, but the directory is not the folder that holds the worker.
  EXPECT_EQ(error_of(schedule(next, root_ / "elsewhere", earlier)), refused("schedule"));
  ::chmod(earlier.c_str(), 0755);
  // Mode 0755 gives group and others access to the earlier folder, and the takeover is refused.
  // With 0700 restored, the same request succeeds.
  EXPECT_EQ(error_of(schedule(next, migration, earlier)), refused("schedule"));
  ::chmod(earlier.c_str(), 0700);
  ASSERT_TRUE(schedule(next, migration, earlier));
  // The service unit now names the worker in the migration folder.
  EXPECT_NE(read(tools_.service()).find(next.string()), std::string::npos);
}

// Removal with nothing scheduled succeeds without any systemctl call. Removal by another worker is
// refused. Removal by the owner disables the timer, then the service, then reloads. A failing
// enable makes schedule fail.
TEST_F(ScheduleTest, RemoveUnregistersOnlyItsOwnTask) {
  const fs::path copy = worker(update_dir_, kCommitA);
  ASSERT_TRUE(remove(copy));
  EXPECT_TRUE(tools_.calls().empty());

  ASSERT_TRUE(schedule(copy, update_dir_));
  // A schedule may take over a task of another commit's worker in the same folder, but remove
  // refuses one. Only the worker the unit names may remove it.
  EXPECT_EQ(error_of(remove(worker(update_dir_, kCommitB))), refused("remove"));
  EXPECT_TRUE(fs::exists(tools_.service()));

  ASSERT_TRUE(remove(copy));
  EXPECT_FALSE(fs::exists(tools_.service()));
  EXPECT_FALSE(fs::exists(tools_.timer()));
  const std::string task = testing::ScheduleTools::task();
  // The timer stops before the service it starts. daemon-reload comes once both are disabled and
  // the unit files are gone.
  const std::vector<std::string> tail = {"--user disable --now " + task + ".timer",
                                         "--user disable --now " + task + ".service", "--user daemon-reload"};
  const auto calls = tools_.calls();
  // Only the last three calls are compared, because the calls of the earlier schedule are still in
  // the record.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()), tail);

  ::setenv("KESTRUNE_FAKE_SYSTEMCTL_FAIL", "enable", 1);
  // The fake is told through KESTRUNE_FAKE_SYSTEMCTL_FAIL to fail 'enable'. The schedule must then
  // come back refused instead of reporting success.
  EXPECT_EQ(error_of(schedule(copy, update_dir_)), refused("schedule"));
  ::unsetenv("KESTRUNE_FAKE_SYSTEMCTL_FAIL");
}

// Folder names whose characters systemd would read differently in the units must be refused before
// any unit is written. Every accepted name must pass systemd-analyze and must start the worker in
// exactly that folder.
TEST_F(ScheduleTest, AWorkerPathIsScheduledOnlyWhenTheUnitsMeanWhatItSays) {
  // The worker copy's folder is named by the case; a folder ending in a blank would
  // lose it in WorkingDirectory=, and systemd refuses an executable name with '.
  const struct {
    // The case's folder name, used as a path under root_.
    std::string folder;
    // true when the schedule must succeed, false when it must be refused.
    bool scheduled;
  } cases[] = {
      {"quote\"d", false},        {"per%cent", false},     {"dollar$sign", false},  {"back\\slash", false},
      {"new\nline", false},       {"it's", false},         {"trailing blank ", false},
      {"with blanks", true},      {"semi;colon", true},    {"hash#mark", true},     {"star*", true},
      {"Grüße Ærø", true},        {" leading blank", true},
  };
  for (const auto& c : cases) {
    // Clears the units and the start record, so the start check reads only this case's line.
    fs::remove_all(tools_.unit_folder);
    fs::remove(root_ / "worker-runs");
    // The case name becomes a folder under root_ that holds the worker copy.
    const fs::path folder = private_folder(root_ / c.folder);
    auto result = schedule(worker(folder, kCommitA), folder);
    if (!c.scheduled) {
      EXPECT_EQ(error_of(result), refused("schedule")) << c.folder;
      // A refused path must leave no service unit behind, so the check runs before any file is
      // written.
      EXPECT_FALSE(fs::exists(tools_.service())) << c.folder;
      continue;
    }
    ASSERT_TRUE(result) << c.folder << ": " << error_of(result);
    EXPECT_EQ(verify_units(), "") << c.folder;
    // The worker must report exactly this folder as its working directory, whatever characters the
    // name holds.
    EXPECT_EQ(start_service(), run_in(folder)) << c.folder;
  }

  // The same holds for the folders the service carries.
  fs::remove_all(tools_.unit_folder);
  ::setenv("XDG_DATA_HOME", (root_ / "per%cent").c_str(), 1);
  // The data folder, which the unit carries in Environment=, now holds a percent sign, and the
  // schedule is refused the same way as for a folder name.
  EXPECT_EQ(error_of(schedule(worker(update_dir_, kCommitA), update_dir_)), refused("schedule"));
  EXPECT_FALSE(fs::exists(tools_.service()));
}

}  // namespace
}  // namespace kestrune::install
