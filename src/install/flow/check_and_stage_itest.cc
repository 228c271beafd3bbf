/*
 * Integration tests run against a local release-server fixture and cover check_release_server,
 * download_update, check_and_stage_update and stage_update. Table tests install a per-path fault
 * script on the server with set_script. Each then checks the returned value, the fields left in
 * State, and the files left in the update directory. A Tinyproxy helper spawns a real HTTP proxy
 * so that proxy routing can be seen in its log. StageFlowTest keeps one UpdateApp and one State
 * across runs in a test, so each run starts from what the previous one saved.
 */
#include "install/flow/check_and_stage.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/storage/locks.h"
#include "install/service/update_state.h"
#include "install/flow/download.h"
#include "update/release_server.h"
#include "update/release_server_fixture.h"

namespace kestrune::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::kNewVersion;
using testing::ReleaseServerTest;
using testing::running_build;

// Sorted file names of the folder's direct entries.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Download temporaries are recognised by their ".tmp" name prefix.
bool has_temporary_file(const fs::path& folder) {
  const auto names = names_in(folder);
  return std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with(".tmp"); });
}

// Gives "(succeeded)" for a success so error comparisons print a readable mismatch instead of
// reading an absent error.
std::string error_of(const StageResult& result) { return result ? std::string("(succeeded)") : result.error(); }

class ReleaseCheckTest : public ReleaseServerTest {};

// Each case applies a fault to the manifest path or replaces the manifest body. The outcome is
// then compared as "offered", "none" or the failure text.
TEST_F(ReleaseCheckTest, AnswersAndFailuresOfTheServer) {
  struct Case {
    const char* name;
    json fault;                       // for the manifest's path
    std::optional<std::string> body;  // replaces the manifest
    std::string expected;             // "offered", "none" or the failure text
  };
  const std::string unreachable(kServerUnreachableText);
  const std::string unreadable(kUnreadableReleaseText);
  const std::vector<Case> cases = {
      {"offered", json::object(), std::nullopt, "offered"},
      {"204", json{{"status", 204}}, std::nullopt, "none"},
      {"500", json{{"status", 500}}, std::nullopt, unreachable},
      {"404", json{{"status", 404}}, std::nullopt, unreachable},
      // The status decides before the size of what comes with it.
      {"500 with an error page over 1 MiB", json{{"status", 500}, {"generate", (1 << 20) + 1}}, std::nullopt,
       unreachable},
      {"document over 1 MiB", json{{"generate", (1 << 20) + 1}}, std::nullopt, unreadable},
      {"body cut short", json{{"cut_after", 10}}, std::nullopt, unreachable},
      {"no answer within the limit", json{{"delay", true}}, std::nullopt, unreachable},
      {"not JSON", json::object(), "<html>maintenance</html>", unreadable},
      {"no platform entry", json::object(), R"({"version":"2026.12.1+abcdef0","platforms":{}})", unreadable},
      {"redirect to http", json{{"redirect", "http://127.0.0.1:1/kestrune/rollout-v2.json"}}, std::nullopt,
       unreadable},
  };
  // The published manifest is read once so that cases which replace the body can restore it for
  // the next case.
  const std::string manifest_text = testing::read_file(dir_ / "www" / "kestrune" / "rollout-v2.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole script is replaced, so the previous case's fault does not carry over.
    set_script(json{{manifest_path(), c.fault}});
    testing::write_file(dir_ / "www" / "kestrune" / "rollout-v2.json", c.body.value_or(manifest_text));
    UpdateApp update_app = app();
    // A short limit only where the server never answers: any other answer must not
    // race a loaded machine.
    if (c.fault.contains("delay")) update_app.check_timeout = std::chrono::seconds(2);
    State state;
    // Seeded to 5 so the two outcomes can be told apart: an unreachable failure keeps the earlier
    // value, while any real answer (204, unreadable or offered) clears it.
    state.check_health.unreachable_since = 5;
    const auto result = check_release_server(update_app, running_build(), state, nullptr);
    // An error gives its text; a success gives "offered" when an update was returned and "none"
    // otherwise.
    const std::string outcome = !result ? result.error() : *result ? "offered" : "none";
    EXPECT_EQ(outcome, c.expected);
    if (c.expected == unreachable) {
      EXPECT_EQ(state.check_health.unreachable_since, 5u);
    } else {
      EXPECT_FALSE(state.check_health.unreachable_since);
    }
    if (result && *result) {
      EXPECT_EQ((*result)->version, kNewVersion);
      // The download URL is built from the server's origin and the installer path.
      EXPECT_EQ((*result)->download_url, server_->origin() + installer_path());
      EXPECT_FALSE((*result)->proxy);
    }
  }
  // The check's request carries JSON as the accepted type.
  const auto request = server_->wait_for([](const std::string& line) { return line.find("rollout-v2") != line.npos; });
  EXPECT_NE(request.find(R"("accept": "application/json")"), std::string::npos) << request;
}

