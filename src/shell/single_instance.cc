#include "shell/single_instance.h"

#include "common/json_reader.h"
#include "os/end_signals.h"
#include "os/file_lock.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/shared_folders.h"
#include "shell/app_core.h"
#include "os/program_output.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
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

using Clock = std::chrono::steady_clock;

// How long a later launch pauses between two tries.
constexpr auto kLaunchRetry = std::chrono::milliseconds(50);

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

std::string running_account() { return os::account_text(::geteuid()); }

// A base folder, made when missing through held descriptors (os/account_folders.h) and
// held open.
Result<os::FileHandle> open_base_folder(const std::string& path) {
  auto held = os::make_folders(path);
  if (!held) return fail(os::folder_refusal_text(held.error()));
  return os::FileHandle(held->release());
}

// Where this account's instance folder lies, held open, and the folder's name there.
struct BaseFolder {
  std::string path;
  os::FileHandle handle;
  std::string name;
};

// The runtime folder, held open. The system makes an account's runtime folder as it logs
// in; one run as root does not make a missing one: the folder that a user's environment
// names (su without -) is that user's to be made.
Result<os::FileHandle> open_runtime_folder(const std::string& path) {
  if (::geteuid() != 0) return open_base_folder(path);
  os::FileHandle handle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!handle)
    return fail("Cannot open the folder " + path + " for " + running_account() + ": " + std::strerror(errno) + ".");
  return handle;
}

// The account's own runtime folder holds the instance folder. A runtime folder that is
// not the account's own (another account's, refused to root as well, or one that other
// accounts may write in, as the system's temporary folder) is none: any account could
// take the instance folder's name there first. The cache folder, the runtime folder's
// stand-in when none is set, holds it then; when that is open to other accounts as
// well, the name carries the account's number, so that two accounts never meet at one
// name.
Result<BaseFolder> instance_base(const std::string& identifier) {
  if (auto runtime_dir = os::runtime_dir()) {
    if (auto runtime = open_runtime_folder(runtime_dir->string())) {
      if (os::closed_to_others(runtime->get()))
        return BaseFolder{runtime_dir->string(), std::move(*runtime), identifier};
    }
  }
  auto cache_dir = os::cache_dir();
  if (!cache_dir) return fail(cache_dir.error());
  auto cache = open_base_folder(cache_dir->string());
  if (!cache) return fail(cache.error());
  std::string name = identifier;
  if (!os::closed_to_others(cache->get())) name += "-" + std::to_string(::geteuid());
  return BaseFolder{cache_dir->string(), std::move(*cache), std::move(name)};
}

