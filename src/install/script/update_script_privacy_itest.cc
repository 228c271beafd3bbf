// The privacy checks of the update script: what counts as a private file or folder of
// this account, and making a file private.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"
#include "install/script/update_script.h"
#include "install/script/update_script_test_support.h"
#include "os/files.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using testing::script_refused;
using testing::UpdateScriptTest;
namespace fs = std::filesystem;

// Checks which paths the update script treats as private to this account, and how its private-file
// operation changes a file. A table of cases each builds a path under root_ through a lambda, and
// the identity operation must succeed only for the private ones. Any other case must fail with the
// script's refusal text. The later tests show that an unreadable access list makes every path
// count as not private, and that private-file clears both extra mode bits and access-list entries
// but refuses anything not a plain file of this account.
TEST_F(UpdateScriptTest, PrivacyChecksNeedThisOwnerAndNoOtherAccess) {
  struct Case {
    const char* name;
    std::function<fs::path()> make;
    bool is_private;
  };
  // The make lambdas run only inside the loop below, one per case, in table order.
  const Case cases[] = {
      {"private file", [&] { return private_file("file"); }, true},
      {"private folder", [&] { return private_folder("folder"); }, true},
      {"file of another owner",
       [&] {
         const fs::path path = private_file("foreign");
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       false},
      {"folder of another owner",
       [&] {
         const fs::path path = private_folder("foreign-folder");
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         return path;
       },
       false},
      {"owner without any access",
       [&] {
         const fs::path path = private_file("no-access");
         ::chmod(path.c_str(), 0);
         return path;
       },
       false},
      {"group may read",
       [&] {
         const fs::path path = private_file("group");
         ::chmod(path.c_str(), 0640);
         return path;
       },
       false},
      {"others may enter",
       [&] {
         const fs::path path = private_folder("others");
         ::chmod(path.c_str(), 0701);
         return path;
       },
       false},
      {"access entry for another account",
       [&] {
         const fs::path path = private_file("acl");
         set_acl(path, "u:65534:r");
         ::chmod(path.c_str(), 0600);
         return path;
       },
       false},
      {"inherited entry for another group",
       [&] {
         const fs::path path = private_folder("inheriting");
         // A default entry only shapes files made later inside the folder, yet it still
         // disqualifies the folder itself.
         EXPECT_EQ(std::system(("setfacl -d -m g:65534:rx '" + path.string() + "'").c_str()), 0);
         return path;
       },
       false},
      {"link to a private file",
       [&] {
         // The target is private, so the refusal comes from the path being a link.
         fs::create_symlink(private_file("target"), root_ / "link");
         return root_ / "link";
       },
       false},
      {"missing", [&] { return root_ / "missing"; }, false},
  };
  for (const Case& c : cases) {
    auto result = run_update_operation("identity", c.make());
    if (c.is_private) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(error_of(result), script_refused("identity")) << c.name;
    }
  }
}

// The access list check fails closed: when `getfacl` cannot run, nothing counts as
// private.
TEST_F(UpdateScriptTest, PrivacyIsRefusedWhenTheAccessListCannotBeRead) {
  // PATH searches tools/usr/bin before tools/bin, so this failing getfacl is found first, while
  // tools/bin reaches every other system tool.
  const fs::path failing = write(root_ / "tools/usr/bin/getfacl", "#!/bin/sh\nexit 1\n");
  ::chmod(failing.c_str(), 0755);
  fs::create_directory_symlink("/usr/bin", root_ / "tools/bin");
  const UpdateScriptHost host{.tools_root = root_ / "tools"};
  const fs::path file = private_file("file");
  // The same file passes with the usual tools, so the refusals below come only from the failing
  // getfacl.
  ASSERT_TRUE(run_update_operation("identity", file));  // the usual tools see a private file
  EXPECT_EQ(error_of(run_update_operation("identity", file, host)), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_operation("identity", private_folder("folder"), host)), script_refused("identity"));
  EXPECT_EQ(error_of(run_update_operation("private-file", file, host)), script_refused("private-file"));
}

TEST_F(UpdateScriptTest, PrivateFileMakesOnlyPlainFilesOfThisAccountPrivate) {
  const fs::path shared = write(root_ / "shared", "x");
  ::chmod(shared.c_str(), 0666);
  // The file starts with both extra mode bits and an extra entry, so both must be cleared.
  set_acl(shared, "u:65534:rw");
  ASSERT_TRUE(run_update_operation("private-file", shared));
  auto ownership = os::inspect_ownership(shared);
  EXPECT_EQ(ownership->mode, 0600u);
  EXPECT_FALSE(ownership->extended_acl);

  const fs::path foreign = write(root_ / "foreign", "x");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  fs::create_symlink(shared, root_ / "link");
  for (const fs::path& path : {foreign, private_folder("folder"), root_ / "link", root_ / "missing"}) {
    EXPECT_EQ(error_of(run_update_operation("private-file", path)), script_refused("private-file")) << path;
  }
  // The foreign file stays foreign.
  EXPECT_EQ(os::inspect_ownership(foreign)->owner, 65534u);
}

}  // namespace
}  // namespace kestrune::install