// Traced: failures at 1000, then 2000, then 500 leave 1000, 1000 and 500, so a later failure keeps
// the earlier time while an earlier clock replaces it. A successful check afterwards clears it.
TEST_F(ReleaseCheckTest, UnreachableSinceKeepsTheFirstFailureOfARun) {
  UpdateApp update_app = app();
  // Nothing listens on an unused port, so the connection is refused.
  update_app.endpoint.release_base = "https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/kestrune";
  State state;
  for (const auto& [now, expected] : std::vector<std::pair<std::int64_t, std::uint64_t>>{{1000, 1000}, {2000, 1000}, {500, 500}}) {
    now_ = now;
    EXPECT_EQ(check_release_server(update_app, running_build(), state, nullptr).error(), kServerUnreachableText);
    EXPECT_EQ(state.check_health.unreachable_since, expected);
  }
  EXPECT_TRUE(check_release_server(app(), running_build(), state, nullptr));
  EXPECT_FALSE(state.check_health.unreachable_since);
}

TEST_F(ReleaseCheckTest, CancellationBeforeAndDuringTheCheck) {
  CancelFlag before;
  ASSERT_TRUE(before.request_cancel());
  State state;
  // A flag cancelled before the call stops it before any request is sent.
  EXPECT_EQ(check_release_server(app(), running_build(), state, &before).error(), kCancelledText);
  EXPECT_TRUE(server_->requests().empty());

  set_script(json{{manifest_path(), {{"delay", true}}}});
  CancelFlag during;
  std::thread canceller([&] {
    // The "paused" log line means the server is holding the delayed response, so the cancel lands
    // while the request is in flight.
    server_->wait_for([](const std::string& line) { return line.find("\"paused\"") != line.npos; });
    during.request_cancel();
  });
  EXPECT_EQ(check_release_server(app(), running_build(), state, &during).error(), kCancelledText);
  canceller.join();
  // A cancellation is not recorded as the server being unreachable.
  EXPECT_FALSE(state.check_health.unreachable_since);
}

// Whether something accepts connections on the loopback port.
bool accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // A successful connect means a listener is ready on that port.
  const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

