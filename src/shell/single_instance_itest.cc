#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "os/end_signals.h"
#include "os/process.h"
#include "os/program_output.h"

namespace kestrune::shell {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

// One runtime folder for the whole program: GLib reads XDG_RUNTIME_DIR once.
const fs::path& runtime_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "kestrune-instance-XXXXXX").string();
    fs::path d = mkdtemp(tmpl.data());
    setenv("XDG_RUNTIME_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

sockaddr_un address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

TEST(InstanceFolder, OnlyAPrivateFolderOfOursIsUsed) {
  const fs::path& run = runtime_dir();
  EXPECT_TRUE(instance_folder("fresh"));
  EXPECT_EQ(fs::status(run / "fresh").permissions() & fs::perms::all, fs::perms::owner_all);

  fs::create_directory(run / "open");
  chmod((run / "open").c_str(), 0755);
  EXPECT_FALSE(instance_folder("open"));

  fs::create_directory(run / "elsewhere");
  chmod((run / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(run / "elsewhere", run / "linked");
  EXPECT_FALSE(instance_folder("linked"));

  if (geteuid() == 0) {
    fs::create_directory(run / "foreign");
    chmod((run / "foreign").c_str(), 0700);
    ASSERT_EQ(chown((run / "foreign").c_str(), kNobody, kNobody), 0);
    auto refused = instance_folder("foreign");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find((run / "foreign").string() + " belongs to the account nobody (65534)"),
              std::string::npos)
        << refused.error();
  }
}

// Sets an environment variable for the life of the object, then puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) setenv(name.c_str(), old->c_str(), 1);
    else unsetenv(name.c_str());
  }
};

