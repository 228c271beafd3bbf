// The manual update as the page drives it, through the request console: the installed
// program (signed, in a private app folder, with its sensor) asks the local HTTPS
// release server, which offers the later build packed in the fake installer.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "install/script/schedule_test_support.h"
#include "install/script/signing_test_support.h"
#include "install/service/update_state.h"
#include "os/process.h"
#include "update/release_server_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using kestrune::testing::read_file;
using kestrune::testing::write_file;

// Folders set at compile time: kBuild holds the desktop program, kFakes the fake sensor,
// installer, next build and release server, kTools the request console and make-release.
const fs::path kBuild = KESTRUNE_BUILD_DIR;
const fs::path kFakes = KESTRUNE_FAKES_DIR;
const fs::path kTools = KESTRUNE_TOOLS_DIR;

// Runs the program with --update-build-info and parses its output; the result's "version" names a
// build, and the whole object becomes the build record make-release publishes.
json build_info_of(const fs::path& program) {
  return json::parse(kestrune::update::testing::run_output({program.string(), "--update-build-info"}));
}

// The request console as a child: lines in, lines out, every line kept for the
// transcript.
class Console {
 public:
  // Spawns the console against the app folder with a piped stdin; if spawning fails, the failure
  // is recorded and lines_ stays null, so wait_for returns null and closed() reports true.
  Console(const fs::path& app, const fs::path& data, std::vector<std::pair<std::string, std::string>> env) {
    kestrune::os::SpawnOptions options;
    options.program = (kTools / "request-console").string();
    options.args = {"--resources", app.string(), "--data", data.string(), "--program",
                    (app / "kestrune-desktop").string()};
    options.stdin_mode = kestrune::os::Stdio::Pipe;
    options.set_env = std::move(env);
    auto child = kestrune::os::spawn(options);
    if (!child) {
      ADD_FAILURE() << child.error();
      return;
    }
    child_ = std::move(*child);
    // Each output line goes into the transcript under mutex_, the same lock send() and
    // transcript() take.
    lines_ = std::make_unique<kestrune::testing::PipeLines>(child_.stdout_pipe.get(), [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      transcript_.push_back("< " + line);
    });
  }
  // Closing stdin first lets the console see its input end, the tree is then killed and reaped,
  // and lines_ is reset here because its callback uses mutex_ and transcript_, which are destroyed
  // before lines_ would be.
  ~Console() {
    child_.stdin_pipe.reset();
    kestrune::os::kill_tree(child_);
    (void)kestrune::os::wait_exit(child_);
    lines_.reset();
  }

  void send(const json& line) {
    // The wire line needs the newline; the transcript keeps the line without it.
    const std::string text = line.dump() + "\n";
    {
      std::lock_guard lock(mutex_);
      transcript_.push_back("> " + line.dump());
    }
    // A console that has ended takes nothing more.
    (void)kestrune::os::write_all(child_.stdin_pipe.get(), text);
  }

  // Waits (a minute at most, as a safety net) for the first line after the `seen`
  // lines already taken that `match` accepts.
  json wait_for(const std::function<bool(const json&)>& match) {
    // Stays null when the wait times out, the output ends or there is no child.
    json found;
    if (!lines_) return found;
    lines_->wait(std::chrono::seconds(60), [&](const std::vector<std::string>& lines, bool closed) {
      // Non-matching lines are consumed too, so a later wait never sees them; unparsable lines
      // parse to a discarded value instead of throwing, and match simply rejects them.
      for (; taken_ < lines.size(); ++taken_) {
        json line = json::parse(lines[taken_], nullptr, false);
        if (match(line)) {
          found = std::move(line);
          // Counts the matched line as taken, since returning skips the loop's own increment.
          ++taken_;
          return true;
        }
      }
      // Ends the wait once the stream has closed and nothing matched.
      return closed;
    });
    return found;
  }
  bool closed() { return !lines_ || lines_->closed(); }
  // The final answer to a request: lines with the same id that carry "progress" are skipped.
  json answer_to(const std::string& id) {
    return wait_for([&](const json& line) { return line.value("id", "") == id && !line.contains("progress"); });
  }

