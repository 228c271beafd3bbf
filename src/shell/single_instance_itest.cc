#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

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
    EXPECT_NE(refused.error().find("not private"), std::string::npos);
  }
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
  EXPECT_EQ(send_as(geteuid(), "{\"args\":[\"--later\"],\"cwd\":\"/\"}\n"), 0);
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"--later"}}));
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