// tinyproxy, a real HTTP proxy, run as this user from its own configuration.
class Tinyproxy {
 public:
  // The config pins the proxy to loopback on a fresh port and logs at Info to a file, so the tests
  // can count its CONNECT lines.
  explicit Tinyproxy(const fs::path& folder) : log_(folder / "tinyproxy.log"), port_(testing::unused_port()) {
    const fs::path config = folder / "tinyproxy.conf";
    testing::write_file(config, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nLogLevel Info\n" +
                                    "LogFile \"" + log_.string() + "\"\nPidFile \"" + (folder / "tinyproxy.pid").string() +
                                    "\"\nMaxClients 10\n");
    os::SpawnOptions options;
    options.program = "/usr/bin/tinyproxy";
    // With -d tinyproxy stays in the foreground, so the spawned child is the proxy itself and can
    // be killed.
    options.args = {"-d", "-c", config.string()};
    options.stdout_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    EXPECT_TRUE(child) << child.error();
    if (child) child_ = std::move(*child);
    // Ready once it accepts connections (a safety limit of a minute).
    for (int i = 0; i < 3000 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~Tinyproxy() {
    // The whole process tree is killed and then reaped so no proxy outlives the test.
    os::kill_tree(child_);
    (void)os::wait_exit(child_);
  }
  int port() const { return port_; }
  std::string log() const { return testing::read_file(log_); }

 private:
  fs::path log_;
  int port_;
  os::Child child_;
};

TEST_F(ReleaseCheckTest, TheSensorsProxyCarriesTheCheckAndTheDownload) {
  Tinyproxy proxy(dir_.path());
  ASSERT_TRUE(accepts(proxy.port()));
  const fs::path scenario = dir_ / "scenario.json";
  ::setenv("KESTRUNE_FAKE_SENSOR_SCENARIO", scenario.c_str(), 1);
  UpdateApp update_app = app();
  update_app.sensor_path = []() -> Result<fs::path> { return fs::path(testing::kFakes) / "fake-sensor"; };
  // A CONNECT to the release server's port in the proxy log shows that a request was tunnelled
  // through the proxy.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server_->port());
  const auto route = [&](const json& proxy_value) {
    testing::write_file(scenario, json{{"desktop-bridge", {{"proxy.route", {{"reply", {{"ok", true}, {"data", {{"proxy", proxy_value}}}}}}}}}}.dump());
  };

  // Not a usable proxy: the check goes direct.
  route("socks5://127.0.0.1:" + std::to_string(proxy.port()));
  State state;
  auto direct = check_release_server(update_app, running_build(), state, nullptr);
  ASSERT_TRUE(direct && *direct) << (direct ? "no update" : direct.error());
  EXPECT_FALSE((*direct)->proxy);
  EXPECT_EQ(proxy.log().find(connect), std::string::npos);

  // An http proxy carries the check and then the download, its scheme written in
  // capitals or in mixed case.
  const auto connects = [&] {
    const std::string log = proxy.log();
    std::size_t n = 0;
    // Counts every occurrence, resuming the search one character past the last match.
    for (std::size_t at = log.find(connect); at != std::string::npos; at = log.find(connect, at + 1)) ++n;
    return n;
  };
  // Both casings of the http scheme are accepted, and the proxy field keeps the value exactly as
  // given.
  for (const std::string scheme : {"HTTP", "Http"}) {
    const std::string named = scheme + "://127.0.0.1:" + std::to_string(proxy.port());
    route(named);
    const std::size_t before = connects();
    auto through = check_release_server(update_app, running_build(), state, nullptr);
    ASSERT_TRUE(through && *through) << named << ": " << (through ? "no update" : through.error());
    EXPECT_EQ((*through)->proxy, named);
    // The check alone adds one tunnel.
    EXPECT_EQ(connects(), before + 1) << named << ": " << proxy.log();

    std::optional<std::chrono::steady_clock::time_point> last_save;
    auto file = download_update(**through, {key_->key_text(), shared_->path() / "certs" / "ca.pem", kUpdateSizeLimit},
                                update_dir(), state, last_save, nullptr);
    ASSERT_TRUE(file) << named << ": " << file.error().text;
    // The download adds a second tunnel, so it follows the proxy recorded in the offered update.
    EXPECT_EQ(connects(), before + 2) << named << ": " << proxy.log();
  }
  ::unsetenv("KESTRUNE_FAKE_SENSOR_SCENARIO");
}

class DownloadTest : public ReleaseServerTest {
 protected:
  // The offered update is read straight from the published manifest file, without a network check.
  OfferedUpdate offered() {
    auto read = read_offered_update(testing::read_file(dir_ / "www" / "kestrune" / "rollout-v2.json"));
    EXPECT_TRUE(read);
    return *read;
  }
};

TEST_F(DownloadTest, LimitsStatusesAndSignatures) {
  struct Case {
    const char* name;
    json fault;
    std::uint64_t limit;
    std::string signature;  // "" keeps the offered one
    std::string expected;   // "" for success
    std::optional<std::uint64_t> downloaded;
    std::optional<std::uint64_t> total;
  };
  // kUpdateSizeLimit is the 1 GiB limit named in the case names.
  const std::uint64_t gib = kUpdateSizeLimit;
  const std::uint64_t size = installer_.size();
  // A signature of the right key in its legacy form, which the download must refuse.
  const std::string legacy = encode_base64(testing::sign_text(*key_, dir_.path(), installer_, true));
  // With a declared length of exactly the limit, the download is accepted and fails only because
  // the body is cut, so total_bytes is the limit. With one byte more, it is refused before any
  // body byte counts. Without a length, a limit one byte below the installer size stops the
  // download once the body passes it.
  const std::vector<Case> cases = {
      {"whole installer", json::object(), gib, "", "", size, size},
      {"chunked, no length", json{{"chunked", true}}, gib, "", "", size, std::nullopt},
      {"declared length 0", json{{"content_length", 0}, {"cut_after", 0}}, gib, "", kDownloadFailedText,
       std::nullopt, std::nullopt},
      {"declared exactly 1 GiB", json{{"generate", gib}, {"cut_after", 200000}}, gib, "", kDownloadFailedText,
       200000, gib},
      {"declared 1 GiB + 1", json{{"generate", gib + 1}}, gib, "", kSizeLimitText, std::nullopt, std::nullopt},
      {"no length, past the limit", json{{"chunked", true}}, size - 1, "", kSizeLimitText, size - 1, std::nullopt},
      {"404", json{{"status", 404}}, gib, "", kDownloadFailedText, std::nullopt, std::nullopt},
      {"500", json{{"status", 500}}, gib, "", kDownloadFailedText, std::nullopt, std::nullopt},
      {"304", json{{"status", 304}}, gib, "", kDownloadFailedText, std::nullopt, std::nullopt},
      {"redirect to http", json{{"redirect", "http://127.0.0.1:1/x"}}, gib, "", kDownloadFailedText, std::nullopt,
       std::nullopt},
      {"legacy signature", json::object(), gib, legacy, kDownloadFailedText, size, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_script(json{{installer_path(), c.fault}});
    OfferedUpdate update = offered();
    if (!c.signature.empty()) update.signature = c.signature;
    State state;
    std::optional<std::chrono::steady_clock::time_point> last_save;
    auto result = download_update(update, {key_->key_text(), shared_->path() / "certs" / "ca.pem", c.limit},
                                  update_dir(), state, last_save, nullptr);
    if (c.expected.empty()) {
      ASSERT_TRUE(result) << result.error().text;
      EXPECT_EQ(testing::read_file(result->path()), installer_);
      // The returned file is rewound to offset 0 so the next reader starts at the first byte.
      EXPECT_EQ(::lseek(result->fd(), 0, SEEK_CUR), 0);
      // A successful download keeps its temporary file while the DownloadedFile lives.
      EXPECT_TRUE(has_temporary_file(update_dir()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, c.expected);
      EXPECT_FALSE(result.error().cancelled);
    }
    if (c.downloaded) {
      // Progress is only bounded: at least one byte and at most the case's figure.
      EXPECT_GE(state.downloaded_bytes.value_or(0), 1u);
      EXPECT_LE(state.downloaded_bytes.value_or(0), *c.downloaded);
    } else {
      EXPECT_FALSE(state.downloaded_bytes);
    }
    EXPECT_EQ(state.total_bytes, c.total);
    // Replacing the result destroys the DownloadedFile, which must remove its temporary file.
    result = std::unexpected(DownloadFailure{});
    EXPECT_FALSE(has_temporary_file(update_dir()));
  }
  // The first chunk's progress reached the state file.
  auto saved = install::load_update_state(update_dir());
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->downloaded_bytes);
}

TEST_F(DownloadTest, CancellationDuringTheBodyLeavesNoFile) {
  // The server sends 100000 bytes and then holds the rest, so the body is still incomplete when
  // the cancel arrives.
  set_script(json{{installer_path(), {{"pause_after", 100000}}}});
  CancelFlag cancel;
  std::thread canceller([&] {
    server_->wait_for([](const std::string& line) { return line.find("\"paused\"") != line.npos; });
    // The server has sent its part; cancel once the download has taken some of it in (the first
    // chunk's progress is saved at once), so the cancellation falls inside the body.
    kestrune::testing::wait_for_file(update_dir() / install::kUpdateStateFile, [&] {
      const auto saved = install::load_update_state(update_dir());
      return saved && saved->downloaded_bytes;
    });
    cancel.request_cancel();
  });
  State state;
  std::optional<std::chrono::steady_clock::time_point> last_save;
  auto result = download_update(offered(), {key_->key_text(), shared_->path() / "certs" / "ca.pem", kUpdateSizeLimit},
                                update_dir(), state, last_save, &cancel);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().cancelled);
  EXPECT_EQ(result.error().text, kCancelledText);
  EXPECT_FALSE(has_temporary_file(update_dir()));
  // Progress made before the cancel stays in the in-memory state.
  EXPECT_TRUE(state.downloaded_bytes);
}

class StageFlowTest : public ReleaseServerTest {
 protected:
  // Every run shares flow_app_ and state_, so a test can change either between runs.
  StageResult run(const UpdateMode& mode, CancelFlag* cancel = nullptr,
                  install::LaunchMode launch = install::LaunchMode::Normal) {
    return check_and_stage_update(flow_app_, update_dir(), state_, launch, mode, cancel);
  }
  fs::path state_file() const { return update_dir() / install::kUpdateStateFile; }
  bool installer_requested() {
    const auto paths = server_->requests();
    return std::find(paths.begin(), paths.end(), installer_path()) != paths.end();
  }
  void SetUp() override {
    ReleaseServerTest::SetUp();
    // The app is taken after the base SetUp so it points at the running fixture server.
    flow_app_ = app();
  }
  UpdateApp flow_app_;
  State state_;
};

TEST_F(StageFlowTest, AutomaticChecksAreSpacedByThreeHours) {
  struct Case {
    const char* name;
    std::int64_t attempted_ago;  // negative: in the future (clock set back)
    bool checks;
  };
  const std::vector<Case> cases = {
      {"10799 s ago", 10799, false}, {"just now", 0, false}, {"10800 s ago", 10800, true}, {"in the future", -1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_file());
    state_ = State{};
    state_.attempted_at = static_cast<std::uint64_t>(now_ - c.attempted_ago);
    const auto result = run(AutomaticMode{});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::exists(state_file()), c.checks);
    if (c.checks) {
      EXPECT_EQ(state_.attempted_at, static_cast<std::uint64_t>(now_));
      // With the default manifest and policy, an automatic run that checks goes on to stage.
      EXPECT_EQ(state_.state, "installing");
    }
  }
  // The manual modes are never spaced.
  state_.attempted_at = static_cast<std::uint64_t>(now_);
  ASSERT_TRUE(run(CheckMode{}));
  EXPECT_EQ(state_.state, "available");
}

TEST_F(StageFlowTest, CheckThenInstallStagesTheRelease) {
  auto checked = run(CheckMode{});
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_FALSE(*checked);
  auto saved = install::load_update_state(update_dir());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state, "available");
  EXPECT_EQ(saved->latest, kNewVersion);
  EXPECT_EQ(saved->attempted_at, static_cast<std::uint64_t>(now_));
  EXPECT_FALSE(installer_requested());