  // Waits for the console to end; its exit code.
  std::uint32_t exit_code() {
    auto code = kestrune::os::wait_exit(child_);
    // 999 marks a wait that could not give an exit code.
    return code ? *code : 999;
  }

  std::string transcript() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : transcript_) text += line + "\n";
    return text;
  }

 private:
  kestrune::os::Child child_;
  std::unique_ptr<kestrune::testing::PipeLines> lines_;
  std::mutex mutex_;  // guards the transcript
  std::vector<std::string> transcript_;
  std::size_t taken_ = 0;
};

// Wraps the action and its members in the console's request envelope, tagged with the id its
// answer will echo.
json request(const std::string& action, const std::string& id, json members = json::object()) {
  members["action"] = action;
  return {{"request", members}, {"id", id}};
}

class ManualUpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    // send() writes to the console even after it ends; ignoring SIGPIPE keeps such a write from
    // killing the test.
    kestrune::os::ignore_sigpipe();
    // Proxy variables are cleared so the console reaches the local release server directly.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    tools_ = kestrune::install::testing::ScheduleTools::make(root_.path());
    kit_ = kestrune::install::testing::SigningKit::make(root_ / "kit");

    // The installed program and its sensor, in a private app folder.
    const fs::path app = app_folder();
    fs::create_directories(app / "runtime");
    ::chmod(app.c_str(), 0700);
    fs::copy_file(kBuild / "kestrune-desktop", app / "kestrune-desktop");
    ASSERT_TRUE(kestrune::install::testing::sign_program(app / "kestrune-desktop", kit_.signer, kit_.tsa));
    fs::copy_file(kFakes / "fake-sensor", app / "runtime/kestrune.exe");
    // The version of the installed build; after a cancel the console's answer reports it as
    // latest.
    running_ = build_info_of(app / "kestrune-desktop")["version"].get<std::string>();

    // The later build, packed in the signed fake installer and published.
    next_ = build_info_of(kFakes / "kestrune-desktop-next")["version"].get<std::string>();
    const fs::path installer = root_ / "installer.exe";
    const fs::path next_program = root_ / "next/kestrune-desktop";
    fs::create_directories(next_program.parent_path());
    fs::copy_file(kFakes / "kestrune-desktop-next", next_program);
    ASSERT_TRUE(kestrune::install::testing::sign_program(next_program, kit_.signer, kit_.tsa));
    // The next build and the next sensor are packed into one installer, which is signed only after
    // packing.
    kestrune::update::testing::run_output({(kFakes / "fake-installer").string(), "--pack", installer.string(),
                                           "--program", next_program.string(), "--sensor",
                                           (kFakes / "fake-sensor-next").string()});
    ASSERT_TRUE(kestrune::install::testing::sign_program(installer, kit_.signer, kit_.tsa));
    // The size the status must report as total_bytes during the download.
    installer_size_ = fs::file_size(installer);
    // Makes the certificate authority whose ca.pem the console is pointed at, so it accepts the
    // local HTTPS server.
    kestrune::update::testing::run_output({(kFakes / "release-server").string(), "make-ca", (root_ / "certs").string()});
    key_ = kestrune::update::testing::make_key_pair(root_.path(), "release");
    fs::create_directories(root_ / "www/kestrune");
    // The server's script starts empty; a test rewrites it to change how a download is served.
    write_file(root_ / "script.json", "{}");
    server_ = std::make_unique<kestrune::update::testing::ReleaseServer>(root_ / "www", root_ / "certs",
                                                                         root_ / "script.json");
    // A port of 0 means the server did not start.
    ASSERT_NE(server_->port(), 0);
    write_file(root_ / "next-build.json", build_info_of(kFakes / "kestrune-desktop-next").dump());
    // Writes the signed release metadata and the installer into the served folder, with download
    // URLs under release_base().
    kestrune::update::testing::run_output({(kTools / "make-release").string(), "--key", key_.secret_file.string(),
                                           "--version", next_, "--build", (root_ / "next-build.json").string(),
                                           "--installer",
                                           installer.string(), "--out", (root_ / "www/kestrune").string(),
                                           "--base", release_base()});
    // The sensor answers the finishing instance's status read: enrolled nowhere, not running.
    write_file(root_ / "sensor.json",
               R"({"desktop-bridge":{"status":{"reply":{"ok":true,"data":{"enrolled":false,"running":false}}}}})");
  }

  fs::path app_folder() const { return root_ / "app"; }
  fs::path data() const { return root_ / "data"; }
  fs::path update_dir() const { return data() / "Kestrune/data/desktop-update"; }
  std::string release_base() const { return server_->origin() + "/kestrune"; }
  // Reads the manifest make-release wrote and strips the server origin from the Windows download
  // URL, leaving the path that script.json keys on and that the server's log shows.
  std::string installer_path() const {
    const json manifest = json::parse(read_file(root_ / "www/kestrune/rollout-v2.json"));
    return manifest["platforms"]["windows-x86_64"]["url"].get<std::string>().substr(server_->origin().size());
  }

  // The environment points the console at the test key, server, CA, signing roots, tools and fake
  // scenario files, all under root_.
  std::unique_ptr<Console> start_console() {
    return std::make_unique<Console>(
        app_folder(), data(),
        std::vector<std::pair<std::string, std::string>>{
            {"HOME", (root_ / "home").string()},
            {"KESTRUNE_TEST_UPDATER_KEY", key_.key_text()},
            {"KESTRUNE_TEST_RELEASE_URL", release_base()},
            {"KESTRUNE_TEST_CA_FILE", (root_ / "certs/ca.pem").string()},
            {"KESTRUNE_TEST_SIGNING_ROOTS", kit_.roots_file.string()},
            {"KESTRUNE_TEST_TOOLS_ROOT", tools_.root.string()},
            {"KESTRUNE_FAKE_INSTALLER_LOG", (root_ / "installer.jsonl").string()},
            {"KESTRUNE_FAKE_SENSOR_SCENARIO", (root_ / "sensor.json").string()},
            // The finishing instance reopens the window: there is no display to open it on.
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""}});
  }

  // Names in the update folder starting with ".tmp", which a finished or cancelled download must
  // not leave behind.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(update_dir())) {
      if (entry.path().filename().string().starts_with(".tmp")) names.push_back(entry.path().filename());
    }
    return names;
  }

  // Polls the status as the page does while an update is busy, until `done` accepts
  // it or the console ends; the last status.
  json poll_status(Console& console, const std::function<bool(const json&)>& done) {
    json status;
    // At most 6000 rounds; each round waits for its answer, so the loop stops sooner when the
    // console closes.
    for (int round = 0; round < 6000 && !console.closed(); ++round) {
      const std::string id = "poll-" + std::to_string(polls_++);
      console.send(request("desktop.update.status", id));
      const json answer = console.answer_to(id);
      // A null answer means the wait ended without one, because the console stopped or the wait
      // timed out.
      if (!answer.is_object()) break;
      status = answer.value("ok", json());
      if (!status.is_object()) {
        ADD_FAILURE() << "status answered " << answer.dump() << "\n" << console.transcript();
        break;
      }
      if (done(status)) break;
    }
    return status;
  }

  // Follows the state file through its atomic replacements until `done` accepts a
  // state (two minutes at most, as a safety net); every state seen, in order.
  std::vector<std::string> follow_state(const std::function<bool(const std::string&)>& done) {
    std::vector<std::string> seen;
    // IN_MOVED_TO catches a state file renamed into place, and IN_CLOSE_WRITE catches one written
    // directly; either wakes the loop to reload it.
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, update_dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      auto state = kestrune::install::load_update_state(update_dir());
      const std::string name = state ? state->state : "(unreadable)";
      // Only changes are recorded, so repeated reads of the same state add nothing.
      if (seen.empty() || seen.back() != name) seen.push_back(name);
      if (done(name) || std::chrono::steady_clock::now() >= deadline) break;
      pollfd event{watch, POLLIN, 0};
      ::poll(&event, 1, 1000);
      char buffer[4096];
      // Drains every pending event (the descriptor does not block), so the next poll waits for new
      // ones.
      while (::read(watch, buffer, sizeof buffer) > 0) {
      }
    }
    ::close(watch);
    return seen;
  }

  kestrune::testing::TempDir root_{"kestrune-manual-update"};
  kestrune::install::testing::ScheduleTools tools_;
  kestrune::install::testing::SigningKit kit_;
  kestrune::update::testing::KeyPair key_;
  std::unique_ptr<kestrune::update::testing::ReleaseServer> server_;
  std::string running_;
  std::string next_;
  std::uintmax_t installer_size_ = 0;
  int polls_ = 0;
};