// The guard's folder lies in the account's own runtime folder only when no other account
// may make names there. In any other (another account's, or one that other accounts may
// write in, as /tmp) a name can be taken first by anyone: the folder is then made in the
// cache folder, with the account's number in its name when that folder is shared too,
// and so it is when the runtime folder is missing where root runs with a user's
// environment (su without -): root makes nothing in or for another account's runtime
// folder. A name taken by another account there blocks nothing; a folder of another
// account where this account's must be is refused, naming the folder and its owner.
TEST(InstanceFolder, EachAccountHasAFolderNoOtherAccountCanTakeFirst) {
  const bool root = geteuid() == 0;
  const std::string me = std::to_string(geteuid());
  std::string tmpl = (fs::temp_directory_path() / "kestrune-bases-XXXXXX").string();
  const fs::path top = mkdtemp(tmpl.data());
  chmod(top.c_str(), 0755);
  enum class Owner { Me, Nobody };
  // Names another account made in a folder first: none, the shared name, or that and
  // the name with this account's number.
  enum class Taken { None, Shared, Both };
  struct Folder {
    mode_t mode;
    Owner owner = Owner::Me;
    Taken taken = Taken::None;
    bool missing = false;
  };
  struct Case {
    const char* name;
    Folder run, cache;
    const char* expected;  // the folder, below `top`; empty when refused
    const char* refusal = "";
    bool needs_root = false;
  };
  const Case cases[] = {
      {"a private runtime folder", {0700}, {0700}, "run/id"},
      {"a runtime folder readable by all", {0755}, {0700}, "run/id"},
      {"a sticky runtime folder open to all (as /tmp)", {01777}, {0700}, "cache/id"},
      {"a runtime folder its group may write in", {0770}, {0700}, "cache/id"},
      {"a runtime folder all may write in, without the sticky bit", {0777}, {0700}, "cache/id"},
      {"the runtime and cache folders both open to all", {01777}, {01777}, "cache/id-"},
      {"the names taken first in a shared runtime folder", {01777, Owner::Me, Taken::Both}, {0700}, "cache/id", "",
       true},
      {"the shared names taken first in shared runtime and cache folders", {01777, Owner::Me, Taken::Both},
       {01777, Owner::Me, Taken::Shared}, "cache/id-", "", true},
      {"a runtime folder of another account", {0711, Owner::Nobody}, {0700}, "cache/id", "", true},
      {"a private runtime folder of another account", {0700, Owner::Nobody}, {0700}, "cache/id", "", true},
      {"a missing runtime folder in a folder of root's", {0700, Owner::Me, Taken::None, true}, {0700}, "cache/id", "",
       true},
      {"the account's folder taken in its own cache folder", {01777}, {0700, Owner::Me, Taken::Shared}, "",
       "cache/id belongs to the account nobody (65534)", true},
      {"the account's folder taken in its own cache folder open to all", {01777}, {01777, Owner::Me, Taken::Both}, "",
       "cache/id-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    fs::remove_all(top / "run");
    fs::remove_all(top / "cache");
    for (const auto& [sub, folder] : {std::pair{"run", c.run}, std::pair{"cache", c.cache}}) {
      const fs::path dir = top / sub;
      if (folder.missing) continue;
      fs::create_directory(dir);
      if (folder.taken != Taken::None) {
        std::vector<std::string> names = {"id"};
        if (folder.taken == Taken::Both) names.push_back("id-" + me);
        for (const std::string& name : names) {
          fs::create_directory(dir / name);
          chmod((dir / name).c_str(), 0777);
          ASSERT_EQ(chown((dir / name).c_str(), kNobody, kNobody), 0);
        }
      }
      chmod(dir.c_str(), folder.mode);
      if (folder.owner == Owner::Nobody) {
        ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
      }
    }
    ScopedEnv runtime("XDG_RUNTIME_DIR", (top / "run").string());
    ScopedEnv cache("XDG_CACHE_HOME", (top / "cache").string());
    auto folder = instance_folder("id");
    if (*c.expected == '\0') {
      ASSERT_FALSE(folder) << *folder;
      std::string refused = (top / c.refusal).string();
      if (refused.ends_with("-")) refused += me + " belongs to the account nobody (65534)";
      EXPECT_NE(folder.error().find(refused), std::string::npos) << folder.error();
      continue;
    }
    if (!folder) {
      ADD_FAILURE() << folder.error();
      continue;
    }
    std::string expected = (top / c.expected).string();
    if (expected.ends_with("-")) expected += me;
    EXPECT_EQ(*folder, expected);
    struct stat st {};
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Nothing is made in or for a runtime folder that is not the account's own.
    if (c.run.missing) {
      EXPECT_FALSE(fs::exists(top / "run"));
    } else if (c.run.owner == Owner::Nobody) {
      EXPECT_TRUE(fs::is_empty(top / "run"));
    }
  }
  fs::remove_all(top);
}

// A running instance hears later launches of the same user only.
TEST(SingleInstance, TheRunningInstanceHearsOnlyItsOwnUser) {
  runtime_dir();
  std::vector<std::vector<std::string>> heard;
  Builder builder;
  builder.plugin(single_instance_plugin("hears", {}, [&](App&, std::vector<std::string> args, std::string) {
    heard.push_back(std::move(args));
  }));
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(built));
  fs::path socket_path = runtime_dir() / "hears" / "instance.sock";

  auto send_as = [&](uid_t uid, const std::string& line) {
    pid_t child = fork();
    if (child == 0) {
      if (uid != geteuid() && setuid(uid) != 0) _exit(2);
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr = address(socket_path);
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
      if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) _exit(5);  // closed on us: refused
      char buf[16];
      _exit(recv(fd, buf, sizeof(buf), 0) > 0 ? 0 : 5);
    }
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) g_main_context_iteration(nullptr, FALSE);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  if (geteuid() == 0) {
    // The socket's folder is closed to other users; a stranger with a descriptor to it
    // (passed on, or opened before the folder was made private) is still refused.
    chmod(runtime_dir().c_str(), 0711);
    chmod((runtime_dir() / "hears").c_str(), 0711);
    chmod(socket_path.c_str(), 0777);
    EXPECT_EQ(send_as(kNobody, "{\"args\":[\"stranger\"],\"cwd\":\"/\"}\n"), 5);
    chmod((runtime_dir() / "hears").c_str(), 0700);
    chmod(runtime_dir().c_str(), 0700);
  }
  EXPECT_EQ(send_as(geteuid(), "not json\n"), 5);
  EXPECT_EQ(send_as(geteuid(), std::string("{\"args\":[],\"cwd\":\"/\"}\0x\n", 24)), 5);
  EXPECT_EQ(send_as(geteuid(), "{\"args\":[\"--later\"],\"cwd\":\"/\"}\n"), 0);
  // The message is read off the main thread and handed to it complete.
  while (heard.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--later"}}));
}