  // Versions that differ in letter case, in the last suffix digit, or that lack the suffix are all
  // refused. latest is kept and the installer is never fetched.
  for (const std::string& changed : {std::string("2026.12.1+ABCDEF0"), std::string("2026.12.1+abcdef1"),
                                    std::string("2026.12.1")}) {
    EXPECT_EQ(error_of(run(InstallMode{changed})), kReleaseChangedText) << changed;
    EXPECT_EQ(state_.latest, kNewVersion);
  }
  EXPECT_FALSE(installer_requested());

  auto staged = run(InstallMode{kNewVersion});
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(*staged);
  saved = install::load_update_state(update_dir());
  ASSERT_TRUE(saved && saved->pending);
  EXPECT_EQ(*saved, state_);
  EXPECT_EQ(saved->state, "installing");
  EXPECT_EQ(saved->pending->release.version, kNewVersion);
  EXPECT_EQ(saved->pending->previous, running_build());
  EXPECT_TRUE(saved->pending->reopen_window);
  EXPECT_TRUE(saved->pending->manual);
  EXPECT_FALSE(saved->pending->install_started);
  EXPECT_EQ(testing::read_file(update_dir() / kStagedInstallerName), installer_);
  // The update worker runs it; nobody else may.
  EXPECT_EQ(fs::status(update_dir() / kStagedInstallerName).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_FALSE(has_temporary_file(update_dir()));
}

TEST_F(StageFlowTest, NothingNewOrOutsideTheRollout) {
  // A 204 reply means nothing new: the state is idle, latest becomes the running version, no error
  // is set, and the saved file equals the in-memory state.
  set_script(json{{manifest_path(), {{"status", 204}}}});
  state_.latest = "old";
  auto result = run(AutomaticMode{});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(state_.state, "idle");
  EXPECT_EQ(state_.latest, running_build()["version"].get<std::string>());
  EXPECT_FALSE(state_.error);
  EXPECT_FALSE(state_.check_health.unreachable_since);
  EXPECT_EQ(install::load_update_state(update_dir()), state_);

  set_script(json::object());
  // The steps stay at 0 percent until after_hours 100000, so this installation is outside the
  // rollout. The run ends idle with latest unchanged and nothing downloaded.
  publish(json{{"schema_version", 1}, {"starts_at", "2026-01-01T00:00:00Z"}, {"paused", false},
               {"steps", json::array({{{"after_hours", 0}, {"percent", 0}}, {{"after_hours", 100000}, {"percent", 100}}})}});
  state_ = State{};
  state_.latest = "old";
  result = run(AutomaticMode{});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(*result);
  EXPECT_EQ(state_.state, "idle");
  EXPECT_EQ(state_.latest, "old");
  EXPECT_FALSE(installer_requested());
  EXPECT_FALSE(fs::exists(update_dir() / kStagedInstallerName));

  // An unreadable policy fails every mode, the check too.
  publish(json{{"schema_version", 1}, {"steps", "none"}});
  EXPECT_FALSE(run(CheckMode{}));
  EXPECT_EQ(state_.state, "checking");
}

TEST_F(StageFlowTest, AutomaticStagingWaitsForTheOperationLock) {
  auto held = install::open_lock_file(update_dir(), install::kOperationLock);
  ASSERT_TRUE(held);
  // With no wait, the held lock fails the run at once, after "checking" was saved.
  flow_app_.operation_lock_wait = std::chrono::milliseconds(0);
  EXPECT_EQ(error_of(run(AutomaticMode{})), install::kBusyText);
  EXPECT_EQ(state_.state, "checking");
  // Replacing the lock result releases the lock. attempted_at is cleared so the spacing does not
  // skip the next automatic run.
  held = fail("released");
  state_.attempted_at.reset();
  auto staged = run(AutomaticMode{}, nullptr, install::LaunchMode::BackgroundUpdate);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(*staged);
  ASSERT_TRUE(state_.pending);
  // A BackgroundUpdate launch does not reopen the window, and an automatic run is not manual.
  EXPECT_FALSE(state_.pending->reopen_window);
  EXPECT_FALSE(state_.pending->manual);
  // operation.lock was released before the download.
  EXPECT_TRUE(install::open_lock_file(update_dir(), install::kOperationLock));
}

// last_saved shows the phase each failure stopped in. A foreign key fails at the signed-release
// step while still "checking". A failing signature operation fails after "installing" with the
// installer already in place.
TEST_F(StageFlowTest, FailuresLeaveNothingStaged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
    std::string last_saved;
    bool installer_left;
  };
  const std::vector<Case> cases = {
      {"tampered installer",
       [&] { testing::write_file(installer_file(), installer_ + "!"); }, kDownloadFailedText, "downloading", false},
      {"server down",
       [&] { flow_app_.endpoint.release_base = "https://127.0.0.1:" + std::to_string(testing::unused_port()) + "/kestrune"; },
       std::string(kServerUnreachableText), "checking", false},
      {"signature operation fails",
       [&] {
         flow_app_.check_installer_signature = [](int) -> Status {
           return fail("Windows could not complete the update signature operation.");
         };
       },
       "Windows could not complete the update signature operation.", "installing", true},
      {"foreign key",
       [&] { flow_app_.endpoint.key_text = testing::make_key_pair(dir_.path(), "other").key_text(); },
       kInvalidReleaseText, "checking", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flow_app_ = app();
    publish(nullptr);
    fs::remove(update_dir() / kStagedInstallerName);
    state_ = State{};
    c.arrange();
    const auto result = run(InstallMode{kNewVersion});
    EXPECT_EQ(error_of(result), c.expected);
    auto saved = install::load_update_state(update_dir());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->state, c.last_saved);
    EXPECT_FALSE(saved->pending);
    EXPECT_EQ(fs::exists(update_dir() / kStagedInstallerName), c.installer_left);
    EXPECT_FALSE(has_temporary_file(update_dir()));
    // The caller's error record writes the failure and the reachability.
    install::set_update_error(state_, update_dir(), result.error());
    saved = install::load_update_state(update_dir());
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->error, c.expected);
    EXPECT_EQ(saved->check_health.unreachable_since.has_value(), c.expected == kServerUnreachableText);
  }
}

