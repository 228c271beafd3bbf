/*
 * Tests loading and creating the per-account installation ID in an owner-only temporary folder. A
 * new ID must be 32 lowercase hexadecimal digits, stored owner-only and reused afterwards. Stored
 * files with the wrong length, case, type, owner, mode or access entries must be refused and kept
 * unchanged, and a failed creation must leave nothing behind. The race test spawns this test
 * binary twice with a filter that selects the child test, which waits for a start file and then
 * prints its outcome.
 */
#include "install/storage/installation_id.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using testing::StorageTest;
namespace fs = std::filesystem;

class InstallationIdTest : public StorageTest {
 protected:
  fs::path dir() const { return root_ / "desktop-update"; }
  fs::path id_path() const { return dir() / kInstallationIdFile; }

  void SetUp() override {
    StorageTest::SetUp();
    fs::create_directories(dir());
    // The folder is made owner-only, as a private update directory would be.
    fs::permissions(dir(), fs::perms::owner_all);
  }

  // An ID file as this account would have stored it: private to it.
  void store(const std::string& content) {
    // Writing and then setting mode 0600 gives a file that passes the privacy checks unless a case
    // changes it afterwards.
    write(id_path(), content);
    ::chmod(id_path().c_str(), 0600);
  }

  // A tools root whose shell fails every operation.
  UpdateScriptHost failing_host() {
    // A shell that always exits 3 makes every host script step fail, which forces the private-file
    // step of creation to fail.
    write(root_ / "tools/bin/sh", "#!/bin/sh\nexit 3\n");
    ::chmod((root_ / "tools/bin/sh").c_str(), 0755);
    return UpdateScriptHost{.tools_root = root_ / "tools"};
  }
};

bool is_lower_hex_id(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(InstallationIdTest, ANewIdIsCreatedPrivateAndThenKept) {
  auto created = load_or_create_installation_id(dir());
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(is_lower_hex_id(*created)) << *created;
  EXPECT_EQ(read(id_path()), *created);
  // The new file belongs to the effective user, has mode 0600 and has no extended access list.
  auto ownership = os::inspect_ownership(id_path());
  ASSERT_TRUE(ownership);
  EXPECT_EQ(ownership->owner, ::geteuid());
  EXPECT_EQ(ownership->mode, 0600u);
  EXPECT_FALSE(ownership->extended_acl);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"desktop-installation-id"});

  // A second call reads the stored ID instead of making a new one.
  EXPECT_EQ(load_or_create_installation_id(dir()).value(), *created);
}

TEST_F(InstallationIdTest, StoredIdsAreCheckedBeforeUse) {
  const std::string valid = "0123456789abcdef0123456789abcdef";
  const std::string identity_failed = "Windows could not complete the update identity operation.";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  // A 33-byte file and non-files such as links and folders are unreadable, and wrong case, 31
  // digits or empty content are invalid. A foreign owner, group read access or another account's
  // access entry fails the identity check with its own text.
  const Case cases[] = {
      {"33 bytes", [&] { store(valid + "\n"); }, std::string(kUnreadableIdText)},
      {"uppercase", [&] { store("0123456789ABCDEF0123456789ABCDEF"); }, std::string(kInvalidIdText)},
      {"31 digits", [&] { store(valid.substr(1)); }, std::string(kInvalidIdText)},
      {"empty", [&] { store(""); }, std::string(kInvalidIdText)},
      {"a link",
       [&] {
         write(root_ / "elsewhere", valid);
         fs::create_symlink(root_ / "elsewhere", id_path());
       },
       std::string(kUnreadableIdText)},
      {"a folder", [&] { fs::create_directory(id_path()); }, std::string(kUnreadableIdText)},
      {"another owner",
       [&] {
         store(valid);
         ASSERT_EQ(::chown(id_path().c_str(), 65534, 65534), 0);
       },
       identity_failed},
      {"readable by the group",
       [&] {
         store(valid);
         ::chmod(id_path().c_str(), 0640);
       },
       identity_failed},
      {"an access entry for another account",
       [&] {
         store(valid);
         ASSERT_EQ(std::system(("setfacl -m u:65534:r '" + id_path().string() + "'").c_str()), 0);
       },
       identity_failed},
  };
  for (const Case& c : cases) {
    fs::remove_all(id_path());
    c.prepare();
    // symlink_status keeps a link from counting as a file; only regular files have contents to
    // compare afterwards.
    const bool was_file = fs::is_regular_file(fs::symlink_status(id_path()));
    const std::string before = was_file ? read(id_path()) : "";
    auto id = load_or_create_installation_id(dir());
    ASSERT_FALSE(id) << c.name << ": " << *id;
    EXPECT_EQ(error_of(id), c.error) << c.name;
    // A refused ID is never replaced.
    if (was_file) {
      EXPECT_EQ(read(id_path()), before) << c.name;
    }
  }

  // After all the refusals, a properly stored ID is returned as is.
  fs::remove_all(id_path());
  store(valid);
  EXPECT_EQ(load_or_create_installation_id(dir()).value(), valid);
}

