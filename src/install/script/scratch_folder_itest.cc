#include "install/script/scratch_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"
#include "install/script/signing_test_support.h"
#include "install/script/update_script.h"
#include "os/child_runner.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::error_of;
namespace fs = std::filesystem;

constexpr std::string_view kSucceeded = "The update signature operation succeeded.\n";

// Signature checks of a signed program that share one temporary folder (TMPDIR), run
// by this process, by the developer's tool beside it, or by that tool in a PID
// namespace of its own with its own /proc (a sandbox that shares the folder).
class ScratchCleanupTest : public testing::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    remember("TMPDIR");
    kit_ = testing::SigningKit::make(root_ / "kit");
    ::setenv("KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.c_str(), 1);
    fs::create_directories(shared());
    ::setenv("TMPDIR", shared().c_str(), 1);
    program_ = root_ / "program";
    fs::copy_file("/usr/bin/true", program_);
    ASSERT_TRUE(testing::sign_program(program_, kit_.signer, kit_.tsa));
  }
  void TearDown() override {
    // A check still held (a failed case) goes on and ends.
    for (const fs::path& gate : gates_) release(gate);
    ::unsetenv("KESTRUNE_TEST_SIGNING_ROOTS");
    StorageTest::TearDown();
  }

  fs::path shared() const { return root_ / "shared-tmp"; }

  // The command that runs `argv` in a PID namespace of its own with its own /proc,
  // or nothing when this system cannot make one (without root, through a user
  // namespace of its own).
  std::optional<std::vector<std::string>> in_namespace(const std::vector<std::string>& argv) const {
    std::vector<std::string> command = {"unshare"};
    if (::geteuid() != 0) command.insert(command.end(), {"--user", "--map-root-user"});
    command.insert(command.end(), {"--pid", "--fork", "--mount-proc", "--kill-child"});
    std::vector<std::string> probe = command;
    probe.push_back("true");
    if (kestrune::testing::run_quietly(probe) != 0) return std::nullopt;
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  // A tools root whose first OpenSSL run of a check notes its process ID in `held`
  // and then waits, after the check's scratch copies were written, until `gate` is
  // released; every other program is the system's.
  struct HeldTools {
    fs::path root;
    fs::path gate;
    fs::path held;
  };
  HeldTools held_tools(const std::string& name) {
    const HeldTools tools{root_ / ("tools-" + name), root_ / (name + ".gate"), root_ / (name + ".held")};
    fs::create_directories(tools.root / "usr/bin");
    fs::create_directory_symlink("/usr/bin", tools.root / "bin");
    EXPECT_EQ(::mkfifo(tools.gate.c_str(), 0600), 0);
    // The gate is open for reading before the run notes that it is held, so that a
    // release made as soon as it is noted always finds it (a writer that opens a gate
    // nobody reads yet would find nobody and release nothing).
    write(tools.root / "usr/bin/openssl", "#!/bin/sh\nif mkdir '" + (root_ / (name + ".once")).string() +
                                              "' 2>/dev/null; then\n  exec 9<> '" + tools.gate.string() +
                                              "'\n  echo $$ >> '" + tools.held.string() +
                                              "'\n  read go <&9\n  exec 9<&-\nfi\nexec /usr/bin/openssl \"$@\"\n");
    ::chmod((tools.root / "usr/bin/openssl").c_str(), 0755);
    gates_.push_back(tools.gate);
    return tools;
  }

  // The process ID that the held OpenSSL run noted (in its own namespace), once it is held.
  static pid_t wait_held(const HeldTools& tools) {
    const auto lines = kestrune::testing::wait_for_lines(tools.held, 1);
    EXPECT_FALSE(lines.empty()) << "the check never reached OpenSSL";
    return lines.empty() ? 0 : std::stoi(lines[0]);
  }

  // A check by the developer's tool, held as `held_tools` holds it; in a namespace of
  // its own when asked.
  struct HeldCheck {
    os::Child child;
    HeldTools tools;
    pid_t held_pid = 0;
  };
  std::optional<HeldCheck> start_held_check(const std::string& name, bool own_namespace) {
    HeldTools tools = held_tools(name);
    std::vector<std::string> argv = {std::string(KESTRUNE_TOOLS_DIR) + "/update-storage", "op", "signature",
                                     program_.string(), "--tools-root", tools.root.string()};
    if (own_namespace) {
      auto wrapped = in_namespace(argv);
      if (!wrapped) return std::nullopt;
      argv = *wrapped;
      argv[0] = "/usr/bin/unshare";
    }
    os::SpawnOptions options;
    options.program = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.stdout_mode = os::Stdio::Pipe;
    auto child = os::spawn(options);
    EXPECT_TRUE(child);
    if (!child) return std::nullopt;
    const pid_t held = wait_held(tools);
    if (held == 0) return std::nullopt;
    return HeldCheck{std::move(*child), std::move(tools), held};
  }

  // Lets a held check go on.
  static void release(const fs::path& gate) {
    // Nobody reads a gate whose check has gone on already: nothing to do then.
    const os::FileHandle writer(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer) (void)!::write(writer.get(), "go\n", 3);
  }

  // What the held check printed once it went on, and how it ended.
  static std::string finish(HeldCheck& check) {
    release(check.tools.gate);
    auto output = os::collect_child_output(check.child, 60s, 65536);
    if (!output) return "(not collected) " + output.error();
    return output->bytes + "exit " + std::to_string(output->exit_code);
  }

  // A check by the developer's tool that runs to its end, in a namespace of its own
  // when asked; its exit code.
  int check_beside(bool own_namespace) {
    std::vector<std::string> argv = {std::string(KESTRUNE_TOOLS_DIR) + "/update-storage", "op", "signature",
                                     program_.string()};
    if (own_namespace) argv = in_namespace(argv).value();
    return kestrune::testing::run_quietly(argv);
  }

  testing::SigningKit kit_;
  fs::path program_;
  std::vector<fs::path> gates_;
};