TEST_F(StageFlowTest, CancellationOfAManualUpdate) {
  // Before the check: the server is never asked.
  CancelFlag before;
  before.request_cancel();
  // A flag cancelled before the run stops it before the release server is asked.
  EXPECT_EQ(error_of(run(InstallMode{kNewVersion}, &before)), kCancelledText);
  EXPECT_TRUE(server_->requests().empty());

  // During the download.
  set_script(json{{installer_path(), {{"pause_after", 100000}}}});
  CancelFlag during;
  std::thread canceller([&] {
    server_->wait_for([](const std::string& line) { return line.find("\"paused\"") != line.npos; });
    during.request_cancel();
  });
  EXPECT_EQ(error_of(run(InstallMode{kNewVersion}, &during)), kCancelledText);
  canceller.join();
  // A cancel during the download leaves the state at "downloading" with neither a temporary file
  // nor a staged installer.
  EXPECT_EQ(install::load_update_state(update_dir())->state, "downloading");
  EXPECT_FALSE(has_temporary_file(update_dir()));
  EXPECT_FALSE(fs::exists(update_dir() / kStagedInstallerName));

  // After the switch to installing the cancel request is refused and the run stages.
  set_script(json::object());
  CancelFlag late;
  bool refused = false;
  // The cancel is requested from inside the signature check, after begin_installing, so
  // request_cancel returns false and the run completes.
  flow_app_.check_installer_signature = [&](int) -> Status {
    refused = !late.request_cancel();
    return {};
  };
  auto staged = run(InstallMode{kNewVersion}, &late);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(*staged);
  EXPECT_TRUE(refused);
  EXPECT_EQ(late.state(), CancelFlag::kInstalling);
}