Result<HeldFolder> open_instance_folder(const std::string& identifier) {
  auto base = instance_base(identifier);
  if (!base) return fail(base.error());
  const int dir = base->handle.get();
  const std::string folder = base->path + "/" + base->name;
  const auto owner = [&]() -> std::optional<uid_t> {
    struct stat st {};
    if (::fstatat(dir, base->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return st.st_uid;
  };
  const auto not_ours = [&](uid_t uid) {
    return fail("The instance folder " + folder + " belongs to the account " + os::account_text(uid) + ", not to " +
                running_account() + ", the account running Kestrune.");
  };
  if (::mkdirat(dir, base->name.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("Cannot create the instance folder " + folder + " for " + running_account() + ": " +
                std::strerror(errno) + ".");
  os::FileHandle handle(::openat(dir, base->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) {
    const int error = errno;
    const auto uid = owner();
    if (uid && *uid != ::geteuid()) return not_ours(*uid);
    // A link or a file in the folder's place is refused like any other folder not ours.
    if (error == ELOOP || error == ENOTDIR)
      return fail("The instance folder " + folder + " of " + running_account() + " is not a folder.");
    return fail("Cannot open the instance folder " + folder + " of " + running_account() + ": " +
                std::strerror(error) + ".");
  }
  struct stat st {};
  if (::fstat(handle.get(), &st) != 0)
    return fail("Cannot inspect the instance folder " + folder + " for " + running_account() + ": " +
                std::strerror(errno) + ".");
  if (st.st_uid != ::geteuid()) return not_ours(st.st_uid);
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0)
    return fail("The instance folder " + folder + " of " + running_account() + " is open to other accounts.");
  return HeldFolder{folder, std::move(handle)};
}

struct InstanceGuard;

// A later launch's connection, taken by the running instance and not yet answered. It
// is closed when its last holder lets it go, answered or not.
struct Connection {
  std::shared_ptr<InstanceGuard> guard;
  int fd = -1;
  ~Connection();
};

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

  // The connections taken and still open; none is taken once the instance ends.
  std::mutex connections_mu;
  std::set<int> connections;
  bool ending = false;

  // Takes a connection, unless the instance is ending.
  std::shared_ptr<Connection> take(int fd) {
    std::lock_guard hold(connections_mu);
    if (ending) return nullptr;
    connections.insert(fd);
    auto connection = std::make_shared<Connection>();
    connection->guard = self.lock();
    connection->fd = fd;
    return connection;
  }

  void forget(int fd) {
    std::lock_guard hold(connections_mu);
    connections.erase(fd);
    ::close(fd);
  }

  // The end of the instance: it takes no more launches, and every launch it has taken
  // and not answered sees its connection end now, so that it can take this instance's
  // place as soon as the lock is free rather than wait for an answer that never comes.
  // Their descriptors stay open until their holders let them go.
  void end() {
    {
      std::lock_guard hold(connections_mu);
      ending = true;
      for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
    }
    stop_listening();
  }

  // Stops listening and removes the socket file, when it is still the one this
  // instance made; launches waiting in the listen queue see their connections reset.
  // The lock stays held until the process ends: a later launch meanwhile still finds
  // the instance there and waits until it can take its place.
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

Connection::~Connection() {
  if (guard) guard->forget(fd);
}

bool same_user(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

// How a wait on a socket ended.
enum class Waited {
  Ready,     // the socket is ready, or has failed: the next call says which
  TimedOut,  // the limit has passed (or the system could not wait)
  EndAsked,  // the program was asked to end (os/end_signals.h)
};

// Waits until `fd` has one of `events`, `until` has passed, or an end signal has come,
// whichever is first; with `fd` -1, only for the other two. Every wait of a socket here
// goes through this: none waits without a limit, and none outlives a request to end
// (the end signals' handler restarts a blocking call).
Waited wait_for(int fd, short events, Clock::time_point until) {
  int notifier = os::end_signal_notifier();
  for (;;) {
    if (os::first_end_signal() != 0) return Waited::EndAsked;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Waited::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {notifier, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (n < 0 && errno != EINTR) return Waited::TimedOut;
    if (n <= 0) continue;
    if (fd >= 0 && fds[0].revents != 0) return Waited::Ready;
    // A byte in the notifier without a signal caught is none: it is not watched again.
    if (fds[1].revents != 0 && os::first_end_signal() == 0) notifier = -1;
  }
}

// Sends all of `data` by `until`.
Waited send_all(int fd, std::string_view data, Clock::time_point until) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const Waited waited = wait_for(fd, POLLOUT, until); waited != Waited::Ready) return waited;
      continue;
    }
    return Waited::TimedOut;  // the connection failed: no answer will come on it
  }
  return Waited::Ready;
}

// One line read by `until` (without its line feed), at most kMaxMessage bytes, or how
// the reading ended without one.
struct LineRead {
  std::optional<std::string> line;
  Waited waited = Waited::Ready;
};

LineRead read_line(int fd, Clock::time_point until) {
  std::string line;
  char buf[4096];
  while (line.size() <= kMaxMessage) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (const Waited waited = wait_for(fd, POLLIN, until); waited != Waited::Ready) return {std::nullopt, waited};
      continue;
    }
    if (n <= 0) return {};
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) {
      line.resize(nl);
      return {std::move(line)};
    }
  }
  return {};
}

