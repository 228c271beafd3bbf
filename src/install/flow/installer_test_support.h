#pragma once

// A signing kit, a private update directory and app folder, and installers packed by
// the compiled fake installer around real builds of the program (the current build
// and the later one in the fakes' `next` folder). Included by tests only.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/service/installer_run.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/flow/update_worker.h"
#include "install/script/signing_test_support.h"
#include "install/files/storage_test_support.h"
#include "os/process.h"
#include "update/installer_file.h"
#include "update/signing_fixture.h"

namespace kestrune::install::testing {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

inline const fs::path kFakes = KESTRUNE_FAKES_DIR;
inline const fs::path kBuild = KESTRUNE_BUILD_DIR;

inline std::string refused(const std::string& operation) {
  return "Windows could not complete the update " + operation + " operation.";
}

// The build's `program` (signed as `signed_copy_of` signs it) and its `sensor` packed
// by the compiled fake installer into a signed installer of `behaviour`, copied to
// `out`. Made once for each build of these and each kit and
// shared read-only: each test gets its own copy.
inline fs::path packed_build_installer(const SigningKit& kit, const fs::path& program, const fs::path& sensor,
                                       const std::string& behaviour, const fs::path& out) {
  const fs::path packer = kFakes / "fake-installer";
  const fs::path made = signed_build_file(
      kit, {program, sensor, packer}, "installer-" + behaviour, "installer",
      [&](const fs::path& into) {
        const fs::path signed_program = signed_build_copy(kit, program);
        return !signed_program.empty() &&
               run_quietly({packer.string(), "--pack", into.string(), "--program", signed_program.string(),
                            "--sensor", sensor.string(), "--behaviour", behaviour}) == 0;
      });
  EXPECT_FALSE(made.empty()) << program;
  fs::create_directories(out.parent_path());
  fs::copy_file(made, out, fs::copy_options::overwrite_existing);
  return out;
}

class InstallerTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    kit_ = SigningKit::make(root_ / "kit");
    ::setenv("KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.c_str(), 1);
    ::setenv("KESTRUNE_FAKE_INSTALLER_LOG", (root_ / "installer.jsonl").c_str(), 1);
    update_dir_ = private_folder(data_home() / "Kestrune/data/desktop-update");
    app_ = private_folder(root_ / "app");
    release_key_ = update::testing::make_key_pair(root_, "release");
    key_text_ = release_key_.key_text();
  }
  void TearDown() override {
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
    ::unsetenv("KESTRUNE_TEST_SIGNING_ROOTS");
    ::unsetenv("KESTRUNE_FAKE_INSTALLER_LOG");
    StorageTest::TearDown();
  }

  fs::path signed_copy(const fs::path& source, const fs::path& target) { return signed_copy_of(kit_, source, target); }

  // A signed program that prints `output` for --update-build-info and exits with `code`.
  fs::path script_program(const fs::path& path, const std::string& output, int code = 0) {
    write(path, "#!/bin/sh\nprintf '%s\\n' '" + output + "'\nexit " + std::to_string(code) + "\n");
    ::chmod(path.c_str(), 0755);
    EXPECT_TRUE(sign_program(path, kit_.signer, kit_.tsa));
    return path;
  }

  static json build_info_of(const fs::path& program) { return testing::build_info_of(program); }

  // Packs and signs an installer for the program and sensor and stages it, and gives
  // the pending update that announces it (signed with a test minisign key).
  update::Pending stage(const fs::path& program, const fs::path& sensor, const std::string& behaviour,
                        int exit_code = 0) {
    const fs::path packed = root_ / "packed-installer";
    EXPECT_EQ(run_quietly({(kFakes / "fake-installer").string(), "--pack", packed.string(), "--program",
                           program.string(), "--sensor", sensor.string(), "--behaviour", behaviour, "--exit",
                           std::to_string(exit_code)}),
              0);
    EXPECT_TRUE(sign_program(packed, kit_.signer, kit_.tsa));
    fs::remove(update_dir_ / "installer.exe");
    fs::rename(packed, update_dir_ / "installer.exe");
    return pending_for(read(update_dir_ / "installer.exe"), next_build_);
  }

  // Stages the signed installer of the build's `program` and `sensor` (see
  // `packed_build_installer`), and gives the pending update that announces it.
  update::Pending stage_build(const fs::path& program, const fs::path& sensor, const std::string& behaviour) {
    fs::remove(update_dir_ / "installer.exe");
    packed_build_installer(kit_, program, sensor, behaviour, update_dir_ / "installer.exe");
    return pending_for(read(update_dir_ / "installer.exe"), next_build_);
  }

  update::Pending pending_for(const std::string& installer, const json& build) {
    return update::testing::signed_pending(release_key_, root_, installer, build, current_build_);
  }

  InstallerRun run_options(std::chrono::nanoseconds limit = 900s) {
    InstallerRun run;
    run.key_text = key_text_;
    run.release_base = update::testing::kBase;
    run.wait.limit = limit;
    run.wait.interval = 20ms;
    return run;
  }