// A check in a sandbox that shares the temporary folder but has its own process IDs
// (and the other way round) leaves the other's scratch folder alone while that check
// runs, and the other check answers its verdict on the file: the program is signed.
TEST_F(ScratchCleanupTest, AChecksFolderStaysWhileItRunsWhateverNamespaceTheOtherCheckIsIn) {
  if (!in_namespace({"true"})) GTEST_SKIP() << "no PID namespace can be made here";
  struct Case {
    const char* name;
    bool held_inside;    // the held check runs in the namespace
    bool other_inside;   // the check beside it runs in the namespace
  };
  const Case cases[] = {
      {"a sandboxed check beside one outside", false, true},
      {"a check outside beside a sandboxed one", true, false},
      {"two sandboxes", true, true},
      {"one namespace", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = start_held_check(std::string("held-") + (c.held_inside ? "in" : "out") + (c.other_inside ? "-in" : "-out"),
                                 c.held_inside);
    ASSERT_TRUE(held);
    const std::vector<std::string> live = names_in(shared());
    ASSERT_EQ(live.size(), 1u);

    EXPECT_EQ(check_beside(c.other_inside), 0);
    EXPECT_EQ(names_in(shared()), live) << "the running check's folder stays";
    EXPECT_EQ(finish(*held), std::string(kSucceeded) + "exit 0");
    EXPECT_TRUE(names_in(shared()).empty());
  }
}

// What removes a check's scratch folder, or its copies, while the check runs takes
// away the means of the check, not the file's signature: the operation could not run.
TEST_F(ScratchCleanupTest, ACheckWhoseScratchVanishedFailsToRunAndGivesNoVerdict) {
  const std::string cannot_run = std::string(kCannotStartScriptText);
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> remove;
  };
  const Case cases[] = {
      {"the whole folder", [](const fs::path& folder) { fs::remove_all(folder); }},
      {"its copies", [](const fs::path& folder) {
         fs::remove(folder / "signature.der");
         fs::remove(folder / "time-stamp.der");
       }},
      {"its copies cut short", [](const fs::path& folder) {
         fs::resize_file(folder / "signature.der", 3);
         fs::resize_file(folder / "time-stamp.der", 3);
       }},
      {"the folder in another's place", [](const fs::path& folder) {
         fs::rename(folder, folder.string() + ".gone");
         fs::create_directory(folder);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeldTools tools = held_tools(std::string("vanished-") + std::to_string(&c - cases));
    auto outcome = std::async(std::launch::async, [&] {
      return run_update_operation("signature", program_, UpdateScriptHost{.tools_root = tools.root});
    });
    wait_held(tools);
    const std::vector<std::string> live = names_in(shared());
    ASSERT_EQ(live.size(), 1u);
    c.remove(shared() / live[0]);
    release(tools.gate);
    EXPECT_EQ(error_of(outcome.get()), cannot_run);
    for (const std::string& name : names_in(shared())) fs::remove_all(shared() / name);
  }
  // The runner holds to it whatever the script answered: a shell whose folder went
  // before it ended could not run, also when it says the file was refused.
  const fs::path shell = root_ / "tools-losing/bin/sh";
  write(shell, "#!/bin/sh\n/bin/rm -rf \"$TMPDIR\"\nexit 1\n");
  ::chmod(shell.c_str(), 0755);
  const os::FileHandle held(::open(program_.c_str(), O_RDONLY | O_CLOEXEC));
  const auto judged = judge_program_signature(held.get(), {.tools_root = root_ / "tools-losing"});
  EXPECT_EQ(judged ? (*judged ? "(passed)" : "(refused)") : judged.error(), cannot_run);
  EXPECT_TRUE(names_in(shared()).empty());

  // The same file, its check left alone, is signed.
  EXPECT_EQ(error_of(run_update_operation("signature", program_)), "(succeeded)");
}

// The next operation of any process removes the scratch folders whose maker has ended
// (a program killed during a check), and nothing else: not a folder whose lock is
// held, nor one that tells nothing (no lock file, another account's, not a folder, a
// lock file that is not a plain file), nor what a link names.
TEST_F(ScratchCleanupTest, OnlyFoldersWhoseMakerEndedGoAtTheNextOperation) {
  auto killed = start_held_check("killed", false);
  ASSERT_TRUE(killed);
  const std::vector<std::string> left = names_in(shared());
  ASSERT_EQ(left.size(), 1u);
  // The tool is killed; then the check's shell with all it started (a process group
  // of its own), which would otherwise go on once let through.
  const pid_t group = ::getpgid(killed->held_pid);
  ASSERT_GT(group, 0);
  ::kill(killed->child.pid, SIGKILL);
  ASSERT_TRUE(os::wait_exit(killed->child));
  ::kill(-group, SIGKILL);
  EXPECT_TRUE(kestrune::testing::wait_until_gone(killed->held_pid));
  EXPECT_TRUE(kestrune::testing::wait_until_gone(group));
  EXPECT_EQ(names_in(shared()), left) << "nothing removed it yet";

  const auto folder = [](const fs::path& path) {
    fs::create_directory(path);
    ::chmod(path.c_str(), 0700);
    std::ofstream(path / "signature.der") << "left";
  };
  const auto with_lock_file = [&](const fs::path& path) {
    folder(path);
    std::ofstream(path / "owner.lock") << "";
  };
  os::FileLock held_lock;
  const struct {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool kept;
  } entries[] = {
      {"kestrune-update-Ended1", with_lock_file, false},
      {"kestrune-update-Locked",
       [&](const fs::path& path) {
         with_lock_file(path);
         auto file = os::open_read_no_follow(path / "owner.lock");
         ASSERT_TRUE(file);
         auto lock = os::try_lock(*file, os::LockMode::Exclusive);
         ASSERT_TRUE(lock);
         held_lock = std::move(*lock);
       },
       true},
      {"kestrune-update-NoLock", folder, true},
      {"kestrune-update-1234-5678-Ab12Cd", folder, true},
      {"kestrune-update-Other1",
       [&](const fs::path& path) {
         with_lock_file(path);
         ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
       },
       true},
      {"kestrune-update-LinkLk",
       [&](const fs::path& path) {
         folder(path);
         std::ofstream(root_ / "target") << "";
         fs::create_symlink(root_ / "target", path / "owner.lock");
       },
       true},
      {"kestrune-update-DirLck",
       [&](const fs::path& path) {
         folder(path);
         fs::create_directory(path / "owner.lock");
       },
       true},
      {"kestrune-update-AFile1", [](const fs::path& path) { std::ofstream(path) << "x"; }, true},
      {"kestrune-update-ALink1", [&](const fs::path& path) { fs::create_directory_symlink(root_ / "kit", path); },
       true},
  };
  for (const auto& entry : entries) entry.make(shared() / entry.name);

  EXPECT_EQ(error_of(run_update_operation("signature", program_)), "(succeeded)");
  std::set<std::string> expected;
  for (const auto& entry : entries) {
    if (entry.kept) expected.insert(entry.name);
  }
  const std::vector<std::string> after = names_in(shared());
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()), expected);
  EXPECT_TRUE(fs::exists(root_ / "kit")) << "a link is not followed";
  EXPECT_TRUE(fs::exists(root_ / "target")) << "a link is not followed";
}

}  // namespace
}  // namespace kestrune::install