// True when the launch at the other end has closed its end: a try it gave up on, left in
// the listen queue while the instance took no one in (stopped, or its loop held up).
bool launch_gone(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}


// Clients being read at once; more wait in the listen queue. Each reader ends within
// 2 s or at the 64 KiB cap.
constexpr int kMaxReaders = 4;
constexpr auto kReadLimit = std::chrono::seconds(2);

// The answer that tells a later launch that the running instance has taken it over.
constexpr std::string_view kAnswer = "ok\n";

// Reads one later launch off the main thread, so that a client that stays silent or
// trickles its bytes cannot hold the window; only a complete message reaches the main
// thread. The launch is answered there, once the instance has acted on it: an instance
// that ends first lets the connection go unanswered, and the launch tries again.
void read_later_launch(std::shared_ptr<InstanceGuard> guard, std::shared_ptr<Connection> client) {
  std::optional<LaterLaunch> launch;
  if (auto read = read_line(client->fd, Clock::now() + kReadLimit); read.line) launch = read_launch(*read.line);
  if (launch) {
    if (auto core = guard->app.lock()) {
      App app(core);
      (void)app.post([guard, app, client, launch = std::move(*launch)]() mutable {
        if (app.exit_requested()) return;
        // A launch that has given up is not acted on: the tries a launch left in the queue
        // of an instance that could not take them show the window once, not once each.
        if (launch_gone(client->fd)) return;
        if (guard->on_second) guard->on_second(app, std::move(launch.args), std::move(launch.cwd));
        if (app.exit_requested()) return;  // asked to end meanwhile: the launch runs itself
        (void)::send(client->fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      });
    }
  }
  client.reset();
  guard->readers.fetch_sub(1);
}

gboolean on_connection(gint fd, GIOCondition, gpointer data) {
  auto* guard = static_cast<InstanceGuard*>(data);
  int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return G_SOURCE_CONTINUE;
  // An instance asked to end takes no launch: the launch runs itself once it has gone.
  const auto core = guard->app.lock();
  std::shared_ptr<Connection> taken;
  if (core && !core->exit_requested && same_user(client) && guard->readers.load() < kMaxReaders)
    taken = guard->take(client);
  if (!taken) {
    ::close(client);
    return G_SOURCE_CONTINUE;
  }
  guard->readers.fetch_add(1);
  try {
    std::thread(read_later_launch, guard->self.lock(), std::move(taken)).detach();
  } catch (const std::exception&) {
    guard->readers.fetch_sub(1);
  }
  return G_SOURCE_CONTINUE;
}

enum class HandOver {
  Answered,     // the running instance took the launch over
  NotAnswered,  // no instance listens or takes the connection, or it let it go unanswered
  Stranger,     // the listener runs as another account: nothing is sent to it
  EndAsked,     // the program was asked to end meanwhile
};

// One attempt to hand this launch over to the running instance; each of its steps waits
// at most `each_step`, and none past `deadline`.
HandOver hand_over(const sockaddr_un& addr, const std::string& message, const LaunchPatience& patience,
                   Clock::time_point deadline) {
  const auto step_end = [&] { return std::min(Clock::now() + patience.each_step, deadline); };
  const auto unless_ended = [](Waited waited) {
    return waited == Waited::EndAsked ? HandOver::EndAsked : HandOver::NotAnswered;
  };
  os::FileHandle fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return HandOver::NotAnswered;
  // An instance that takes no one in (stopped, or its loop held up) leaves its listen
  // queue full: the connection is refused at once then (EAGAIN) and tried again later.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return HandOver::NotAnswered;
    if (const Waited waited = wait_for(fd.get(), POLLOUT, step_end()); waited != Waited::Ready)
      return unless_ended(waited);
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return HandOver::NotAnswered;
  }
  if (!same_user(fd.get())) return HandOver::Stranger;
  if (const Waited waited = send_all(fd.get(), message, step_end()); waited != Waited::Ready)
    return unless_ended(waited);
  const LineRead answer = read_line(fd.get(), step_end());
  if (answer.line && *answer.line + "\n" == kAnswer) return HandOver::Answered;
  return unless_ended(answer.waited);
}

