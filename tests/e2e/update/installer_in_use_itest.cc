// Windowed starts and scheduled workers while an installation runs: the real
// installed program started without arguments (no display, so a start that goes on
// past its update check fails visibly), the update worker, and the fake installer held
// at its gate.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "install/flow/uninstaller.h"
#include "install/service/installer_run.h"
#include "update/release.h"
#include "os/run_mark_test_support.h"
#include "update_flow_fixture.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::UpdateFlow;
namespace fs = std::filesystem;

class InstallerInUse : public UpdateFlow {
 protected:
  struct Start {
    std::uint32_t code = 0;
    std::string printed;  // standard output and error
  };

  // A windowed start of the installed program, run to its end.
  Start windowed_start() {
    os::SpawnOptions options;
    options.program = (app_ / kAppFileName).string();
    options.stdout_mode = os::Stdio::Pipe;
    options.stderr_mode = os::Stdio::Pipe;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.set_env = {{"XDG_RUNTIME_DIR", (root_ / "runtime").string()}};
    auto child = os::spawn(options);
    EXPECT_TRUE(child);
    if (!child) return {999, ""};
    Start start;
    for (int fd : {child->stderr_pipe.get(), child->stdout_pipe.get()}) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        start.printed.append(buffer, static_cast<std::size_t>(n));
      }
    }
    auto code = os::wait_exit(*child);
    start.code = code ? *code : 998;
    return start;
  }

  // Windowed starts one after another until `enough(starts made)` holds; the number
  // made and those that ended quietly with exit code 0 (the others are printed).
  template <typename Enough>
  std::pair<int, int> windowed_starts(Enough enough) {
    int made = 0, quiet = 0;
    while (!enough(made) && made < 200) {
      const Start start = windowed_start();
      ++made;
      if (start.code == 0 && start.printed.empty()) {
        ++quiet;
      } else {
        std::printf("start %d: exit %u: %s\n", made, start.code, start.printed.c_str());
      }
    }
    return {made, quiet};
  }
};

// The worker run that the windowless pass starts: windowed starts from the moment it
// has saved that it starts the installer (before the installer's checks) until its
// installer has waited at the gate through a few more of them. Every one ends quietly,
// and the installation goes on to its end with one installer run.
TEST_F(InstallerInUse, WindowedStartsDuringAWorkerRunEndQuietlyAndTheInstallationGoesOn) {
  install_v1();
  publish_v2("gate");
  ASSERT_EQ(run(app_ / kAppFileName, "--background-update"), 0);
  wait_for_state([](const update::State& s) { return s.pending && s.pending->install_started; });
  std::size_t at_installer = 0;
  const auto [made, quiet] = windowed_starts([&](int made) {
    if (installer_pids().empty()) {
      at_installer = static_cast<std::size_t>(made);
      // A worker that gave up ends the starts too.
      return load_update_state(update_dir_).value().state != "installing";
    }
    return static_cast<std::size_t>(made) >= at_installer + 5;
  });
  std::printf("worker run: %d windowed starts, %d ended quietly with exit 0, %zu before the installer ran\n", made,
              quiet, at_installer);
  EXPECT_EQ(quiet, made);
  EXPECT_GE(made, 5);
  write(root_ / "gate", "open");
  expect_v2_finished(1);
}

