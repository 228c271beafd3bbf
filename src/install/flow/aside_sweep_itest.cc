// The update folder's sweep and what a run mark's taker killed in the middle of its take
// leaves: the folder it had moved aside from the mark's name, on the machine's own file
// system and on FUSE.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "install/flow/update_worker.h"
#include "os/fuse_test_support.h"
#include "os/process.h"
#include "os/run_mark_test_support.h"

namespace kestrune::install {
namespace {

namespace fs = std::filesystem;

const std::string kAfterAside = std::string(KESTRUNE_FAKES_DIR) + "/after-aside-shim.so";

// The folders of the aside form (".tmp" and six letters or digits) in `folder`.
int aside_folders(const fs::path& folder) {
  int found = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name.size() != 10 || !name.starts_with(".tmp") || !fs::is_directory(fs::symlink_status(entry.path()))) continue;
    if (std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; })) ++found;
  }
  return found;
}

// A taker killed right after it moved the folder at the mark's name aside leaves that
// folder; the next sweep removes it, and only it.
void killed_taker_then_sweep(const fs::path& update_dir) {
  const fs::path mark = update_dir / "installer.exe.running";
  fs::create_directories(mark / "inner");
  kestrune::testing::write_file(mark / "inner/file", "words");
  const fs::path outside = update_dir.parent_path() / "outside";
  fs::create_directories(outside);
  kestrune::testing::write_file(outside / "file", "kept");
  fs::create_directory_symlink(outside, update_dir / ".tmpLinked");
  fs::create_directories(update_dir / ".tmp-other");
  auto taker = kestrune::testing::start_run_mark_taker(mark.string(), {{"LD_PRELOAD", kAfterAside}});
  ASSERT_TRUE(taker) << taker.error();
  auto code = os::wait_exit(*taker);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 128u + SIGKILL) << "killed after its move-aside";
  const int before = aside_folders(update_dir);
  remove_stale_temporary_files(update_dir);
  const int after = aside_folders(update_dir);
  std::printf("%s: %d folder(s) left by the killed taker, %d after the sweep\n", update_dir.c_str(), before, after);
  EXPECT_EQ(before, 1) << "the premise: the killed taker left its folder";
  EXPECT_EQ(after, 0);
  EXPECT_TRUE(fs::is_symlink(update_dir / ".tmpLinked")) << "a link is not followed";
  EXPECT_EQ(kestrune::testing::read_file(outside / "file"), "kept");
  EXPECT_TRUE(fs::is_directory(update_dir / ".tmp-other")) << "not of the aside form";
}

TEST(AsideSweep, RemovesWhatAKilledTakerMovedAside) {
  kestrune::testing::TempDir dir;
  fs::create_directories(dir.path() / "update");
  killed_taker_then_sweep(dir.path() / "update");
}

TEST(AsideSweep, RemovesWhatAKilledTakerMovedAsideOnFuse) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  kestrune::testing::TempDir dir;
  kestrune::testing::FuseFolder fuse(dir.path() / "backing", dir.path() / "update");
  if (fuse.lacking()) GTEST_SKIP() << fuse.why_not();
  ASSERT_TRUE(fuse.mounted()) << fuse.why_not();
  killed_taker_then_sweep(dir.path() / "update");
}

// A folder of the aside form that holds mount points (a file system of its own and a
// folder bound there): the sweep removes its own content and enters neither.
TEST(AsideSweep, NeverCrossesAMountPoint) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  kestrune::testing::TempDir dir;
  const fs::path update = dir.path() / "update";
  const fs::path aside = update / ".tmpQ7Mnts";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  kestrune::testing::write_file(outside / "file", "kept");
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
  // In a mount namespace of its own, which goes with the process: nothing stays mounted.
  const pid_t mounter = ::fork();
  if (mounter == 0) {
    char word[64] = "skip: no mount namespace";
    [&] {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
      fs::create_directories(aside / "mounted");
      fs::create_directories(aside / "bound");
      kestrune::testing::write_file(aside / "own", "words");
      if (::mount("tmpfs", (aside / "mounted").c_str(), "tmpfs", 0, "size=1m") != 0 ||
          ::mount(outside.c_str(), (aside / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::snprintf(word, sizeof word, "skip: cannot mount");
        return;
      }
      kestrune::testing::write_file(aside / "mounted/file", "kept");
      remove_stale_temporary_files(update);
      int kept = 0;
      kept += kestrune::testing::read_file(aside / "mounted/file") == "kept" ? 1 : 0;
      kept += kestrune::testing::read_file(aside / "bound/file") == "kept" ? 1 : 0;
      kept += fs::exists(aside / "own") ? 10 : 0;  // its own content goes
      ::umount2((aside / "mounted").c_str(), MNT_DETACH);
      ::umount2((aside / "bound").c_str(), MNT_DETACH);
      std::snprintf(word, sizeof word, "kept %d", kept);
    }();
    (void)!::write(answer[1], word, sizeof word);
    ::_exit(0);
  }
  ASSERT_GT(mounter, 0);
  ::close(answer[1]);
  char word[64] = {};
  const bool told = ::read(answer[0], word, sizeof word) == sizeof word;
  ::close(answer[0]);
  ::waitpid(mounter, nullptr, 0);
  ASSERT_TRUE(told);
  const std::string said = word;
  if (said.starts_with("skip")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "kept 2") << "both mounts' files kept, the folder's own file removed";
  EXPECT_EQ(kestrune::testing::read_file(outside / "file"), "kept");
}

}  // namespace
}  // namespace kestrune::install