std::string launch_message(const std::vector<std::string>& args) {
  Json message = {{"args", args}, {"cwd", ""}};
  if (char* cwd = g_get_current_dir()) {
    message["cwd"] = cwd;
    g_free(cwd);
  }
  return message.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

Result<std::string> instance_folder(const std::string& identifier) {
  auto folder = open_instance_folder(identifier);
  if (!folder) return std::unexpected(folder.error());
  return folder->path;
}

namespace {

// Takes the guard in the held folder and listens for later launches.
SetupOutcome start_guard(App& app, HeldFolder folder, os::FileLock lock, SecondInstanceCallback on_second) {
  const std::string socket_path = folder.path + "/" + kSocketName;
  sockaddr_un addr;
  if (!fill_address(folder.socket_address(), addr)) return SetupFail{"The instance folder path is too long."};
  auto guard = std::make_shared<InstanceGuard>();
  guard->folder = std::move(folder);
  guard->lock = std::move(lock);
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
  guard->on_second = std::move(on_second);
  guard->source = g_unix_fd_add(guard->listen_fd, G_IO_IN, on_connection, guard.get());
  app.manage(guard);
  return SetupOk{};
}

}  // namespace

Plugin single_instance_plugin(std::string identifier, std::vector<std::string> args, SecondInstanceCallback on_second,
                              LaunchPatience patience) {
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.setup = [identifier = std::move(identifier), args = std::move(args), on_second = std::move(on_second),
                  patience](App& app) -> SetupOutcome {
    auto folder = open_instance_folder(identifier);
    if (!folder) return SetupFail{folder.error()};
    const std::string lock_path = folder->path + "/" + kLockName;
    sockaddr_un addr;
    if (!fill_address(folder->socket_address(), addr)) return SetupFail{"The instance folder path is too long."};
    const std::string message = launch_message(args);
    // This launch runs as the instance once it holds the lock. While another holds it,
    // the launch is handed over to that one; a hand-over that gets no answer (the
    // instance is starting or ending) is tried again, the lock first, so that a launch
    // made while the instance ends runs itself once the instance has gone. A launch
    // asked to end (an end signal, os/end_signals.h) stops trying at once, whatever it
    // is waiting for.
    const auto deadline = Clock::now() + patience.whole;
    for (;;) {
      // The lock file is opened again each time: one put in the place of a removed file
      // is the one the running instance holds.
      os::FileHandle lock_file(
          ::openat(folder->handle.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!lock_file) return SetupFail{"Cannot open the instance lock " + lock_path + "."};
      auto lock = os::try_lock(lock_file, os::LockMode::Exclusive);
      if (lock) return start_guard(app, std::move(*folder), std::move(*lock), on_second);
      if (lock.error().code != EWOULDBLOCK) return SetupFail{"Cannot lock the instance lock " + lock_path + "."};
      if (os::first_end_signal() != 0) return SetupExit{0};
      const HandOver outcome = hand_over(addr, message, patience, deadline);
      if (outcome == HandOver::Answered || outcome == HandOver::EndAsked) return SetupExit{0};
      if (outcome == HandOver::Stranger) {
        os::print_error("kestrune: the instance socket in %s is not of %s; nothing was sent to it.\n",
                        folder->path.c_str(), running_account().c_str());
        return SetupExit{0};
      }
      if (Clock::now() >= deadline) {
        os::print_error("kestrune: the running instance in %s did not answer.\n", folder->path.c_str());
        return SetupExit{0};
      }
      if (wait_for(-1, 0, std::min(Clock::now() + kLaunchRetry, deadline)) == Waited::EndAsked) return SetupExit{0};
    }
  };
  plugin.stop = [](App& app) {
    if (auto guard = app.state<InstanceGuard>()) guard->end();
  };
  plugin.clean_up = [](App& app) {
    if (auto guard = app.state<InstanceGuard>()) guard->end();
  };
  return plugin;
}

}  // namespace kestrune::shell
