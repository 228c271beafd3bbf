#include "os/run_mark.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace kestrune::os {

namespace fs = std::filesystem;

namespace {

// Looks at the name again after a mark was let go or removed meanwhile; beyond that, a
// name that keeps changing is taken for another run's.
constexpr int kAttempts = 8;

std::unexpected<IoError> error_of(int code) { return std::unexpected(io_error_from_errno(code)); }

// Errors of an open that tell what the item is, not that the system could not look:
// a link, a folder, a device or FIFO without a peer, a program being run.
bool item_cannot_carry_a_mark(int code) {
  return code == ELOOP || code == EISDIR || code == ENXIO || code == ENODEV || code == EACCES || code == EPERM ||
         code == ETXTBSY;
}

// What stands at a mark's name: nothing, a file (open), or an item that cannot carry a
// mark.
enum class Item { Missing, File, Other };
struct Found {
  Item item = Item::Missing;
  FileHandle file;
};

// A file of this account whose mode keeps it from being opened (changed while its run
// holds it, or left so): its owner's read and write permission is put back through a
// descriptor of the item itself, never its name, and that same file is opened. A file of
// another account is no mark of this account's runs.
IoResult<Found> open_with_mode_put_back(const fs::path& mark, int flags) {
  FileHandle at(::open(mark.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) {
    if (errno == ENOENT || errno == ENOTDIR) return Found{};
    return error_of(errno);
  }
  struct stat st {};
  if (::fstat(at.get(), &st) != 0) return error_of(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return Found{Item::Other, {}};
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  const mode_t usable = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
  if (usable != (st.st_mode & 07777) && ::chmod(self.c_str(), usable) != 0) return error_of(errno);
  FileHandle file(::open(self.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (item_cannot_carry_a_mark(errno)) return Found{Item::Other, {}};
    return error_of(errno);
  }
  return Found{Item::File, std::move(file)};
}

// The item at `mark`, a file opened with `flags` (O_RDONLY to look, O_RDWR to lock).
IoResult<Found> look_at(const fs::path& mark, int flags) {
  FileHandle file(::open(mark.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) return Found{};
    if (code == EACCES || code == EPERM) return open_with_mode_put_back(mark, flags);
    if (item_cannot_carry_a_mark(code)) return Found{Item::Other, {}};
    return error_of(code);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_of(errno);
  if (!S_ISREG(st.st_mode)) return Found{Item::Other, {}};
  return Found{Item::File, std::move(file)};
}

// Locks the whole open file exclusively, without waiting: 0 or the errno.
int lock_whole(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// What would stand in the way of a run's mark on the open file.
enum class InTheWay { Nothing, RunsMark, OtherLock };
IoResult<InTheWay> lock_in_the_way(int fd) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (errno != EINTR) return error_of(errno);
  }
  if (probe.l_type == F_UNLCK) return InTheWay::Nothing;
  // A run's mark is an exclusive open-file-description lock (no process owns one) of the
  // whole file. Read locks (a backup or sync tool's), a process's own lock and a lock of
  // a part of the file are some other program's.
  if (probe.l_type == F_WRLCK && probe.l_pid == -1 && probe.l_start == 0 && probe.l_len == 0) {
    return InTheWay::RunsMark;
  }
  return InTheWay::OtherLock;
}

// Whether the name `path` still leads to the open file. Async-signal-safe.
bool still_named(int fd, const char* path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Removes the name `path` while it leads to the open file, which the caller holds the
// mark on. Async-signal-safe.
void unlink_if_named(int fd, const char* path) {
  if (still_named(fd, path)) ::unlink(path);
}

// Removes what stands at `path`: a file or link, or a folder with whatever it holds
// (links in it are removed, never followed).
void remove_item(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Puts a fresh, locked mark file in place of the item at `mark`, which is no run's mark.
// The two change places in one step, so the name never stands empty for another taker
// to fill; the item, now under the fresh file's temporary name, is looked at again, and
// a run that took it as its mark meanwhile gets its name back. An empty mark: look at
// the name again.
IoResult<RunMark> put_fresh_mark(const fs::path& mark) {
  auto fresh = create_temporary_file(mark.parent_path());
  if (!fresh) return std::unexpected(fresh.error());
  const fs::path aside = fresh->path;
  if (const int refused = lock_whole(fresh->handle.get()); refused != 0) {
    ::unlink(aside.c_str());
    return error_of(refused);
  }
  if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, mark.c_str(), RENAME_EXCHANGE) != 0) {
    const int code = errno;
    ::unlink(aside.c_str());
    if (code == ENOENT) return RunMark();  // gone meanwhile
    return error_of(code);
  }
  auto old = look_at(aside, O_RDONLY);
  IoResult<InTheWay> in_the_way = InTheWay::Nothing;
  if (!old) {
    in_the_way = std::unexpected(old.error());
  } else if (old->item == Item::File) {
    in_the_way = lock_in_the_way(old->file.get());
  }
  if (!in_the_way || *in_the_way == InTheWay::RunsMark) {
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, mark.c_str(), RENAME_EXCHANGE) == 0) ::unlink(aside.c_str());
    if (!in_the_way) return std::unexpected(in_the_way.error());
    return error_of(EWOULDBLOCK);
  }
  remove_item(aside);
  RunMark taken(std::move(fresh->handle), mark);
  if (!still_named(taken.get(), mark.c_str())) return RunMark();  // another taker's exchange
  return taken;
}

}  // namespace

RunMark::RunMark(RunMark&& other) noexcept
    : file_(std::move(other.file_)),
      path_(std::move(other.path_)),
      handed_over_(std::exchange(other.handed_over_, false)) {}

RunMark& RunMark::operator=(RunMark&& other) noexcept {
  if (this != &other) {
    reset();
    file_ = std::move(other.file_);
    path_ = std::move(other.path_);
    handed_over_ = std::exchange(other.handed_over_, false);
  }
  return *this;
}

void RunMark::reset() {
  if (file_ && !handed_over_) unlink_if_named(file_.get(), path_.c_str());
  file_.reset();
  path_.clear();
  handed_over_ = false;
}

IoResult<RunMark> take_run_mark(const fs::path& mark) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto found = look_at(mark, O_RDWR);
    if (!found) return std::unexpected(found.error());
    if (found->item == Item::Missing) {
      FileHandle made(::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!made) {
        if (errno == EEXIST) continue;
        return error_of(errno);
      }
      found->file = std::move(made);
    } else if (found->item == Item::Other) {
      auto fresh = put_fresh_mark(mark);
      if (!fresh || *fresh) return fresh;
      continue;
    }
    const int refused = lock_whole(found->file.get());
    if (refused == 0) {
      RunMark taken(std::move(found->file), mark);
      // Its last run may have removed the file between the open and the lock.
      if (still_named(taken.get(), mark.c_str())) return taken;
      continue;
    }
    if (refused != EAGAIN && refused != EACCES) return error_of(refused);
    auto in_the_way = lock_in_the_way(found->file.get());
    if (!in_the_way) return std::unexpected(in_the_way.error());
    if (*in_the_way == InTheWay::RunsMark) return error_of(EWOULDBLOCK);
    if (*in_the_way == InTheWay::Nothing) continue;  // let go meanwhile
    auto fresh = put_fresh_mark(mark);
    if (!fresh || *fresh) return fresh;
  }
  return error_of(EWOULDBLOCK);
}

