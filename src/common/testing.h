#pragma once

// Small helpers for the test programs (never linked into the programs themselves).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace kestrune::testing {

// Runs the program `argv[0]` (looked up on PATH when it names no folder) with the
// arguments that follow, without a shell, its input empty and its output discarded;
// its exit code, or -1 when it could not start or did not exit.
inline int run_quietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh folder below the temporary directory, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kestrune-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Items that a reader of files the program does not own must refuse at once, never
// waiting on them nor reading them without end: a FIFO nobody writes, a link to
// /dev/zero, a folder, and a regular file of `oversized` bytes (one past the reader's cap).
struct HostileFile {
  std::string name;
  std::filesystem::path path;
};
inline std::vector<HostileFile> make_hostile_files(const std::filesystem::path& folder, std::size_t oversized) {
  std::filesystem::create_directories(folder);
  std::vector<HostileFile> items = {{"FIFO", folder / "fifo"},
                                    {"link to /dev/zero", folder / "zero"},
                                    {"folder", folder / "folder"},
                                    {"file over the cap", folder / "oversized"}};
  ::mkfifo(items[0].path.c_str(), 0600);
  std::filesystem::create_symlink("/dev/zero", items[1].path);
  std::filesystem::create_directory(items[2].path);
  std::ofstream(items[3].path).close();
  std::filesystem::resize_file(items[3].path, oversized);
  return items;
}

// Runs `fn` on a thread of its own and gives its value, or nothing when it has not
// returned within `limit` (the thread is then left behind, blocked). For calls that
// must never block.
template <typename F>
auto returns_within(std::chrono::milliseconds limit, F fn) -> std::optional<decltype(fn())> {
  using T = decltype(fn());
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, fn = std::move(fn)]() mutable {
    T value = fn();
    std::lock_guard lock(slot->mu);
    slot->value = std::move(value);
    slot->cv.notify_all();
  }).detach();
  std::unique_lock lock(slot->mu);
  slot->cv.wait_for(lock, limit, [&] { return slot->value.has_value(); });
  return std::move(slot->value);
}

// Waits until `done()` holds, looking again whenever something in the folder of `file`
// changes (the folder must exist), up to `limit` as a safety net; whether it held.
template <typename Done>
bool wait_for_file(const std::filesystem::path& file, Done done,
                   std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return done();
  const std::filesystem::path folder = file.parent_path().empty() ? "." : file.parent_path();
  if (::inotify_add_watch(watch, folder.c_str(),
                          IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_ATTRIB) < 0) {
    ::close(watch);
    return done();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool held = false;
  while (!(held = done())) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd event{watch, POLLIN, 0};
    if (::poll(&event, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[4096];
    while (::read(watch, buffer, sizeof buffer) > 0) {
    }
  }
  ::close(watch);
  return held;
}

// The lines of `file` once it holds at least `count` (what it holds when the wait ends).
inline std::vector<std::string> wait_for_lines(const std::filesystem::path& file, std::size_t count,
                                               std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  std::vector<std::string> lines;
  wait_for_file(file, [&] { return (lines = read_lines(file)).size() >= count; }, limit);
  return lines;
}

// The process id a child writes to `file` (a whole line), waiting up to a minute for
// it; 0 when none came.
inline pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  wait_for_file(file, [&] {
    std::ifstream in(file);
    std::string line;
    pid = 0;
    return std::getline(in, line) && !in.eof() && (std::istringstream(line) >> pid) && pid > 0;
  });
  return pid > 0 ? pid : 0;
}

// Waits until the process has ended (a zombie counts as ended; it need not be ours to
// reap), up to `limit` as a safety net; whether it ended.
inline bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (handle < 0) return errno == ESRCH;
  pollfd event{handle, POLLIN, 0};
  int ready = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ready = ::poll(&event, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  ::close(handle);
  return ready > 0;
}

// The lines a child writes to a pipe, collected by a thread of their own until the pipe
// closes. The pipe's owner closes it (ends the child) before this goes away: the
// destructor waits for the thread.
class PipeLines {
 public:
  // `on_line` (optional) sees every line as it comes, on the reading thread.
  explicit PipeLines(int fd, std::function<void(const std::string&)> on_line = {})
      : on_line_(std::move(on_line)), reader_([this, fd] { read(fd); }) {}
  ~PipeLines() {
    if (reader_.joinable()) reader_.join();
  }
  PipeLines(const PipeLines&) = delete;
  PipeLines& operator=(const PipeLines&) = delete;

  // Waits until `done(lines, closed)` holds, up to `limit` as a safety net; whether it
  // held. `done` runs under the lock and sees every line so far.
  template <typename Done>
  bool wait(std::chrono::milliseconds limit, Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(lines_, closed_); });
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  void read(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        lines_.push_back(pending.substr(0, end));
        if (on_line_) on_line_(lines_.back());
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  std::function<void(const std::string&)> on_line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread reader_;  // last: starts once everything it uses is ready
};

}  // namespace kestrune::testing