// A client that connects and stays silent must not hold the main thread: the loop goes
// on while the client is still being waited for, and a later launch is heard meanwhile.
TEST(SingleInstance, ASilentClientDoesNotHoldTheMainThread) {
  runtime_dir();
  std::vector<std::vector<std::string>> heard;
  Builder builder;
  builder.plugin(single_instance_plugin("silent", {}, [&](App&, std::vector<std::string> args, std::string) {
    heard.push_back(std::move(args));
  }));
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(built));
  const sockaddr_un addr = address(runtime_dir() / "silent" / "instance.sock");
  const auto connect_client = [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    return fd;
  };

  const int silent = connect_client();
  ASSERT_EQ(send(silent, "{\"args\":[", 9, MSG_NOSIGNAL), 9);  // and nothing more
  // Idle sources run after the ready connection has been dispatched.
  bool idle_ran = false;
  g_idle_add_full(G_PRIORITY_LOW, [](gpointer ran) { return *static_cast<bool*>(ran) = true, G_SOURCE_REMOVE; },
                  &idle_ran, nullptr);
  while (!idle_ran) g_main_context_iteration(nullptr, TRUE);
  char byte;
  EXPECT_EQ(recv(silent, &byte, 1, MSG_DONTWAIT), -1) << "the silent client was already dropped";
  EXPECT_EQ(errno, EAGAIN);

  const int later = connect_client();
  const std::string line = "{\"args\":[\"--later\"],\"cwd\":\"/\"}\n";
  ASSERT_EQ(send(later, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  while (heard.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--later"}}));
  close(later);
  close(silent);
}

// A later launch hands over before the display is opened, so that it needs none.
TEST(SingleInstance, ALaterLaunchWithoutADisplayHandsOver) {
  runtime_dir();
  std::vector<std::vector<std::string>> heard;
  Builder first;
  first.plugin(single_instance_plugin("no-display", {}, [&](App&, std::vector<std::string> args, std::string) {
    heard.push_back(std::move(args));
  }));
  auto running = first.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(running));

  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ShellConfig with_window;
  WindowConfig main_window;
  main_window.label = "main";
  with_window.windows.push_back(main_window);
  std::optional<BuildOutcome> second;
  std::atomic<bool> built{false};
  std::thread launch([&] {
    Builder builder;
    builder.plugin(single_instance_plugin("no-display", {"--second"}, [](App&, std::vector<std::string>, std::string) {}));
    second = builder.build(with_window);
    built = true;
    g_main_context_wakeup(nullptr);
  });
  // The running instance answers from its main loop.
  while (!built) g_main_context_iteration(nullptr, TRUE);
  launch.join();
  ASSERT_TRUE(std::holds_alternative<BuildExit>(*second));
  EXPECT_EQ(std::get<BuildExit>(*second).code, 0);
  while (heard.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--second"}}));
}

// The guard's folder may lie deeper than a socket address can name: the running
// instance still listens there and a later launch still hands over to it.
TEST(SingleInstance, AFolderPastTheSocketAddressLimitStillGuards) {
  runtime_dir();
  const std::string identifier = "deep." + std::string(120, 'd');
  const fs::path socket_path = runtime_dir() / identifier / "instance.sock";
  ASSERT_GT(socket_path.string().size(), sizeof(sockaddr_un::sun_path));
  std::vector<std::vector<std::string>> heard;
  Builder first;
  first.plugin(single_instance_plugin(identifier, {}, [&](App&, std::vector<std::string> args, std::string) {
    heard.push_back(std::move(args));
  }));
  auto running = first.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(running)) << std::get<BuildError>(running).error;
  EXPECT_TRUE(fs::is_socket(socket_path));

  std::optional<BuildOutcome> second;
  std::atomic<bool> built{false};
  std::thread launch([&] {
    Builder builder;
    builder.plugin(single_instance_plugin(identifier, {"--deep"}, [](App&, std::vector<std::string>, std::string) {}));
    second = builder.build(ShellConfig{});
    built = true;
    g_main_context_wakeup(nullptr);
  });
  while (!built) g_main_context_iteration(nullptr, TRUE);
  launch.join();
  ASSERT_TRUE(std::holds_alternative<BuildExit>(*second));
  EXPECT_EQ(std::get<BuildExit>(*second).code, 0);
  while (heard.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--deep"}}));
}

// An instance that ends removes its socket and leaves the lock file to the next. A socket
// that another instance has put in its place meanwhile (the folder's files removed under
// the running one, as a clean-up of the runtime folder does) stays, and that instance
// still hears later launches.
TEST(SingleInstance, AnEndingInstanceRemovesItsOwnSocketOnly) {
  const fs::path folder = runtime_dir() / "ends";
  const auto start = [](std::vector<std::vector<std::string>>* heard, std::vector<std::string> args = {}) {
    Builder builder;
    builder.plugin(single_instance_plugin("ends", std::move(args), [heard](App&, std::vector<std::string> got, std::string) {
      if (heard) heard->push_back(std::move(got));
    }));
    return std::optional<BuildOutcome>(builder.build(ShellConfig{}));
  };
  // Ends the instance's run; the socket is looked at before the instance's objects go,
  // as the program ends with them still there.
  const auto end = [&](std::optional<BuildOutcome>& instance) {
    {
      App app = std::get<App>(*instance);
      app.request_exit(0);
      EXPECT_EQ(run(app, nullptr), 0);
    }
    const bool socket_left = fs::exists(fs::symlink_status(folder / "instance.sock"));
    instance.reset();
    return socket_left;
  };

  auto alone = start(nullptr);
  ASSERT_TRUE(std::holds_alternative<App>(*alone));
  ASSERT_TRUE(fs::is_socket(folder / "instance.sock"));
  EXPECT_FALSE(end(alone));
  EXPECT_TRUE(fs::is_regular_file(folder / "instance.lock"));

  auto older = start(nullptr);
  ASSERT_TRUE(std::holds_alternative<App>(*older));
  ASSERT_TRUE(fs::remove(folder / "instance.sock"));
  ASSERT_TRUE(fs::remove(folder / "instance.lock"));
  std::vector<std::vector<std::string>> heard;
  auto newer = start(&heard);
  ASSERT_TRUE(std::holds_alternative<App>(*newer));
  EXPECT_TRUE(end(older));
  EXPECT_TRUE(fs::is_socket(folder / "instance.sock"));
  EXPECT_TRUE(fs::is_regular_file(folder / "instance.lock"));

  std::optional<BuildOutcome> later;
  std::atomic<bool> built{false};
  std::thread launch([&] {
    later = start(nullptr, {"--later"});
    built = true;
    g_main_context_wakeup(nullptr);
  });
  while (!built) g_main_context_iteration(nullptr, TRUE);
  launch.join();
  ASSERT_TRUE(std::holds_alternative<BuildExit>(*later));
  // A hand-over that reached the newer instance is heard on its main thread.
  const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (heard.empty() && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--later"}}));
  EXPECT_FALSE(end(newer));
}

// Builds an instance in a thread of its own, as a later launch does, and tells when the
// build is over.
struct Launch {
  std::optional<BuildOutcome> outcome;
  std::atomic<bool> built{false};
  std::thread thread;

  Launch(const std::string& identifier, std::vector<std::string> args) {
    thread = std::thread([this, identifier, args = std::move(args)] {
      Builder builder;
      builder.plugin(single_instance_plugin(identifier, args, [](App&, std::vector<std::string>, std::string) {}));
      outcome = builder.build(ShellConfig{});
      built = true;
      g_main_context_wakeup(nullptr);
    });
  }
  ~Launch() {
    if (thread.joinable()) thread.join();
  }
};

// This process's open sockets.
int open_sockets() {
  int count = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
  }
  return count;
}

// Runs the main loop until `done`, waking it every 20 ms; false when `limit` passed first.
template <typename Done>
bool iterate_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(tick);
  return reached;
}

// The tries that a launch gave up on while the instance took no one in (stopped, or its
// loop held up) wait in the listen queue, each with its message. When the instance runs
// again it takes them and lets them go: only the launch still waiting shows the window.
TEST(SingleInstance, TriesThatALaunchGaveUpOnAreNotActedOn) {
  runtime_dir();
  std::vector<std::vector<std::string>> heard;
  Builder builder;
  builder.plugin(single_instance_plugin("given-up", {}, [&](App&, std::vector<std::string> args, std::string) {
    heard.push_back(std::move(args));
  }));
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(built));
  const int sockets = open_sockets();
  // The loop does not run meanwhile: every try connects, says its piece and gives up.
  const sockaddr_un addr = address(runtime_dir() / "given-up" / "instance.sock");
  for (int i = 0; i < 8; ++i) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    const std::string line = "{\"args\":[\"--try-" + std::to_string(i) + "\"],\"cwd\":\"/\"}\n";
    ASSERT_EQ(send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    close(fd);
  }
  Launch waiting("given-up", {"--waiting"});
  ASSERT_TRUE(iterate_until([&] { return waiting.built.load(); }));
  waiting.thread.join();
  ASSERT_TRUE(std::holds_alternative<BuildExit>(*waiting.outcome));
  EXPECT_EQ(std::get<BuildExit>(*waiting.outcome).code, 0);
  // Every connection taken before the waiting launch's has been let go.
  EXPECT_TRUE(iterate_until([&] { return open_sockets() <= sockets; }));
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--waiting"}}));
}

