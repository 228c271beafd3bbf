#include "os/files.h"
#include "os/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing.h"

extern char** environ;


namespace kestrune::os {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-files-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = root_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path root_;
};

TEST_F(FilesTest, FindsLinksOnThePathOrAboveIt) {
  fs::create_directories(root_ / "real/inner");
  fs::create_symlink(root_ / "real", root_ / "linked");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  write("file", "x");
  struct Case {
    std::string path;
    PathLinks expected;
  };
  const Case cases[] = {
      {"real/inner", PathLinks::None},
      {"real/missing/deeper", PathLinks::None},
      {"file/below-a-file", PathLinks::None},
      {"linked", PathLinks::Link},
      {"linked/", PathLinks::Link},
      {"linked/inner/lock", PathLinks::Link},
      {"dangling", PathLinks::Link},
      {"dangling/below", PathLinks::Link},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_link_on_path(root_ / c.path), c.expected) << c.path;
  }
}

TEST_F(FilesTest, BoundedReadAcceptsOnlyPlainSingleLinkedFilesWithinTheLimit) {
  write("exact", "1234");
  write("over", "12345");
  write("empty", "");
  write("linked-twice", "ab");
  fs::create_hard_link(root_ / "linked-twice", root_ / "second-name");
  fs::create_directory(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(root_ / "exact", root_ / "link");

  struct Case {
    std::string name;
    std::string content;  // empty with `error` set: a failure
    std::string error;
  };
  const Case cases[] = {
      {"exact", "1234", ""},
      {"empty", "", ""},
      {"over", "", "unsafe updater file"},
      {"linked-twice", "", "unsafe updater file"},
      {"folder", "", "unsafe updater file"},
      {"fifo", "", "unsafe updater file"},
  };
  for (const Case& c : cases) {
    auto file = open_read_no_follow(root_ / c.name);
    ASSERT_TRUE(file) << c.name;
    auto checked = check_plain_file(file->get(), 4);
    if (c.error.empty()) {
      ASSERT_TRUE(checked) << c.name;
      EXPECT_EQ(read_bounded(file->get(), 4).value(), c.content);
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().text, c.error);
      EXPECT_FALSE(checked.error().not_found());
    }
  }

  // A link is never opened, and that failure is not a missing file.
  auto link = open_read_no_follow(root_ / "link");
  ASSERT_FALSE(link);
  EXPECT_FALSE(link.error().not_found());
  auto missing = open_read_no_follow(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());

  // A file that grows after the check is still read only up to the limit.
  auto grown = open_read_no_follow(root_ / "over");
  auto read = read_bounded(grown->get(), 4);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text, "oversized updater file");
}

TEST_F(FilesTest, WholeFileReaderReadsOnlyRegularFilesWithinTheCapAndNeverWaits) {
  write("exact", "1234");
  write("empty", "");
  fs::create_symlink(root_ / "exact", root_ / "link-to-file");
  struct Case {
    std::string name;
    fs::path path;
    FinalLink links;
    std::string content;  // when `code` and `text` are empty
    int code;
    std::string text;
  };
  std::vector<Case> cases = {
      {"exact cap", root_ / "exact", FinalLink::Refuse, "1234", 0, ""},
      {"empty", root_ / "empty", FinalLink::Refuse, "", 0, ""},
      {"followed link", root_ / "link-to-file", FinalLink::Follow, "1234", 0, ""},
      {"refused link", root_ / "link-to-file", FinalLink::Refuse, "", ELOOP, ""},
      {"missing", root_ / "missing", FinalLink::Follow, "", ENOENT, ""},
  };
  for (const auto& item : testing::make_hostile_files(root_ / "hostile", 5)) {
    const bool oversized = item.name == "file over the cap";
    for (FinalLink links : {FinalLink::Follow, FinalLink::Refuse}) {
      const bool link = item.name == "link to /dev/zero" && links == FinalLink::Refuse;
      cases.push_back({item.name, item.path, links, "", link ? ELOOP : oversized ? EFBIG : 0,
                       link ? "" : oversized ? kFileTooLargeText : kNotRegularFileText});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.links == FinalLink::Follow ? " (links followed)" : " (links refused)"));
    auto read = testing::returns_within(std::chrono::seconds(20),
                                        [&] { return read_regular_file(c.path, 4, c.links); });
    ASSERT_TRUE(read.has_value()) << "the read blocked";
    if (c.code == 0 && c.text.empty()) {
      ASSERT_TRUE(*read) << read->error().text;
      EXPECT_EQ(**read, c.content);
      continue;
    }
    ASSERT_FALSE(*read);
    EXPECT_EQ(read->error().code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(read->error().text, c.text);
    }
  }

  // A file that grows past the cap while it is read stops one byte past the cap.
  const fs::path growing = write("grows", "12");
  auto fd = open_regular_file(growing, FinalLink::Refuse);
  ASSERT_TRUE(fd);
  std::ofstream(growing, std::ios::app) << "345678";
  auto grown = read_open_file(*fd, 4);
  ::close(*fd);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().oversized());
}