// An installer that runs from its checked copy with no worker left to wait for it (the
// worker ended, or was stopped): windowed starts end quietly, a scheduled worker finds
// it in use and starts no second installer, and the installation it ran is finished.
// The run here began while another process held the file open for writing.
TEST_F(InstallerInUse, AnInstallerRunningFromItsCopyIsInUseForWindowsAndWorkers) {
  install_v1();
  publish_v2("gate");
  // The windowless pass stages the release; its worker gives up behind a window.
  update::State state = stage_behind_a_window();
  ASSERT_TRUE(state.pending);
  auto release = update::verify_stored_release(state.pending->release, key_text_, server_->origin() + "/kestrune");
  ASSERT_TRUE(release) << release.error();
  update::Pending working = *state.pending;
  working.release = *release;

  os::FileHandle writer(::open((update_dir_ / kInstallerFile).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(writer);
  InstallerRun options;
  options.key_text = key_text_;
  options.release_base = server_->origin() + "/kestrune";
  options.host = tools_.host();
  Status ran = fail("not ended");
  std::thread installing([&] { ran = run_signed_installer(update_dir_, app_ / kAppFileName, working, options); });
  const bool started = kestrune::testing::wait_for_lines(root_ / "installer.jsonl", 1, 240s).size() == 1;
  writer = os::FileHandle();
  if (started) {
    const auto [made, quiet] = windowed_starts([](int made) { return made >= 5; });
    std::printf("installer from its copy: %d windowed starts, %d ended quietly with exit 0\n", made, quiet);
    EXPECT_EQ(quiet, made);
    // A scheduled worker, watched until it ends or starts an installer of its own.
    int scheduled = -1;
    std::thread firing([&] {
      scheduled = fire();
      write(root_ / "fired", "");
    });
    kestrune::testing::wait_for_file(
        root_ / "fired", [&] { return fs::exists(root_ / "fired") || installer_pids().size() > 1; }, 240s);
    std::printf("installer from its copy: %zu installer runs after a scheduled worker\n", installer_pids().size());
    EXPECT_EQ(installer_pids().size(), 1u) << "a second installer started";
    write(root_ / "gate", "open");
    firing.join();
    EXPECT_EQ(scheduled, 1) << "a scheduled worker while it runs";
    EXPECT_EQ(load_update_state(update_dir_).value(), state) << "nothing recorded";
  }
  write(root_ / "gate", "open");
  installing.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(ran) << ran.error();
  EXPECT_EQ(installer_pids().size(), 1u);
  EXPECT_EQ(fire(), 0);
  expect_v2_finished(1);
}

// Homes on NFS: the client emulates flock() with a byte-range lock of the whole file, so
// an exclusive flock needs a descriptor open for writing, which a folder never is (a
// library preloaded into every program of the run gives that answer). A windowless pass
// stages the release and its worker installs it with one installer run.
TEST_F(InstallerInUse, ABackgroundPassInstallsWhereAnExclusiveFlockWantsAFileOpenForWriting) {
  install_v1();
  publish_v2("success");
  ::setenv("LD_PRELOAD", (testing::kFakes / "nfs-flock-shim.so").c_str(), 1);
  const int pass = run(app_ / kAppFileName, "--background-update");
  ::unsetenv("LD_PRELOAD");
  EXPECT_EQ(pass, 0);
  const update::State state = wait_for_state(
      [](const update::State& s) { return (s.state == "idle" && !s.pending) || s.state == "error"; });
  std::printf("under NFS's flock: state %s (%s), %zu installer runs\n", state.state.c_str(),
              state.error.value_or("no error").c_str(), installer_pids().size());
  expect_v2_finished(1);
}

// What a process of the account may leave at the run mark's name, none of it a run's
// mark: a backup or sync tool's read lock (a process's own or an open file's), a folder
// with a file in it or without, a FIFO, a link; also where the update folder is on a
// file system that cannot exchange two names (FUSE, here bindfs over the folder itself).
// Windowed starts open, and a scheduled worker installs the staged release with one
// installer run.
class NoRunsMark : public InstallerInUse, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    if (fuse_.pid > 0) {
      ::umount2(update_dir_.c_str(), MNT_DETACH);
      ::kill(fuse_.pid, SIGTERM);
      (void)os::wait_exit(fuse_);
    }
    InstallerInUse::TearDown();
  }

  // A process that holds a read lock on the whole file at `path` until it is killed.
  void hold_read_lock(const fs::path& path, bool open_file_lock) {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const char* at = path.c_str();
    holder_ = ::fork();
    if (holder_ == 0) {
      const int fd = ::open(at, O_RDONLY);
      struct flock shared {};
      shared.l_type = F_RDLCK;
      shared.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, open_file_lock ? F_OFD_SETLK : F_SETLK, &shared) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ASSERT_GT(holder_, 0);
    ::close(ready[1]);
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
  }

  // bindfs over the update folder itself, for the rest of the test: what the programs
  // do there from now on goes through FUSE.
  void mount_fuse_over_update_folder() {
    if (::access("/usr/bin/bindfs", X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0 || ::geteuid() != 0) {
      GTEST_SKIP() << "no bindfs or /dev/fuse here, or not root";
    }
    os::SpawnOptions options;
    options.program = "/usr/bin/bindfs";
    options.args = {"-f", "-o", "allow_other,hard_remove,nonempty", update_dir_.string(), update_dir_.string()};
    options.stdout_mode = os::Stdio::Null;
    options.stderr_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.error();
    fuse_ = std::move(*child);
    struct stat before {}, now {};
    ASSERT_EQ(::stat(update_dir_.c_str(), &before), 0);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (::stat(update_dir_.c_str(), &now) == 0 && now.st_dev == before.st_dev) {
      auto ended = os::poll_exit(fuse_);
      ASSERT_TRUE(ended && !ended->has_value()) << "bindfs ended";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "bindfs did not mount";
      std::this_thread::sleep_for(5ms);
    }
    // The premise: no exchange of two names here.
    const fs::path a = update_dir_ / "exchange-a", b = update_dir_ / "exchange-b";
    write(a, "");
    write(b, "");
    EXPECT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(errno, EINVAL);
    fs::remove(a);
    fs::remove(b);
  }

  pid_t holder_ = 0;
  os::Child fuse_;
};

TEST_P(NoRunsMark, LocksNoInstallationOut) {
  std::string what = GetParam();
  install_v1();
  publish_v2("success");
  stage_behind_a_window();
  if (what.ends_with(" on FUSE")) {
    what.resize(what.size() - std::string_view(" on FUSE").size());
    mount_fuse_over_update_folder();
    if (HasFatalFailure() || IsSkipped()) return;
  }
  const fs::path mark = update_dir_ / kInstallerMark;
  const fs::path elsewhere = root_ / "elsewhere";
  if (what == "folder") {
    fs::create_directories(mark / "kept");
    write(mark / "kept/file", "words");
  } else if (what == "empty folder") {
    fs::create_directories(mark);
  } else if (what == "FIFO") {
    ASSERT_EQ(::mkfifo(mark.c_str(), 0600), 0);
  } else if (what == "link") {
    write(elsewhere, "kept");
    fs::create_symlink(elsewhere, mark);
  } else {
    write(mark, "");
    hold_read_lock(mark, what == "OFD read lock");
  }
  const auto [made, quiet] = windowed_starts([](int made) { return made >= 3; });
  std::printf("%s at the run mark: %d windowed starts, %d ended quietly with exit 0\n", GetParam().c_str(), made,
              quiet);
  EXPECT_EQ(quiet, 0);
  const int scheduled = fire();
  const update::State after = load_update_state(update_dir_).value();
  std::printf("%s at the run mark: scheduled worker exit %d, state %s (%s), %zu installer runs\n", GetParam().c_str(),
              scheduled, after.state.c_str(), after.error.value_or("no error").c_str(), installer_pids().size());
  EXPECT_EQ(scheduled, 0);
  expect_v2_finished(1);
  if (what == "link") {
    EXPECT_EQ(kestrune::testing::read_file(elsewhere), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(Items, NoRunsMark,
                         ::testing::Values("POSIX read lock", "OFD read lock", "folder", "empty folder", "FIFO",
                                           "link", "POSIX read lock on FUSE", "folder on FUSE",
                                           "empty folder on FUSE", "FIFO on FUSE", "link on FUSE"),
                         [](const auto& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

// Another process of the account holds the takers' turn at the update folder, or a taker
// of the installer's run mark is stopped inside it (here right after it moved a folder
// at the mark's name aside): a scheduled worker cannot take the mark, says so in the
// state with the update's own text and starts no installer. Once the turn is free (the
// stopped taker killed, leaving its folder aside), the next worker run sweeps what was
// left and installs.
class InstallerInUseTurnHeld : public InstallerInUse, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    if (holder_ > 0) {
      ::kill(holder_, SIGKILL);
      ::waitpid(holder_, nullptr, 0);
    }
    InstallerInUse::TearDown();
  }

  // A process that holds the turn file's lock until it is killed.
  void hold_turn() {
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string turn = (update_dir_ / "running.lock").string();
    holder_ = ::fork();
    if (holder_ == 0) {
      const int file = ::open(turn.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const char ok = file >= 0 && ::fcntl(file, F_OFD_SETLK, &whole) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ASSERT_GT(holder_, 0);
    ::close(ready[1]);
    char ok = 'n';
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(ok, 'y');
  }

  // A taker of the installer's run mark (this program started again), stopped in its
  // turn right after it moved the folder at the mark's name aside.
  void stop_a_taker() {
    const fs::path mark = update_dir_ / kInstallerMark;
    fs::create_directories(mark / "inner");
    auto taker = kestrune::testing::start_run_mark_taker(
        mark.string(), {{"LD_PRELOAD", (testing::kFakes / "after-aside-shim.so").string()},
                        {"KESTRUNE_ASIDE_SIGNAL", "STOP"}});
    ASSERT_TRUE(taker) << taker.error();
    holder_ = taker->pid;
    taker->pid = 0;  // reaped in the tear-down or below
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      const std::string stat = read("/proc/" + std::to_string(holder_) + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the taker did not stop in its turn";
      std::this_thread::sleep_for(2ms);
    }
  }

  pid_t holder_ = 0;
};

TEST_P(InstallerInUseTurnHeld, TheWorkerSaysItCannotStartTheInstallerAndTheNextRunInstalls) {
  install_v1();
  publish_v2("success");
  stage_behind_a_window();
  if (GetParam() == "held") {
    hold_turn();
  } else {
    stop_a_taker();
  }
  if (HasFatalFailure()) return;
  const int scheduled = fire();
  const update::State after = load_update_state(update_dir_).value();
  std::printf("%s: scheduled worker exit %d, state %s (%s), %zu installer runs\n", GetParam().c_str(), scheduled,
              after.state.c_str(), after.error.value_or("no error").c_str(), installer_pids().size());
  EXPECT_EQ(after.state, "error");
  EXPECT_EQ(after.error.value_or(""), kCannotStartInstallerText);
  EXPECT_TRUE(installer_pids().empty());
  ::kill(holder_, SIGKILL);
  ::waitpid(holder_, nullptr, 0);
  holder_ = 0;
  EXPECT_EQ(fire(), 0);
  expect_v2_finished(1);
  for (const auto& entry : fs::directory_iterator(update_dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path() << " left";
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, InstallerInUseTurnHeld, ::testing::Values("held", "stopped taker"),
                         [](const auto& info) { return info.param == "held" ? "Held" : "StoppedTaker"; });

// Installers that leave a process running, which keeps everything it inherited: a
// service after a successful or a failed installation, and the app relaunched once the
// installation is done. Once the installer itself has ended, the update finishes (but
// after the failed one), windowed starts open, and the removal proceeds.
class LeftRunning : public InstallerInUse, public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override {
    std::error_code ignored;
    if (fs::exists(linger_, ignored)) {
      write(linger_ / "end", "");
      for (const auto& line : kestrune::testing::read_lines(linger_ / "lingering.pid")) {
        ::kill(std::stoi(line), SIGKILL);
      }
    }
    ::unsetenv("KESTRUNE_FAKE_INSTALLER_LINGER");
    InstallerInUse::TearDown();
  }
  fs::path linger_;
};

TEST_P(LeftRunning, OnceTheInstallerItselfHasEndedTheUpdateGoesOnAndStartsOpen) {
  const std::string& behaviour = GetParam();
  linger_ = root_ / "linger";
  fs::create_directories(linger_);
  // The relaunched app has no display either: a start that goes on past its update
  // check fails visibly.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("KESTRUNE_FAKE_INSTALLER_LINGER", linger_.c_str(), 1);
  install_v1();
  publish_v2(behaviour);
  ASSERT_EQ(run(app_ / kAppFileName, "--background-update"), 0);
  ASSERT_EQ(kestrune::testing::wait_for_lines(linger_ / "lingering.pid", 1, 240s).size(), 1u);
  ASSERT_EQ(installer_pids().size(), 1u);
  wait_gone(installer_pids().at(0));

  if (behaviour == "service-exit") {
    const update::State failed = wait_for_state([](const update::State& s) { return s.state == "error"; });
    EXPECT_EQ(failed.error.value_or(""), kInstallerFailedText);
    ASSERT_TRUE(failed.pending);
    EXPECT_TRUE(failed.pending->worker_failed);
  } else {
    expect_v2_finished(1);
  }
  if (behaviour == "relaunch") {
    write(linger_ / "relaunch", "");
    kestrune::testing::wait_for_file(linger_ / "relaunch.code", [&] { return fs::exists(linger_ / "relaunch.code"); },
                                     240s);
    const std::string code = read(linger_ / "relaunch.code");
    const std::string printed = fs::exists(linger_ / "relaunch.out") ? read(linger_ / "relaunch.out") : "";
    std::printf("relaunched app: exit %s%s\n", code.c_str(), printed.c_str());
    EXPECT_FALSE(code == "0\n" && printed.empty()) << "the relaunched app ended quietly";
  }
  // The process the installer left still runs.
  const auto lingering = kestrune::testing::read_lines(linger_ / "lingering.pid");
  ASSERT_EQ(lingering.size(), 1u);
  EXPECT_TRUE(os::process_alive(std::stoi(lingering.at(0))));

  const auto [made, quiet] = windowed_starts([](int made) { return made >= 3; });
  std::printf("%s: %d windowed starts after the installer ended, %d opened\n", behaviour.c_str(), made, made - quiet);
  EXPECT_EQ(quiet, 0);
  EXPECT_TRUE(inspect_retained_installer(update_dir_ / kInstallerFile));
  write(app_ / "uninstall.exe", "#!/bin/sh\nexit 0\n");
  fs::permissions(app_ / "uninstall.exe", fs::perms(0755));
  const Status removal = run_windows_uninstaller_at(app_ / kAppFileName, update_dir_);
  EXPECT_TRUE(removal) << removal.error();
}

INSTANTIATE_TEST_SUITE_P(Kinds, LeftRunning, ::testing::Values("service", "service-exit", "relaunch"));

}  // namespace
}  // namespace kestrune::install