TEST_F(StageFlowTest, CancellationBetweenVerificationAndInstalling) {
  auto offered = read_offered_update(testing::read_file(dir_ / "www" / "kestrune" / "rollout-v2.json"));
  ASSERT_TRUE(offered);
  auto release = select_signed_update(*offered, running_build(), key_->key_text(), release_base());
  ASSERT_TRUE(release) << release.error();
  std::optional<std::chrono::steady_clock::time_point> last_save;
  auto file = download_update(*offered, {key_->key_text(), shared_->path() / "certs" / "ca.pem", kUpdateSizeLimit},
                              update_dir(), state_, last_save, nullptr);
  ASSERT_TRUE(file);
  CancelFlag cancel;
  // stage_update is called directly with an already-cancelled flag and fails before anything is
  // staged.
  cancel.request_cancel();
  EXPECT_EQ(stage_update(flow_app_, state_, update_dir(), *file, *release, running_build(),
                         install::LaunchMode::Normal, InstallMode{kNewVersion}, &cancel)
                .error(),
            kCancelledText);
  EXPECT_FALSE(fs::exists(update_dir() / kStagedInstallerName));

  // A release whose digest differs only in letter case is refused.
  Release upper = *release;
  // The digest comparison is case-sensitive, so an upper-cased digest is a mismatch.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(stage_update(flow_app_, state_, update_dir(), *file, upper, running_build(),
                         install::LaunchMode::Normal, InstallMode{kNewVersion}, nullptr)
                .error(),
            kInstallerMismatchText);
}