  // The installed older program with its sensor.
  fs::path install_current() {
    fs::copy_file(kFakes / "fake-sensor", app_ / "runtime/kestrune.exe",
                  (fs::create_directories(app_ / "runtime"), fs::copy_options::overwrite_existing));
    return signed_copy(kBuild / "kestrune-desktop", app_ / "kestrune-desktop");
  }

  // Stops an installer that is still running.
  void stop_installer() {
    const auto lines = kestrune::testing::read_lines(root_ / "installer.jsonl");
    if (lines.empty()) return;
    const pid_t pid = json::parse(lines.back())["pid"].get<pid_t>();
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(kestrune::testing::wait_until_gone(pid));
  }

  SigningKit kit_;
  update::testing::KeyPair release_key_;
  std::string key_text_;
  json current_build_ = build_info_of_build(kBuild / "kestrune-desktop");
  json next_build_ = build_info_of_build(kFakes / "kestrune-desktop-next");
  fs::path update_dir_;
  fs::path app_;
  std::vector<pid_t> started_;
};

// The update flows: the installed build, a worker copy and programs that record how
// they were started, the installation record and the state file.
inline constexpr std::string_view kWorkerName = "worker-6ec31af000000000000000000000000000000000.exe";

class UpdateFlowTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    started_record_ = root_ / "started";
  }

  WorkerSettings settings() const {
    WorkerSettings s;
    s.key_text = key_text_;
    s.release_base = update::testing::kBase;
    s.installer_wait.interval = 20ms;
    s.window_wait = 300ms;
    return s;
  }

  // A signed program that appends its file name and arguments to the record and
  // exits. (Its name is written in: a script started from an open file sees its own
  // path as /dev/fd/N.)
  fs::path recording_program(const fs::path& path) {
    write(path, "#!/bin/sh\necho \"" + path.filename().string() + " $*\" >> '" + started_record_.string() + "'\n");
    ::chmod(path.c_str(), 0755);
    EXPECT_TRUE(sign_program(path, kit_.signer, kit_.tsa));
    return path;
  }

  void write_record(const fs::path& program, const fs::path& worker) {
    auto text = update::write_installation(update::Installation{program, worker});
    ASSERT_TRUE(text);
    write(update_dir_ / kInstallationFile, *text);
  }

  void save(const update::State& state) { ASSERT_TRUE(save_update_state(update_dir_, state)); }

  update::State saved_state() {
    auto state = load_update_state(update_dir_);
    EXPECT_TRUE(state) << error_of(state);
    return state ? *state : update::State{};
  }

  // The starts recorded so far, waiting up to a minute for `count` of them.
  std::vector<std::string> starts(std::size_t count) {
    return kestrune::testing::wait_for_lines(started_record_, count);
  }

  std::size_t installer_runs() { return kestrune::testing::read_lines(root_ / "installer.jsonl").size(); }

  // The current build installed, the later one staged with its release recorded as
  // pending in state `installing`.
  update::State stage_next(const std::string& behaviour = "success") {
    update::State state;
    state.state = "installing";
    state.latest = next_build_["version"];
    state.pending = stage_build(kFakes / "kestrune-desktop-next", kFakes / "fake-sensor-next", behaviour);
    save(state);
    return state;
  }

  // The current build installed with a recording worker copy and the later build staged,
  // and a copy of the update and app folders that `restore_snapshot` puts back; gives
  // the installed program.
  fs::path stage_with_snapshot() {
    const fs::path program = install_current();
    write_record(program, recording_program(update_dir_ / kWorkerName));
    stage_next();
    fs::create_directories(root_ / "snapshot");
    fs::copy(update_dir_, root_ / "snapshot/updates", fs::copy_options::recursive);
    fs::copy(app_, root_ / "snapshot/app", fs::copy_options::recursive);
    return program;
  }

  void restore_snapshot() {
    for (const auto& [from, to] :
         {std::pair{root_ / "snapshot/updates", update_dir_}, std::pair{root_ / "snapshot/app", app_}}) {
      fs::remove_all(to);
      fs::copy(from, to, fs::copy_options::recursive);
      ::chmod(to.c_str(), 0700);
    }
  }

  // What a worker run over `stage_with_snapshot` left, by its outcome: on success the
  // installer that was checked ran once and installed the release; otherwise none ran
  // and the state names the failure.
  void expect_run_outcome(const fs::path& program, const std::string& outcome) {
    const update::State after = saved_state();
    if (outcome == "(succeeded)") {
      EXPECT_EQ(installer_runs(), 1u);
      EXPECT_EQ(after.state, "restarting");
      EXPECT_TRUE(update::json_equal(build_info_of(program), next_build_));
    } else {
      EXPECT_EQ(installer_runs(), 0u);
      EXPECT_EQ(after.state, "error");
      EXPECT_EQ(after.error.value_or(""), outcome);
      EXPECT_TRUE(update::json_equal(build_info_of(program), current_build_));
    }
  }

  fs::path started_record_;
};

}  // namespace kestrune::install::testing