// Run as a child of the test below: a later launch with the whole patience in
// milliseconds that the variable gives, which ends as the program does (128 + the
// signal when asked to end).
TEST(SingleInstanceChild, LaunchesLater) {
  const char* patience = std::getenv("KESTRUNE_TEST_LAUNCH_PATIENCE_MS");
  if (patience == nullptr) GTEST_SKIP() << "runs only as a child of the test below";
  os::catch_end_signals();
  Builder builder;
  builder.plugin(single_instance_plugin("takes-no-one", {"--later"}, [](App&, std::vector<std::string>, std::string) {},
                                        LaunchPatience{std::chrono::milliseconds(std::atoll(patience))}));
  auto built = builder.build(ShellConfig{});
  if (const int signal = os::first_end_signal(); signal != 0) std::_Exit(128 + signal);
  // As the program's own end: the lines it wrote go out first.
  os::finish_output();
  if (auto* exit = std::get_if<BuildExit>(&built)) std::_Exit(exit->code);
  std::_Exit(101);
}

// An instance that takes no one in (stopped, or its main loop held up) with its listen
// queue full, as the tries of earlier launches leave it: a later launch waits for it only
// so long, then says so and ends with code 0; asked to end meanwhile, it ends at once
// with 128 + the signal.
TEST(SingleInstance, ALaterLaunchWaitsForAnInstanceThatTakesNoOneOnlySoLong) {
  runtime_dir();
  Builder builder;
  builder.plugin(single_instance_plugin("takes-no-one", {}, [](App&, std::vector<std::string>, std::string) {}));
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<App>(built));
  // The loop of this instance does not run during the test: its queue fills.
  const fs::path folder = runtime_dir() / "takes-no-one";
  const sockaddr_un addr = address(folder / "instance.sock");
  for (int tries = 0;; ++tries) {
    ASSERT_LT(tries, 4096) << "the queue never filled";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int error = errno;
    if (rc == 0) (void)send(fd, "{\"args\":[],\"cwd\":\"/\"}\n", 22, MSG_NOSIGNAL);
    close(fd);
    if (rc != 0) {
      ASSERT_EQ(error, EAGAIN) << std::strerror(error);
      break;
    }
  }

  struct Case {
    const char* name;
    long long patience_ms;
    int signal;  // sent once the launch tries to reach the instance; 0: none
    std::uint32_t code;
    const char* said;
  };
  const Case cases[] = {
      {"no answer within its patience", 2000, 0, 0, "did not answer"},
      {"asked to end while it waits", 600000, SIGTERM, 128 + SIGTERM, ""},
      {"interrupted while it waits", 600000, SIGINT, 128 + SIGINT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::SpawnOptions options;
    options.program = fs::read_symlink("/proc/self/exe").string();
    options.args = {"--gtest_filter=SingleInstanceChild.LaunchesLater"};
    options.set_env = {{"KESTRUNE_TEST_LAUNCH_PATIENCE_MS", std::to_string(c.patience_ms)}};
    options.stdout_mode = os::Stdio::Null;
    options.stderr_mode = os::Stdio::Pipe;
    auto child = os::spawn(options);
    ASSERT_TRUE(child) << child.error();
    const auto trying = [&] {
      std::error_code ec;
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(child->pid) + "/fd", ec))
        if (fs::read_symlink(fd.path(), ec) == folder / "instance.lock") return true;
      return false;
    };
    // Well within the patience of the cases with a signal: only the signal ends those.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool signalled = c.signal == 0;
    std::string said;
    std::optional<std::uint32_t> code;
    while (!code && std::chrono::steady_clock::now() < limit) {
      if (!signalled && trying()) signalled = kill(child->pid, c.signal) == 0;
      pollfd p{child->stderr_pipe.get(), POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buffer[4096];
        const ssize_t n = read(child->stderr_pipe.get(), buffer, sizeof buffer);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        else child->stderr_pipe.reset();
      }
      if (auto ended = os::poll_exit(*child); ended && *ended) code = **ended;
    }
    if (!code) {
      os::kill_tree(*child);
      ADD_FAILURE() << "the launch still ran after 60 s" << (c.signal != 0 && signalled ? ", although asked to end" : "") << ":\n"
                    << said;
      continue;
    }
    EXPECT_TRUE(signalled);
    EXPECT_EQ(*code, c.code) << said;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
  }
}

