#include "os/run_mark.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace kestrune::os {

namespace fs = std::filesystem;

namespace {

std::unexpected<IoError> error_of(int code) { return std::unexpected(io_error_from_errno(code)); }

// Errors of an open that tell what the item is, not that the system could not look:
// nothing there, a link, a folder, a device or FIFO without a peer, no permission.
bool item_cannot_carry_a_mark(int code) {
  return code == ENOENT || code == ELOOP || code == EISDIR || code == ENXIO || code == ENODEV || code == EACCES ||
         code == EPERM || code == ENOTDIR || code == ETXTBSY;
}

// The lock that stands in the way of a read lock of the whole file: none (F_UNLCK), or
// a write lock with the process that holds it (-1 for an open-file-description lock).
IoResult<struct flock> lock_in_the_way(int fd) {
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (errno != EINTR) return error_of(errno);
  }
  return probe;
}

// The mark file opened for writing, when the item at `mark` can carry the mark.
IoResult<FileHandle> open_mark(const fs::path& mark) {
  FileHandle file(::open(mark.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!file) return error_of(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_of(errno);
  if (!S_ISREG(st.st_mode)) return error_of(EISDIR);  // not a file: it is in the way
  return file;
}

// Removes what stands at `mark` (a file, a link, an empty folder).
bool clear_the_way(const fs::path& mark) {
  return ::unlink(mark.c_str()) == 0 || errno == ENOENT || ::rmdir(mark.c_str()) == 0;
}

}  // namespace

IoResult<FileHandle> take_run_mark(const fs::path& mark) {
  for (int attempt = 0;; ++attempt) {
    auto file = open_mark(mark);
    if (!file) {
      if (attempt > 0 || !item_cannot_carry_a_mark(file.error().code) || !clear_the_way(mark)) return file;
      continue;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int taken = 0;
    while ((taken = ::fcntl(file->get(), F_OFD_SETLK, &lock)) != 0 && errno == EINTR) {
    }
    if (taken == 0) return file;
    const int refused = errno;
    if (refused != EAGAIN && refused != EACCES) return error_of(refused);
    // Another run's mark is an open-file-description lock. A process lock (a plain
    // fcntl lock of some other program) is no run of ours: a fresh file takes the mark.
    auto in_the_way = lock_in_the_way(file->get());
    if (!in_the_way) return std::unexpected(in_the_way.error());
    if (in_the_way->l_type == F_UNLCK && attempt == 0) continue;  // let go meanwhile
    if (in_the_way->l_pid == -1 || attempt > 0 || !clear_the_way(mark)) return error_of(EWOULDBLOCK);
  }
}

IoResult<bool> run_mark_held(const fs::path& mark) {
  FileHandle file(::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (item_cannot_carry_a_mark(errno)) return false;
    return error_of(errno);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return error_of(errno);
  if (!S_ISREG(st.st_mode)) return false;
  auto in_the_way = lock_in_the_way(file.get());
  if (!in_the_way) return std::unexpected(in_the_way.error());
  // Only a run's mark, an exclusive open-file-description lock; read locks (a backup
  // tool's) never stand in the way of the probe, and a process lock is no run's mark.
  return in_the_way->l_type == F_WRLCK && in_the_way->l_pid == -1;
}

int split_off_keeper(int mark_fd) {
  const pid_t program = ::fork();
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
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace kestrune::os
