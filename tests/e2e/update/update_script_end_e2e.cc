// An update operation ends with the program that runs it: an end signal to the windowed
// program, to a windowless pass, to the update worker or to the developer's tool while
// the update script's signature check runs leaves none of the script's processes and
// no scratch folder behind. Runs under an X server of its own (xvfb-run).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/script/tools_test_support.h"
#include "update_flow_fixture.h"

namespace kestrune::install {
namespace {

using namespace std::chrono_literals;
using testing::UpdateFlow;
namespace fs = std::filesystem;

class UpdateScriptEnd : public UpdateFlow {
 protected:
  void SetUp() override {
    UpdateFlow::SetUp();
    const fs::path seen = root_ / "display";
    os::SpawnOptions options;
    options.program = "/usr/bin/xvfb-run";
    options.args = {"-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", "/bin/sh", "-c",
                    "printf '%s\\n%s\\n' \"$DISPLAY\" \"$XAUTHORITY\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\" && exec sleep 3600",
                    seen.string()};
    options.stdout_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    ASSERT_TRUE(child);
    x_ = std::move(*child);
    kestrune::testing::wait_for_file(seen, [&] { return fs::exists(seen); }, 120s);
    const auto lines = kestrune::testing::read_lines(seen);
    ASSERT_EQ(lines.size(), 2u) << "xvfb-run did not start";
    ::setenv("DISPLAY", lines[0].c_str(), 1);
    ::setenv("XAUTHORITY", lines[1].c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("KESTRUNE_TEST_UPDATE_PASS_MS", "600000", 1);

    // A tools root like the fixture's whose first OpenSSL run notes its process ID in
    // `held` and waits at `gate`, once its check's scratch copies were written.
    held_root_ = root_ / "held-tools";
    testing::link_system_tools(held_root_, {"systemctl", "openssl"});
    fs::create_symlink(testing::kFakeSystemctl, held_root_ / "usr/bin/systemctl");
    ASSERT_EQ(::mkfifo(gate().c_str(), 0600), 0);
    write(held_root_ / "usr/bin/openssl", "#!/bin/sh\nif mkdir '" + once().string() + "' 2>/dev/null; then\n  exec 9<> '" +
                                              gate().string() + "'\n  echo $$ >> '" + held().string() +
                                              "'\n  read go <&9\n  exec 9<&-\nfi\nexec /usr/bin/openssl \"$@\"\n");
    ::chmod((held_root_ / "usr/bin/openssl").c_str(), 0755);
    fs::create_directories(scratch_parent());
  }
  void TearDown() override {
    // A check still held (a failed case) goes on and ends.
    const os::FileHandle writer(::open(gate().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (writer) (void)!::write(writer.get(), "go\ngo\ngo\ngo\n", 12);
    for (const pid_t pid : script_processes()) ::kill(pid, SIGKILL);
    UpdateFlow::TearDown();
    os::kill_tree(x_);
    (void)os::wait_exit(x_);
  }

  fs::path gate() const { return root_ / "openssl.gate"; }
  fs::path held() const { return root_ / "openssl.held"; }
  fs::path once() const { return root_ / "openssl.once"; }
  // The programs' temporary folder, where the script's scratch folders are made.
  fs::path scratch_parent() const { return root_ / "program-tmp"; }

  // The live processes of the scripts run here: the script's shell and all it starts
  // carry its scratch folder as their TMPDIR.
  std::vector<pid_t> script_processes() const {
    const std::string needle = "TMPDIR=" + (scratch_parent() / "kestrune-update-").string();
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string environ = kestrune::testing::read_file(entry.path() / "environ");
      for (std::size_t at = 0; at < environ.size();) {
        const std::size_t end = std::min(environ.find('\0', at), environ.size());
        if (environ.compare(at, needle.size(), needle) == 0 && os::process_alive(std::stoi(name))) {
          found.push_back(std::stoi(name));
          break;
        }
        at = end + 1;
      }
    }
    return found;
  }

  fs::path held_root_;
  os::Child x_;
};

TEST_F(UpdateScriptEnd, AnEndSignalEndsTheOperationWithItsScriptAndScratchFolder) {
  install_v1();
  publish_v2("success");
  // A staged release, left for the worker's next run.
  ASSERT_TRUE(stage_behind_a_window().pending);

  const fs::path program = app_ / kAppFileName;
  struct Mode {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
  };
  const Mode modes[] = {
      // Each checks a signature first: its retained worker copy, or the staged installer.
      {"the windowed program", program, {}},
      {"a windowless pass", program, {"--background-update"}},
      {"the update worker", program, {"--update-worker"}},
      {"the developer's tool", fs::path(KESTRUNE_TOOLS_DIR) / "update-storage",
       {"op", "signature", program.string(), "--tools-root", held_root_.string()}},
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(mode.name) + ", signal " + std::to_string(signal));
      fs::remove(held());
      fs::remove(once());
      os::SpawnOptions options;
      options.program = mode.program.string();
      options.args = mode.args;
      options.stdout_mode = os::Stdio::Null;
      options.set_env = {{"KESTRUNE_TEST_TOOLS_ROOT", held_root_.string()}, {"TMPDIR", scratch_parent().string()}};
      auto started = os::spawn(options);
      ASSERT_TRUE(started);
      const auto lines = kestrune::testing::wait_for_lines(held(), 1, 240s);
      ASSERT_EQ(lines.size(), 1u) << "the signature check never reached OpenSSL";
      const pid_t openssl = std::stoi(lines[0]);
      ASSERT_EQ(names_in(scratch_parent()).size(), 1u) << "the check's scratch folder";

      ASSERT_EQ(::kill(started->pid, signal), 0);
      auto code = os::wait_exit(*started);
      ASSERT_TRUE(code);
      EXPECT_EQ(*code, 128u + signal);
      // Gone before the program ended, not some time after.
      EXPECT_FALSE(os::process_alive(openssl)) << "the held OpenSSL run outlived the program";
      EXPECT_EQ(script_processes(), std::vector<pid_t>{}) << "processes of the script outlived the program";
      EXPECT_EQ(names_in(scratch_parent()), std::vector<std::string>{}) << "the scratch folder stayed";

      // What a failed case left goes before the next one.
      for (const pid_t pid : script_processes()) ::kill(pid, SIGKILL);
      for (const pid_t pid : script_processes()) kestrune::testing::wait_until_gone(pid, 60s);
      for (const std::string& name : names_in(scratch_parent())) fs::remove_all(scratch_parent() / name);
      for (const auto& [pid, args] : installed_processes()) ::kill(pid, SIGKILL);
      for (const auto& [pid, args] : installed_processes()) kestrune::testing::wait_until_gone(pid, 60s);
    }
  }
}

}  // namespace
}  // namespace kestrune::install