// A launch whose hand-over is not answered (the holder of the lock lets the connection
// go, then stops listening while it still holds the lock) tries the lock again, and runs
// as the instance once the lock is free, rather than end with nothing running.
TEST(SingleInstance, ALaunchThatGetsNoAnswerRunsItselfOnceTheLockIsFree) {
  runtime_dir();
  ASSERT_TRUE(instance_folder("unanswered"));
  const fs::path folder = runtime_dir() / "unanswered";
  // The instance, as the launch sees it: the lock and a listener on the socket.
  const int lock = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fs::remove(folder / "instance.sock");
  const sockaddr_un addr = address(folder / "instance.sock");
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  Launch launch("unanswered", {"--later"});
  const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(client, 0);
  // The launch's message arrives; no answer follows, and the socket goes.
  char buf[256];
  EXPECT_GT(recv(client, buf, sizeof(buf), 0), 0);
  close(listener);
  fs::remove(folder / "instance.sock");
  close(client);
  close(lock);  // the instance has ended

  while (!launch.built) g_main_context_iteration(nullptr, TRUE);
  launch.thread.join();
  ASSERT_TRUE(std::holds_alternative<App>(*launch.outcome)) << "the launch ended with nothing running";
  EXPECT_TRUE(fs::is_socket(folder / "instance.sock"));
}