TEST_F(InstallationIdTest, AFailedCreationLeavesNoFileBehind) {
  auto refused = load_or_create_installation_id(dir(), failing_host());
  EXPECT_EQ(error_of(refused), "Windows could not complete the update private-file operation.");
  // The failed private-file step leaves the folder empty.
  EXPECT_TRUE(fs::is_empty(dir()));

  auto nowhere = load_or_create_installation_id(root_ / "missing");
  EXPECT_EQ(error_of(nowhere), kCannotSaveIdText);
  // A missing update folder is reported and is not created.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Run as a child of the test below: waits for the start signal, then loads or
// creates the ID once and prints the outcome.
TEST(InstallationIdChild, LoadOrCreateWhenStarted) {
  // Without both variables the test is being run directly, so it is skipped.
  const char* dir = std::getenv("KESTRUNE_TEST_ID_DIR");
  const char* start = std::getenv("KESTRUNE_TEST_ID_START");
  if (dir == nullptr || start == nullptr) GTEST_SKIP() << "runs only as a child of the race test";
  // Gives up when the parent never signals, so that no child is left behind.
  ASSERT_TRUE(kestrune::testing::wait_for_file(start, [&] { return fs::exists(start); }));
  auto id = load_or_create_installation_id(dir);
  // The ID or the error text follows a fixed marker that the parent searches for.
  std::printf("outcome:%s\n", id ? id->c_str() : id.error().c_str());
  std::fflush(stdout);
}

TEST_F(InstallationIdTest, TwoProcessesCreatingAtOnceEndWithOneId) {
  const fs::path start = root_ / "start";
  std::vector<os::Child> children;
  for (int i = 0; i < 2; ++i) {
    os::SpawnOptions options;
    // Both children run this same binary, found through /proc/self/exe.
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=InstallationIdChild.LoadOrCreateWhenStarted"};
    options.set_env = {{"KESTRUNE_TEST_ID_DIR", dir().string()}, {"KESTRUNE_TEST_ID_START", start.string()}};
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  // Writing the start file releases both waiting children at about the same time.
  write(start, "");

  std::vector<std::string> outcomes;
  for (os::Child& child : children) {
    std::string output;
    char buffer[4096];
    // Each child's stdout is read to the end before waiting for its exit.
    for (ssize_t n; (n = ::read(child.stdout_pipe.get(), buffer, sizeof buffer)) > 0;) {
      output.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(os::wait_exit(child).value(), 0u) << output;
    const auto at = output.find("outcome:");
    ASSERT_NE(at, std::string::npos) << output;
    // 8 is the length of the outcome: marker, and the outcome runs from after it to the next
    // newline.
    outcomes.push_back(output.substr(at + 8, output.find('\n', at) - at - 8));
  }

  const std::string stored = read(id_path());
  ASSERT_TRUE(is_lower_hex_id(stored)) << stored;
  bool someone_returned_it = false;
  for (const std::string& outcome : outcomes) {
    // The process that lost the race either failed to store or read the winner's ID.
    if (outcome == stored) {
      someone_returned_it = true;
    } else {
      EXPECT_EQ(outcome, kCannotSaveIdText);
    }
  }
  EXPECT_TRUE(someone_returned_it);
  // A later call returns the stored ID, and no stray file remains in the folder.
  EXPECT_EQ(load_or_create_installation_id(dir()).value(), stored);
  EXPECT_EQ(names_in(dir()), std::vector<std::string>{"desktop-installation-id"});
}

}  // namespace
}  // namespace kestrune::install