TEST_F(ManualUpdateE2e, CheckThenCancelDuringTheDownload) {
  auto console = start_console();
  console->send(request("desktop.update.check", "check"));
  EXPECT_EQ(console->answer_to("check"), (json{{"id", "check"}, {"ok", {{"state", "available"}, {"latest", next_},
                                                                         {"error", nullptr}}}}));

  // The download stops half-way until the client goes away.
  write_file(root_ / "script.json", json{{installer_path(), {{"pause_after", 100000}}}}.dump());
  json install = request("desktop.update.install", "install", {{"version", next_}});
  // With background set, the install's answer comes only when it ends; the cancel below produces
  // it.
  install["background"] = true;
  console->send(install);
  // Waits until the server logs that it has paused the download.
  server_->wait_for([](const std::string& line) { return line.find("\"paused\"") != line.npos; });
  // Stops at the first status that is either no longer downloading or has a byte count to check.
  const json downloading = poll_status(*console, [](const json& status) {
    return status.value("state", "") != "downloading" || status["downloaded_bytes"].is_number();
  });
  EXPECT_EQ(downloading["state"], "downloading");
  EXPECT_EQ(downloading["total_bytes"], installer_size_);
  EXPECT_GT(downloading["downloaded_bytes"].get<std::uint64_t>(), 0u);

  console->send(request("desktop.update.cancel", "cancel"));
  EXPECT_EQ(console->answer_to("cancel"), (json{{"id", "cancel"}, {"ok", nullptr}}));
  // The cancelled install ends idle, with latest back at the running build's version.
  EXPECT_EQ(console->answer_to("install"),
            (json{{"id", "install"}, {"ok", {{"state", "idle"}, {"latest", running_}, {"error", nullptr}}}}));
  EXPECT_FALSE(fs::exists(update_dir() / "installer.exe"));
  EXPECT_TRUE(temporary_files().empty());
  EXPECT_FALSE(kestrune::install::load_update_state(update_dir())->pending);
  std::cout << console->transcript();
}

