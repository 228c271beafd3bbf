#include "os/files.h"
#include "os/file_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "os/fuse_test_support.h"
#include "os/process.h"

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

// Where the file system refuses the no-replace request (FUSE): a file still moves when
// its new name is free, and never replaces what has that name.
TEST_F(FilesTest, NoReplaceRenameWorksWhereTheFileSystemRefusesTheRequest) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  kestrune::testing::FuseFolder fuse(root_ / "backing", root_ / "fuse");
  if (fuse.lacking()) GTEST_SKIP() << fuse.why_not();
  ASSERT_TRUE(fuse.mounted()) << fuse.why_not();
  const fs::path first = write("fuse/first", "first");
  const fs::path second = write("fuse/second", "second");
  const fs::path target = root_ / "fuse/target";
  ASSERT_NE(::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE), 0);
  ASSERT_EQ(errno, EINVAL) << "the premise: no such request here";
  auto moved = rename_no_replace(first, target);
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_FALSE(fs::exists(first));
  auto refused = rename_no_replace(second, target);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_bounded(open_read_no_follow(target)->get(), 100).value(), "first");
  EXPECT_EQ(read_bounded(open_read_no_follow(second)->get(), 100).value(), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u) << "one name in the end";

  // A folder moves whole where its new name is free, and replaces nothing that has it:
  // a file, a folder (empty or not) or a link.
  const fs::path folder = write("fuse/folder/inner/file", "inside").parent_path().parent_path();
  ASSERT_NE(::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, (root_ / "fuse/x").c_str(), RENAME_NOREPLACE), 0);
  ASSERT_EQ(errno, EINVAL) << "the premise, for folders too";
  const fs::path moved_folder = root_ / "fuse/moved";
  auto moved_whole = rename_no_replace(folder, moved_folder);
  ASSERT_TRUE(moved_whole) << moved_whole.error().text;
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(read_bounded(open_read_no_follow(moved_folder / "inner/file")->get(), 100).value(), "inside");
  fs::create_directories(root_ / "fuse/empty");
  write("fuse/full/kept", "kept");
  fs::create_symlink(root_ / "fuse/nowhere", root_ / "fuse/dangling");
  for (const char* name : {"target", "empty", "full", "dangling"}) {
    auto kept = rename_no_replace(moved_folder, root_ / "fuse" / name);
    ASSERT_FALSE(kept) << name;
    EXPECT_EQ(kept.error().code, EEXIST) << name;
    EXPECT_TRUE(fs::exists(moved_folder / "inner/file")) << name;
  }
  EXPECT_EQ(read_bounded(open_read_no_follow(target)->get(), 100).value(), "first");
  EXPECT_TRUE(fs::is_empty(root_ / "fuse/empty"));
  EXPECT_EQ(read_bounded(open_read_no_follow(root_ / "fuse/full/kept")->get(), 100).value(), "kept");
  EXPECT_TRUE(fs::is_symlink(root_ / "fuse/dangling"));
  // A move that fails after the new name was taken (a folder into itself) leaves no
  // folder of its own behind.
  auto into_itself = rename_no_replace(moved_folder, moved_folder / "inner/deeper");
  ASSERT_FALSE(into_itself);
  EXPECT_EQ(into_itself.error().code, EINVAL);
  EXPECT_FALSE(fs::exists(moved_folder / "inner/deeper"));
  EXPECT_EQ(read_bounded(open_read_no_follow(moved_folder / "inner/file")->get(), 100).value(), "inside");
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

// Runs the open file with no arguments; its exit code.
std::uint32_t run_held(int fd) {
  SpawnOptions options;
  options.program = "held";
  options.program_fd = fd;
  options.stdout_mode = Stdio::Null;
  auto child = spawn(options);
  if (!child) return 1000;
  auto code = wait_exit(*child);
  return code ? *code : 1001;
}

// Copies of a compiled program and of a script run, and what runs is what was read:
// bytes written to the file afterwards, in place or through another name, never run;
// a file that may not be run gives a copy that may not be run.
void expect_sealed_copies_run_their_bytes(const fs::path& folder) {
  const fs::path compiled = folder / "compiled";
  fs::copy_file("/usr/bin/true", compiled);
  const fs::path script = folder / "script";
  std::ofstream(script) << "#!/bin/sh\nexit 5\n";
  ::chmod(script.c_str(), 0755);
  const fs::path plain = folder / "plain";
  std::ofstream(plain) << "#!/bin/sh\nexit 0\n";
  ::chmod(plain.c_str(), 0644);

  struct Case {
    fs::path file;
    std::uint32_t code;  // what the copy's run ends with
  };
  for (const Case& c : {Case{compiled, 0}, Case{script, 5}, Case{plain, 1000}}) {
    SCOPED_TRACE(c.file.filename().string());
    auto held = open_read_no_follow(c.file);
    ASSERT_TRUE(held);
    auto copy = sealed_copy(held->get(), 1 << 20);
    ASSERT_TRUE(copy) << copy.error().text;
    held->reset();
    // Other bytes, written in place through a second name.
    fs::create_hard_link(c.file, folder / "second-name");
    std::ofstream(folder / "second-name", std::ios::trunc) << "#!/bin/sh\nexit 9\n";
    fs::remove(folder / "second-name");
    EXPECT_EQ(run_held(copy->get()), c.code);
    // Nothing written through the copy's descriptor lands in it.
    EXPECT_LT(::write(copy->get(), "x", 1), 0);
  }
}

TEST_F(FilesTest, SealedCopiesRunTheirBytes) { expect_sealed_copies_run_their_bytes(root_); }

// The same where the system refuses executable memory files (vm.memfd_noexec=2, a
// setting of each pid namespace): the test runs itself in a namespace of its own where
// it may (as root with unshare), else it is skipped.
TEST_F(FilesTest, SealedCopiesRunTheirBytesWhereExecutableMemoryFilesAreRefused) {
  if (std::getenv("KESTRUNE_TEST_MEMFD_NOEXEC") != nullptr) {
    std::ifstream setting("/proc/sys/vm/memfd_noexec");
    int value = -1;
    ASSERT_TRUE(setting >> value);
    ASSERT_EQ(value, 2);
    const int refused = ::memfd_create("probe", MFD_CLOEXEC | 0x0010U /* MFD_EXEC */);
    ASSERT_LT(refused, 0) << "executable memory files are refused here";
    expect_sealed_copies_run_their_bytes(root_);
    return;
  }
  const std::string enter = "unshare --pid --fork --mount-proc /bin/sh -c 'sysctl -qw vm.memfd_noexec=2";
  if (std::system((enter + "' > /dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no pid namespace with vm.memfd_noexec=2 can be made here";
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command = "KESTRUNE_TEST_MEMFD_NOEXEC=1 " + enter + " && exec \"$0\" --gtest_filter=" +
                              "FilesTest.SealedCopiesRunTheirBytesWhereExecutableMemoryFilesAreRefused' '" + self +
                              "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << "the run in the namespace failed (its output is above)";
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