TEST_F(StageFlowTest, ADownloadIsProvedOnDiskAgainWhenItChangedAfterItsCheck) {
  auto offered = read_offered_update(testing::read_file(dir_ / "www" / "kestrune" / "rollout-v2.json"));
  ASSERT_TRUE(offered);
  auto release = select_signed_update(*offered, running_build(), key_->key_text(), release_base());
  ASSERT_TRUE(release) << release.error();
  const auto download = [&] {
    std::optional<std::chrono::steady_clock::time_point> last_save;
    return download_update(*offered, {key_->key_text(), shared_->path() / "certs" / "ca.pem", kUpdateSizeLimit},
                           update_dir(), state_, last_save, nullptr);
  };
  const auto stage = [&](DownloadedFile& file) {
    return stage_update(flow_app_, state_, update_dir(), file, *release, running_build(), install::LaunchMode::Normal,
                        InstallMode{kNewVersion}, nullptr);
  };

  // One byte added through another open after the download's own check.
  {
    auto changed = download();
    ASSERT_TRUE(changed);
    {
      // A second open appends one byte after the download's own check. stage_update must notice
      // the change on disk and refuse to stage.
      const int fd = ::open(changed->path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(fd, "x", 1), 1);
      ::close(fd);
    }
    EXPECT_EQ(stage(*changed).error(), kDownloadFailedText);
    EXPECT_FALSE(fs::exists(update_dir() / kStagedInstallerName));
  }

  // Unchanged, it is renamed into place; staged elsewhere, it is copied. Either way no
  // temporary file stays behind.
  auto kept = download();
  ASSERT_TRUE(kept);
  const fs::path download_path = kept->path();
  // An unchanged download in the update directory is renamed into place, so its temporary path is
  // gone afterwards.
  ASSERT_TRUE(stage(*kept)) << "staged";
  EXPECT_EQ(testing::read_file(update_dir() / kStagedInstallerName), installer_);
  EXPECT_FALSE(fs::exists(download_path));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  {
    auto copied = download();
    ASSERT_TRUE(copied);
    // Staged into another directory, the download is copied. Its temporary file is removed when
    // copied goes out of scope.
    ASSERT_TRUE(copied->stage_as(elsewhere / kStagedInstallerName));
  }
  EXPECT_EQ(testing::read_file(elsewhere / kStagedInstallerName), installer_);
  EXPECT_FALSE(has_temporary_file(update_dir()));
}

}  // namespace
}  // namespace kestrune::update