TEST_F(ManualUpdateE2e, InstallRunsTheWorkerAndTheNewBuildFinishes) {
  auto console = start_console();
  console->send(request("desktop.update.check", "check"));
  EXPECT_EQ(console->answer_to("check")["ok"]["state"], "available");

  // The page polls while its install downloads; the console ends once the worker runs.
  json install = request("desktop.update.install", "install", {{"version", next_}});
  install["background"] = true;
  console->send(install);
  const std::string download = installer_path();
  // Waits until the server log shows the installer being requested.
  server_->wait_for([&](const std::string& line) { return line.find(download) != line.npos; });
  poll_status(*console, [](const json& status) { return status.value("state", "") == "installing"; });
  // The console reports its window's exit with code 0 once the update worker has taken over.
  EXPECT_EQ(console->wait_for([](const json& line) { return line.contains("window"); }),
            (json{{"window", "exit"}, {"code", 0}}));
  EXPECT_EQ(console->exit_code(), 0u);

  // The finishing instance keeps running after the console ends, so the state file is followed
  // until it settles.
  const auto seen = follow_state([](const std::string& state) { return state == "updated" || state == "error"; });
  std::cout << console->transcript() << "states: " << testing::PrintToString(seen) << "\n";
  const auto state = kestrune::install::load_update_state(update_dir());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state, "updated") << state->error.value_or("");
  EXPECT_EQ(state->latest, next_);
  EXPECT_FALSE(state->pending);
  EXPECT_EQ(build_info_of(app_folder() / "kestrune-desktop")["version"], next_);
  // The fake installer logs one line per run, so exactly one install took place.
  EXPECT_EQ(kestrune::testing::read_lines(root_ / "installer.jsonl").size(), 1u);
}

}  // namespace
