#include "shell/single_instance.h"

#include "common/json_reader.h"
#include "os/end_signals.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/paths.h"
#include "shell/app_core.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

namespace kestrune::shell {

std::optional<LaterLaunch> read_launch(const std::string& line) {
  auto message = read_json(line);
  if (!message || !message->is_object()) return std::nullopt;
  const auto args = message->find("args");
  const auto cwd = message->find("cwd");
  if (args == message->end() || !args->is_array() || cwd == message->end() || !cwd->is_string()) return std::nullopt;
  LaterLaunch launch;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    launch.args.push_back(a.get<std::string>());
  }
  launch.cwd = cwd->get<std::string>();
  return launch;
}

namespace {

constexpr std::size_t kMaxMessage = 64 * 1024;

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

// The instance folder, held open from its check on: everything in it is reached
// through this descriptor, never again through the folder's path.
struct HeldFolder {
  std::string path;  // for messages
  os::FileHandle handle;

  // The socket's address: a short name through the held folder, whatever the length
  // of the folder's own path (a socket address holds at most 107 bytes).
  std::string socket_address() const {
    return "/proc/self/fd/" + std::to_string(handle.get()) + "/" + kSocketName;
  }
};

Result<HeldFolder> open_instance_folder(const std::string& identifier) {
  // The account's runtime folder, refused when it belongs to another account.
  auto runtime_dir = os::runtime_dir();
  if (!runtime_dir) return fail(runtime_dir.error());
  const std::string runtime = runtime_dir->string();
  if (g_mkdir_with_parents(runtime.c_str(), 0700) != 0)
    return fail("Cannot create the runtime folder " + runtime + ".");
  std::string folder = runtime + "/" + identifier;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Cannot create the instance folder " + folder + ".");
  os::FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!handle) {
    // A link in the folder's place is refused like any other folder not ours.
    if (errno == ELOOP || errno == ENOTDIR) return fail("The instance folder " + folder + " is not private to this user.");
    return fail("Cannot inspect the instance folder " + folder + ".");
  }
  if (::fstat(handle.get(), &st) != 0) return fail("Cannot inspect the instance folder " + folder + ".");
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return fail("The instance folder " + folder + " is not private to this user.");
  return HeldFolder{std::move(folder), std::move(handle)};
}

struct InstanceGuard {
  HeldFolder folder;
  os::FileLock lock;
  int listen_fd = -1;
  // The socket file this instance bound, to tell it from one put in its place later.
  std::optional<std::pair<dev_t, ino_t>> socket_file;
  guint source = 0;
  std::weak_ptr<AppCore> app;
  std::weak_ptr<InstanceGuard> self;
  SecondInstanceCallback on_second;
  std::atomic<int> readers{0};

  // Stops listening and removes the socket file, when it is still the one this
  // instance made. The lock stays held until the process ends: a later launch meanwhile
  // still finds the instance running.
  void stop_listening() {
    if (source) g_source_remove(source);
    source = 0;
    if (listen_fd < 0) return;
    struct stat st {};
    if (socket_file && ::fstatat(folder.handle.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode) && std::pair(st.st_dev, st.st_ino) == *socket_file)
      ::unlinkat(folder.handle.get(), kSocketName, 0);
    ::close(listen_fd);
    listen_fd = -1;
  }

  ~InstanceGuard() {
    stop_listening();
    lock.release();
  }
};

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void set_timeout(int fd, int seconds) {
  struct timeval tv {seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line (without its line feed), at most kMaxMessage bytes.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buf[4096];
  while (line.size() <= kMaxMessage) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return line;
    }
  }
  return std::nullopt;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}


// Clients being read at once; more wait in the listen queue. Each reader ends within
// its 2 s receive time-out or the 64 KiB cap.
constexpr int kMaxReaders = 4;