TEST_F(FilesTest, AtomicWriteReplacesWholeFilesAndLeavesNoTemporaryFile) {
  const fs::path target = write("state.json", "old content");
  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(read_bounded(open_read_no_follow(target)->get(), 100).value(), "new");
  ASSERT_TRUE(write_file_atomically(target, ""));
  EXPECT_EQ(fs::file_size(target), 0u);
  const std::string large(100000, 'z');
  ASSERT_TRUE(write_file_atomically(target, large));
  EXPECT_EQ(read_bounded(open_read_no_follow(target)->get(), large.size()).value(), large);

  // A folder that does not exist: nothing is written anywhere.
  EXPECT_FALSE(write_file_atomically(root_ / "missing/state.json", "x"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));

  int entries = 0;
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_EQ(entry.path().filename(), "state.json");
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(FilesTest, TemporaryFilesAreNewHiddenNamesInTheFolder) {
  auto first = create_temporary_file(root_);
  auto second = create_temporary_file(root_);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  for (const fs::path& path : {first->path, second->path}) {
    const std::string name = path.filename().string();
    EXPECT_EQ(path.parent_path(), root_);
    ASSERT_EQ(name.size(), 10u) << name;
    EXPECT_TRUE(name.starts_with(".tmp")) << name;
  }
}

TEST_F(FilesTest, NoReplaceRenameKeepsAnExistingTarget) {
  const fs::path first = write("first", "first");
  const fs::path second = write("second", "second");
  const fs::path target = root_ / "target";
  ASSERT_TRUE(rename_no_replace(first, target));
  auto refused = rename_no_replace(second, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_bounded(open_read_no_follow(target)->get(), 100).value(), "first");
  EXPECT_TRUE(fs::exists(second));
}

TEST_F(FilesTest, LocksContendWithinTheProcessAndAreNeverInheritedByChildren) {
  const fs::path path = root_ / "operation.lock";
  auto file = open_or_create_no_follow(path);
  ASSERT_TRUE(file);
  auto held = try_lock(*file, LockMode::Exclusive);
  ASSERT_TRUE(held);

  // A second open in the same process is contention, and keeps its file.
  auto again = open_or_create_no_follow(path);
  ASSERT_TRUE(again);
  auto refused = try_lock(*again, LockMode::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EWOULDBLOCK);
  EXPECT_TRUE(*again);

  // A child started while the lock is held, by a plain spawn that closes nothing,
  // gets no descriptor of it: once this process closes its own, the lock is free
  // although the child still runs.
  pid_t child = -1;
  char program[] = "/bin/sleep";
  char seconds[] = "60";
  char* child_args[] = {program, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, program, nullptr, nullptr, child_args, environ), 0);
  held->release();
  again->reset();
  auto after = open_or_create_no_follow(path);
  EXPECT_TRUE(try_lock(*after, LockMode::Exclusive));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  // A link at the lock path is never opened.
  fs::create_symlink(path, root_ / "link.lock");
  auto link = open_or_create_no_follow(root_ / "link.lock");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code, ELOOP);
}

TEST_F(FilesTest, OwnershipShowsForeignOwnersAndExtendedAccessEntries) {
  const fs::path plain = write("plain", "x");
  ::chmod(plain.c_str(), 0640);
  auto mine = inspect_ownership(plain);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->owner, ::geteuid());
  EXPECT_EQ(mine->mode, 0640u);
  EXPECT_FALSE(mine->extended_acl);

  const fs::path foreign = write("foreign", "x");
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_EQ(inspect_ownership(foreign)->owner, 65534u);

  const fs::path shared = write("shared", "x");
  ASSERT_EQ(std::system(("setfacl -m u:65534:r '" + shared.string() + "'").c_str()), 0);
  EXPECT_TRUE(inspect_ownership(shared)->extended_acl);

  fs::create_directory(root_ / "inheriting");
  ASSERT_EQ(std::system(("setfacl -d -m u:65534:rx '" + (root_ / "inheriting").string() + "'").c_str()), 0);
  EXPECT_TRUE(inspect_ownership(root_ / "inheriting")->extended_acl);
}

}  // namespace
}  // namespace kestrune::os
