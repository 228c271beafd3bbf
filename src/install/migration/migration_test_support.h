#pragma once

// An installation of the earlier folder layout that has staged a layout-2 release,
// built per test below its own local data folder: the older program (a signed
// script of the current build), its sensor and uninstaller, the retained worker, the
// signed installer of the next build and the pending state. Included by tests only.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/migration/migration_context.h"
#include "install/migration/migration_records.h"
#include "install/script/schedule_test_support.h"
#include "install/script/signing_test_support.h"
#include "install/script/tools_test_support.h"
#include "install/files/storage_test_support.h"
#include "update/records.h"
#include "update/signing_fixture.h"

namespace kestrune::install::testing {

using nlohmann::json;

inline const fs::path kMigrationFakes = KESTRUNE_FAKES_DIR;
inline const fs::path kMigrationBuild = KESTRUNE_BUILD_DIR;

// One item of a folder tree: its kind, permission bits and, for a file, its bytes
// (for a link, its target).
struct TreeItem {
  char kind = 'f';
  unsigned mode = 0;
  std::string content;
  friend bool operator==(const TreeItem&, const TreeItem&) = default;
};
using Tree = std::map<std::string, TreeItem>;

inline Tree tree_of(const fs::path& root) {
  Tree tree;
  if (!fs::exists(fs::symlink_status(root))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    TreeItem item;
    item.mode = info.st_mode & 07777;
    if (S_ISLNK(info.st_mode)) {
      item.kind = 'l';
      item.content = fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      item.kind = 'd';
    } else {
      item.content = kestrune::testing::read_file(it->path());
    }
    tree[it->path().lexically_relative(root).string()] = item;
  }
  return tree;
}

// A tree, one item a line in path order, like `find` prints it: kind, permission
// bits, size and SHA-256 of a file (a link's target), and the relative path.
inline std::string listing(const Tree& tree) {
  std::string text;
  for (const auto& [path, item] : tree) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", item.mode);
    text += std::string(1, item.kind) + " " + mode;
    if (item.kind == 'd') {
      text += " - -";
    } else if (item.kind == 'l') {
      text += " - -> " + item.content;
    } else {
      text += " " + std::to_string(item.content.size()) + " " + update::testing::sha256_hex(item.content);
    }
    text += " " + path + (item.kind == 'd' ? "/" : "") + "\n";
  }
  return text;
}

// The content of the tree's small text files: the records, markers and units.
inline std::string records(const Tree& tree) {
  std::string text;
  for (const auto& [path, item] : tree) {
    const std::string& bytes = item.content;
    if (item.kind != 'f' || bytes.size() > 4096 || bytes.starts_with("#!") ||
        bytes.find('\0') != std::string::npos) {
      continue;
    }
    text += "== " + path + "\n" + bytes + (bytes.ends_with('\n') ? "" : "\n");
  }
  return text;
}

// When KESTRUNE_MIGRATION_EVIDENCE_DIR names a folder, the tests append what they
// compare and the refusals they see to files there, for a reviewer to read.
inline void keep_evidence(const std::string& name, const std::string& text) {
  const char* folder = std::getenv("KESTRUNE_MIGRATION_EVIDENCE_DIR");
  if (folder == nullptr || *folder == '\0') return;
  fs::create_directories(fs::path(folder) / fs::path(name).parent_path());
  std::ofstream(fs::path(folder) / name, std::ios::app) << text;
}

// The paths whose items differ between two trees.
inline std::vector<std::string> differences(const Tree& a, const Tree& b) {
  std::vector<std::string> paths;
  for (const auto& [path, item] : a) {
    auto other = b.find(path);
    if (other == b.end() || !(other->second == item)) paths.push_back(path);
  }
  for (const auto& [path, item] : b) {
    if (!a.contains(path)) paths.push_back(path);
  }
  return paths;
}

// A tools root like ScheduleTools' (its `systemctl` the recording fake) whose `openssl`
// attacks a file at a program-signature check (write_signature_attacker).
inline fs::path attacking_tools(const fs::path& folder) {
  link_system_tools(folder, {"openssl", "systemctl"});
  fs::create_symlink(kFakeSystemctl, folder / "usr/bin/systemctl");
  write_signature_attacker(folder);
  return folder;
}

class MigrationTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    if (IsSkipped()) return;
    kit_ = SigningKit::make(root_ / "kit");
    tools_ = ScheduleTools::make(root_);
    release_key_ = update::testing::make_key_pair(root_, "release");
    set_env("KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.string());
    set_env("KESTRUNE_FAKE_INSTALLER_LOG", (root_ / "installer.jsonl").string());
    set_env("KESTRUNE_FAKE_UNINSTALLER_LOG", (root_ / "uninstaller.jsonl").string());
    set_env("KESTRUNE_FAKE_SENSOR_SCENARIO", (root_ / "sensor-scenario.json").string());
    set_env("KESTRUNE_FAKE_UNINSTALLER_BEHAVIOUR", "success");
    layout_ = MigrationLayout::below(data_home());
    write(root_ / "sensor-scenario.json", sensor_scenario().dump());
  }

  void TearDown() override {
    for (const std::string& name : set_names_) ::unsetenv(name.c_str());
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("KESTRUNE_FAKE_SYSTEMCTL_DIR");
    StorageTest::TearDown();
  }

  void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_names_.push_back(name);
  }

  // The sensor moves the data folder in earnest and reports its task disabled; its
  // check passes.
  json sensor_scenario() const {
    return {{"log", (root_ / "sensor.jsonl").string()},
            {"record_env", {"LOCALAPPDATA"}},
            {"windows-layout-migrate --check", json::object()},
            {"windows-layout-migrate",
             {{"move_files", {{{"from", "$LOCALAPPDATA/Kestrune Sensor"}, {"to", "$LOCALAPPDATA/Kestrune/data"}}}},
              {"write_files",
               {{{"path", "$LOCALAPPDATA/Kestrune/migration/sensor-migration.json"},
                 {"content", {{"complete", true}, {"task", {{"state", "Disabled"}}}}}}}}}}};
  }

  fs::path signed_copy(const fs::path& source, const fs::path& target) { return signed_copy_of(kit_, source, target); }

  // The local data folder, the user units and the fake systemctl's state, as they are,
  // into `to`; and back from there.
  void snapshot(const fs::path& to) {
    fs::create_directories(to);
    ASSERT_TRUE(shell("cp -a '" + data_home().string() + "' '" + (to / "data").string() + "' && cp -a '" +
                      (root_ / "config").string() + "' '" + (to / "config").string() + "' && cp -a '" +
                      tools_.state.string() + "' '" + (to / "systemctl").string() + "'"));
  }
  void restore(const fs::path& from) {
    fs::remove_all(data_home());
    fs::remove_all(root_ / "config");
    fs::remove_all(tools_.state);
    ASSERT_TRUE(shell("cp -a '" + (from / "data").string() + "' '" + data_home().string() + "' && cp -a '" +
                      (from / "config").string() + "' '" + (root_ / "config").string() + "' && cp -a '" +
                      (from / "systemctl").string() + "' '" + tools_.state.string() + "'"));
  }

  // A signed program that prints `build` for --update-build-info and otherwise
  // appends its arguments to `log`.
  fs::path script_program(const fs::path& path, const json& build, const fs::path& log) {
    write(path, "#!/bin/sh\nif [ \"$1\" = --update-build-info ]; then\n  printf '%s\\n' '" + build.dump() +
                    "'\n  exit 0\nfi\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nexit 0\n");
    ::chmod(path.c_str(), 0755);
    EXPECT_TRUE(sign_program(path, kit_.signer, kit_.tsa)) << path;
    return path;
  }

  static std::string commit_of(const json& build) { return build["source_commit"].get<std::string>(); }
  fs::path old_worker() const { return layout_.old_updates / ("worker-" + commit_of(current_build_) + ".exe"); }
  fs::path migration_worker() const { return layout_.migration / old_worker().filename(); }
  fs::path old_folder() const { return layout_.old_program.parent_path(); }

  // The pending update of a release of the next build whose installer holds
  // `installer` bytes, signed with the test release key.
  update::Pending pending_for(const std::string& installer, std::uint64_t layout = 2) {
    return update::testing::signed_pending(release_key_, root_, installer, next_build_, current_build_, layout);
  }

  // The older installation, as the program that staged the release leaves it.
  // With `real_worker`, the retained worker is the program itself (whose worker mode
  // runs the migration); otherwise a script that records its starts in `worker-runs`.
  void install_older(std::uint64_t layout = 2, bool real_worker = false) {
    private_folder(data_home());
    private_folder(old_folder());
    script_program(layout_.old_program, current_build_, root_ / "old-app-runs");
    signed_copy(kMigrationFakes / "fake-sensor", old_folder() / "runtime/kestrune.exe");
    signed_copy(kMigrationFakes / "fake-uninstaller", old_folder() / "uninstall.exe");
    private_folder(data_home() / "Kestrune Sensor");
    write(data_home() / "Kestrune Sensor/sensor.yaml", "api_key_file: key\n");
    write(data_home() / "Kestrune Sensor/state/events.db", "events");
    private_folder(layout_.old_updates);
    if (real_worker) {
      // Without its debugging sections, which would only slow every copy and
      // signature check of the worker down.
      // Stripped and signed once for each build of the program.
      const fs::path stripped = signed_build_file(
          kit_, kMigrationBuild / "kestrune-desktop", "strip-debug", [](const fs::path& from, const fs::path& to) {
            return shell("objcopy --strip-debug '" + from.string() + "' '" + to.string() + "'");
          });
      ASSERT_FALSE(stripped.empty());
      fs::copy_file(stripped, old_worker(), fs::copy_options::overwrite_existing);
    } else {
      script_program(old_worker(), current_build_, root_ / "worker-runs");
    }

    // The installer of the next build: the new program (a script that records its
    // starts) and the next build's sensor.
    const fs::path payload = private_folder(root_ / "payload");
    script_program(payload / "kestrune-desktop", next_build_, root_ / "app-runs");
    signed_copy(kMigrationFakes / "fake-sensor-next", payload / "kestrune.exe");
    const fs::path installer = layout_.old_updates / "installer.exe";
    EXPECT_EQ(run_quietly({(kMigrationFakes / "fake-installer").string(), "--pack", installer.string(), "--program",
                           (payload / "kestrune-desktop").string(), "--sensor", (payload / "kestrune.exe").string()}),
              0);
    EXPECT_TRUE(sign_program(installer, kit_.signer, kit_.tsa));

    update::State state;
    state.pending = pending_for(read(installer), layout);
    write(layout_.old_updates / "desktop-update.json", update::write_state(state));
    write(layout_.old_updates / "installation.json",
          update::write_installation({layout_.old_program, old_worker()}).value());
  }

  MigrationContext context() const {
    MigrationContext context;
    context.host = tools_.host();
    context.key_text = release_key_.key_text();
    context.release_base = update::testing::kBase;
    context.installer_wait.interval = std::chrono::milliseconds(20);
    return context;
  }

  // The environment in which a whole program, not handed a context, sees the same.
  std::vector<std::pair<std::string, std::string>> program_env() const {
    return {{"KESTRUNE_TEST_TOOLS_ROOT", tools_.root.string()},
            {"KESTRUNE_TEST_UPDATER_KEY", release_key_.key_text()},
            {"KESTRUNE_TEST_RELEASE_URL", update::testing::kBase}};
  }

  // Everything the migration touches: the local data folder and the user units.
  Tree whole_tree() const {
    Tree tree = tree_of(data_home());
    for (auto& [path, item] : tree_of(tools_.unit_folder)) tree["units/" + path] = item;
    return tree;
  }

  SigningKit kit_;
  ScheduleTools tools_;
  update::testing::KeyPair release_key_;
  MigrationLayout layout_;
  json current_build_ = build_info_of_build(kMigrationBuild / "kestrune-desktop");
  json next_build_ = build_info_of_build(kMigrationFakes / "kestrune-desktop-next");
  std::vector<std::string> set_names_;
};

}  // namespace kestrune::install::testing