IoResult<bool> run_mark_held(const fs::path& mark) {
  auto found = look_at(mark, O_RDONLY);
  if (!found) return std::unexpected(found.error());
  if (found->item != Item::File) return false;
  auto in_the_way = lock_in_the_way(found->file.get());
  if (!in_the_way) return std::unexpected(in_the_way.error());
  return *in_the_way == InTheWay::RunsMark;
}

IoResult<bool> remove_idle_run_mark(const fs::path& mark) {
  struct stat st {};
  if (::lstat(mark.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return error_of(errno);
  }
  auto taken = take_run_mark(mark);
  if (!taken) {
    if (taken.error().code == EWOULDBLOCK) return false;
    return std::unexpected(taken.error());
  }
  taken->reset();
  return true;
}

int split_off_keeper(int mark_fd, const char* mark_path) {
  // Not fork(): this is the child of a program that may have many threads, and fork()
  // would run the program's fork handlers here; _Fork() runs none.
  const pid_t program = ::_Fork();
  if (program < 0) return errno;
  if (program == 0) return 0;
  // The keeper ends with the program alone: the signals that end a process on request
  // (a terminal's, a service manager's stop) are the program's to receive, not its own.
  struct sigaction ignored {};
  ignored.sa_handler = SIG_IGN;
  for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2}) {
    ::sigaction(signal, &ignored, nullptr);
  }
  // The keeper holds the mark and nothing else.
  const bool below = mark_fd == 0 || ::syscall(SYS_close_range, 0u, static_cast<unsigned>(mark_fd - 1), 0u) == 0;
  const bool above = ::syscall(SYS_close_range, static_cast<unsigned>(mark_fd + 1), ~0u, 0u) == 0;
  if (!below || !above) {
    for (int fd = 0; fd < (1 << 16); ++fd) {
      if (fd != mark_fd) ::close(fd);
    }
  }
  int status = 0;
  while (::waitpid(program, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(125);
  }
  // The run is over: its mark file goes, while the keeper still holds it.
  if (mark_path != nullptr) unlink_if_named(mark_fd, mark_path);
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace kestrune::os