// An instance asked to end while it acts on a later launch leaves that launch
// unanswered; as its end begins, before the exit steps, it stops listening and lets
// every connection it took go at once (a client that has said nothing yet sees its end
// then, not at its reader's time-out). The launch then runs itself once the ending
// instance is gone.
TEST(SingleInstance, AnInstanceThatEndsLetsEveryLaunchItTookGo) {
  runtime_dir();
  const fs::path folder = runtime_dir() / "ending";
  std::vector<std::vector<std::string>> heard;
  std::optional<BuildOutcome> ending;
  {
    Builder builder;
    builder.plugin(single_instance_plugin("ending", {}, [&](App& app, std::vector<std::string> args, std::string) {
      heard.push_back(std::move(args));
      app.request_exit(0);  // the user quits as the launch arrives
    }));
    ending = builder.build(ShellConfig{});
  }
  ASSERT_TRUE(std::holds_alternative<App>(*ending));
  const sockaddr_un addr = address(folder / "instance.sock");
  const int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(silent, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(send(silent, "{", 1, MSG_NOSIGNAL), 1);
  // Idle sources run after the ready connection has been taken.
  bool idle_ran = false;
  g_idle_add_full(G_PRIORITY_LOW, [](gpointer ran) { return *static_cast<bool*>(ran) = true, G_SOURCE_REMOVE; },
                  &idle_ran, nullptr);
  while (!idle_ran) g_main_context_iteration(nullptr, TRUE);

  Launch launch("ending", {"--later"});
  bool silent_ended = false;
  bool still_listening = true;
  {
    App app = std::get<App>(*ending);
    EXPECT_EQ(run(app,
                  [&](App&, RunEvent event) {
                    if (event != RunEvent::Exit) return;
                    char byte;
                    silent_ended = recv(silent, &byte, 1, MSG_DONTWAIT) == 0;
                    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    still_listening = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
                    close(probe);
                  }),
              0);
  }
  EXPECT_TRUE(silent_ended) << "a connection taken before the end was still open in the exit steps";
  EXPECT_FALSE(still_listening) << "the ending instance still took connections in its exit steps";
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--later"}}));
  EXPECT_FALSE(launch.built) << "the launch ended while the instance still held the lock";
  ending.reset();  // the ending instance is gone; its lock is free

  while (!launch.built) g_main_context_iteration(nullptr, TRUE);
  launch.thread.join();
  ASSERT_TRUE(std::holds_alternative<App>(*launch.outcome)) << "the launch ended with nothing running";
  EXPECT_TRUE(fs::is_socket(folder / "instance.sock"));
  close(silent);
}

// A later launch hands over only to a listener of its own user, and ends with code 0.
TEST(SingleInstance, ALaterLaunchHandsOverAndEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  runtime_dir();
  ASSERT_TRUE(instance_folder("handover"));
  fs::path folder = runtime_dir() / "handover";
  int lock = open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);  // "the running instance"

  // The listener belongs to another user: nothing may be sent to it.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = address(folder / "instance.sock");
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (setuid(kNobody) != 0 || listen(listener, 4) != 0) _exit(2);
    int client = accept(listener, nullptr, nullptr);
    char buf[256];
    ssize_t n = recv(client, buf, sizeof(buf), 0);
    char got = n > 0 ? 'y' : 'n';
    (void)!write(report[1], &got, 1);
    _exit(0);
  }
  close(report[1]);
  close(listener);

  Builder builder;
  builder.plugin(single_instance_plugin("handover", {"--secret"}, [](App&, std::vector<std::string>, std::string) {}));
  auto built = builder.build(ShellConfig{});
  ASSERT_TRUE(std::holds_alternative<BuildExit>(built));
  EXPECT_EQ(std::get<BuildExit>(built).code, 0);
  char got = '?';
  ASSERT_EQ(read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'n');
  waitpid(child, nullptr, 0);
  close(report[0]);
  close(lock);
}

}  // namespace
}  // namespace kestrune::shell