// Reads one later launch off the main thread, so that a client that stays silent or
// trickles its bytes cannot hold the window; only a complete message reaches the main
// thread.
void read_later_launch(std::shared_ptr<InstanceGuard> guard, int client) {
  set_timeout(client, 2);
  std::optional<LaterLaunch> launch;
  if (auto line = read_line(client)) launch = read_launch(*line);
  if (launch) send_all(client, "ok\n");
  ::close(client);
  if (launch) {
    if (auto core = guard->app.lock()) {
      App app(core);
      (void)app.post([guard, app, launch = std::move(*launch)]() mutable {
        if (guard->on_second) guard->on_second(app, std::move(launch.args), std::move(launch.cwd));
      });
    }
  }
  guard->readers.fetch_sub(1);
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto* guard = static_cast<InstanceGuard*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  if (!same_user(client) || guard->readers.load() >= kMaxReaders) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  guard->readers.fetch_add(1);
  try {
    std::thread(read_later_launch, guard->self.lock(), client).detach();
  } catch (const std::exception&) {
    ::close(client);
    guard->readers.fetch_sub(1);
  }
  return G_SOURCE_CONTINUE;
}

// Hands this launch over to the running instance. Best effort: the running instance
// owns the user's session either way, so the launch ends with code 0. A launch asked to
// end (an end signal, os/end_signals.h) stops trying to reach it.
void hand_over(const std::string& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr;
  if (!fill_address(socket_path, addr)) return;
  Json message = {{"args", args}, {"cwd", ""}};
  if (char* cwd = g_get_current_dir()) {
    message["cwd"] = cwd;
    g_free(cwd);
  }
  std::string text = message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // The running instance may hold the lock a moment before it listens.
  for (int attempt = 0; attempt < 100 && os::first_end_signal() == 0; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      if (same_user(fd)) {
        set_timeout(fd, 5);
        if (send_all(fd, text)) (void)read_line(fd);
      }
      ::close(fd);
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::string> instance_folder(const std::string& identifier) {
  auto folder = open_instance_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  return folder->path;
}

Plugin single_instance_plugin(std::string identifier, std::vector<std::string> args, SecondInstanceCallback on_second) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [identifier = std::move(identifier), args = std::move(args),
                  on_second = std::move(on_second)](App& app) -> SetupOutcome {
    auto folder = open_instance_folder(identifier);
    if (!folder) return SetupFail{folder.error()};
    const std::string lock_path = folder->path + "/" + kLockName;
    const std::string socket_path = folder->path + "/" + kSocketName;
    const std::string socket_address = folder->socket_address();
    sockaddr_un addr;
    if (!fill_address(socket_address, addr)) return SetupFail{"The instance folder path is too long."};

    os::FileHandle lock_file(::openat(folder->handle.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_file) return SetupFail{"Cannot open the instance lock " + lock_path + "."};
    auto lock = os::try_lock(lock_file, os::LockMode::Exclusive);
    if (!lock) {
      if (lock.error().code != EWOULDBLOCK) return SetupFail{"Cannot lock the instance lock " + lock_path + "."};
      hand_over(socket_address, args);
      return SetupExit{0};
    }
    auto guard = std::make_shared<InstanceGuard>();
    guard->folder = std::move(*folder);
    guard->lock = std::move(*lock);
    ::unlinkat(guard->folder.handle.get(), kSocketName, 0);  // a stale socket of an instance that ended
    guard->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (guard->listen_fd < 0 || ::bind(guard->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(guard->listen_fd, 16) != 0)
      return SetupFail{"Cannot listen on the instance socket " + socket_path + "."};
    // While the lock is held no other instance binds here: the file is the one just bound.
    if (struct stat st {}; ::fstatat(guard->folder.handle.get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0)
      guard->socket_file = std::pair(st.st_dev, st.st_ino);
    guard->app = app.core()->self;
    guard->self = guard;
    guard->on_second = on_second;
    guard->source = g_unix_fd_add(guard->listen_fd, G_IO_IN, on_connection, guard.get());
    app.manage(guard);
    return SetupOk{};
  };
  plugin.clean_up = [](App& app) {
    if (auto guard = app.state<InstanceGuard>()) guard->stop_listening();
  };
  return plugin;
}

}  // namespace kestrune::shell
