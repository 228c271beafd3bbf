#include "os/run_mark.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "os/files.h"
#include "os/random.h"

namespace kestrune::os {

namespace fs = std::filesystem;

namespace {

// Looks at the name again after something outside the takers changed it meanwhile;
// beyond that the take gives up without a verdict.
constexpr int kAttempts = 8;

// The takers' turns at the folder: each holds it for a few system calls, so a taker
// waits for the turn only while another is at its steps, a millisecond apart at most
// about ten seconds (then: no verdict).
constexpr int kTurnTries = 10000;

// The file whose lock is the folder's turn, beside the marks. Never removed: a taker
// that locked a file no longer at this name would hold a turn nobody else waits for.
constexpr const char* kTurnName = "running.lock";

std::unexpected<IoError> error_of(int code) { return std::unexpected(io_error_from_errno(code)); }

// Errors of an open that tell what the item is, not that the system could not look:
// a link, a folder, a device or FIFO without a peer, a program being run.
bool item_cannot_carry_a_mark(int code) {
  return code == ELOOP || code == EISDIR || code == ENXIO || code == ENODEV || code == EACCES || code == EPERM ||
         code == ETXTBSY;
}

// The folder of a mark, open, and the mark's name in it. Every step of the take and
// the inspection goes through this descriptor, never through the folder's path again.
struct Folder {
  FileHandle fd;
  ItemMount where;
  std::string name;
};

IoResult<Folder> open_folder(const fs::path& mark, int flags) {
  fs::path parent = mark.parent_path();
  if (parent.empty()) parent = ".";
  Folder folder;
  folder.fd = FileHandle(::open(parent.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
  if (!folder.fd) return error_of(errno);
  if (!item_mount(folder.fd.get(), folder.where)) return error_of(errno);
  folder.name = mark.filename().string();
  return folder;
}

// "/proc/self/fd/N" for `fd`, in `out` (32 bytes). Async-signal-safe.
void descriptor_path(int fd, char* out) {
  const char prefix[] = "/proc/self/fd/";
  std::size_t at = 0;
  for (; prefix[at] != '\0'; ++at) out[at] = prefix[at];
  char digits[12];
  int count = 0;
  unsigned value = static_cast<unsigned>(fd);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && count < 11);
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

// Opens the turn file of the open folder for reading and writing (an exclusive lock of
// it needs that on NFS and CIFS), making it when it is missing. Only a plain file of
// the folder's own file system with this one name is opened: whatever else stands at
// the name (a link, a folder, a FIFO, a file with a second name) is neither opened nor
// followed, and the turn cannot be taken (EEXIST). The descriptor or -errno.
// Async-signal-safe.
int open_turn_file(int folder) {
  const int made = ::openat(folder, kTurnName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) return made;
  if (errno != EEXIST) return -errno;
  const int at = ::openat(folder, kTurnName, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (at < 0) return errno == ENOENT ? -EAGAIN : -errno;
  struct stat seen {};
  ItemMount where;
  ItemMount here;
  int result = -EEXIST;
  if (::fstat(at, &seen) != 0 || !item_mount(at, where) || !item_mount(folder, here)) {
    result = -errno;
  } else if (S_ISREG(seen.st_mode) && seen.st_nlink == 1 && on_same_mount(where, here)) {
    char self[32];
    descriptor_path(at, self);
    const int file = ::open(self, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
      result = -errno;
    } else {
      struct stat opened {};
      if (::fstat(file, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino) {
        result = file;
      } else {
        ::close(file);
        result = -EAGAIN;
      }
    }
  }
  ::close(at);
  return result;
}

// Locks or unlocks the whole open turn file (an open-file-description lock: the kind a
// run's mark is, so the turn is there wherever a mark can be held). 0 or the errno.
// Async-signal-safe.
int set_turn_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Takes the folder's turn: the turn file locked while it stands at its name, waiting
// for the taker at its steps. The locked descriptor, or -errno (ETIMEDOUT when another
// held the turn all along). Async-signal-safe.
int lock_folder(int folder) {
  for (int tries = 0;; ++tries) {
    if (tries >= kTurnTries) return -ETIMEDOUT;
    const int file = open_turn_file(folder);
    if (file == -EAGAIN) continue;  // changed while it was looked at
    if (file < 0) return file;
    for (;; ++tries) {
      const int refused = set_turn_lock(file, F_WRLCK);
      if (refused == 0) break;
      if ((refused != EAGAIN && refused != EACCES) || tries >= kTurnTries) {
        ::close(file);
        return refused == EAGAIN || refused == EACCES ? -ETIMEDOUT : -refused;
      }
      struct timespec pause {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
    struct stat held {};
    struct stat at_name {};
    if (::fstat(file, &held) == 0 && ::fstatat(folder, kTurnName, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == at_name.st_dev && held.st_ino == at_name.st_ino) {
      return file;
    }
    // Replaced meanwhile: the turn is the file at the name.
    set_turn_lock(file, F_UNLCK);
    ::close(file);
  }
}

// Lets the turn go: unlocked for every copy of the descriptor (a child forked meanwhile
// holds one until its exec), then closed. Async-signal-safe.
void unlock_folder(int turn) {
  set_turn_lock(turn, F_UNLCK);
  ::close(turn);
}

// The folder's turn, held while this lives.
class FolderTurn {
 public:
  explicit FolderTurn(int folder) {
    const int taken = lock_folder(folder);
    if (taken >= 0) {
      turn_ = taken;
    } else {
      error_ = -taken;
    }
  }
  FolderTurn(const FolderTurn&) = delete;
  FolderTurn& operator=(const FolderTurn&) = delete;
  ~FolderTurn() {
    if (turn_ >= 0) unlock_folder(turn_);
  }
  int error() const { return error_; }

 private:
  int turn_ = -1;
  int error_ = 0;
};

// Whether the name `name` in the open folder leads to the open file. Async-signal-safe.
bool named(int folder, const char* name, int fd) {
  struct stat held {};
  struct stat at_name {};
  return ::fstat(fd, &held) == 0 && ::fstatat(folder, name, &at_name, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == at_name.st_dev && held.st_ino == at_name.st_ino;
}

// Removes the name `name` of the open folder while it leads to the open file, which
// the caller holds the mark on, in the folder's turn: no taker changes the name
// between the look and the removal. Without the turn (the folder is held elsewhere for
// long) the file stays, unheld, for the next taker. Async-signal-safe.
void remove_named(int folder, const char* name, int fd) {
  const int turn = lock_folder(folder);
  if (turn < 0) return;
  if (named(folder, name, fd)) ::unlinkat(folder, name, 0);
  unlock_folder(turn);
}

void remove_named(const fs::path& mark, int fd) {
  auto folder = open_folder(mark, O_RDONLY);
  if (folder) remove_named(folder->fd.get(), folder->name.c_str(), fd);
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

// What stands at a mark's name: nothing; a file that can carry the mark (open); a file
// with another name that a run holds the mark on; an item that cannot carry a mark;
// a folder.
enum class Item { Missing, File, Held, Other, Folder };
struct Found {
  Item item = Item::Missing;
  FileHandle file;
  struct stat st {};
};

// The item at the mark's name, a file opened with `flags` (O_RDONLY to look, O_RDWR to
// lock) when it can carry the mark. It is first opened as a path alone, which opens
// nothing (no FIFO, no device); only a plain file of the folder's own mount with this
// one name is opened for itself. A file of this account whose mode keeps it from being
// opened (changed while its run holds it, or left so) gets its owner's read and write
// permission back through a descriptor of the file itself, never its name. A file with
// another name (a hard link) is no mark and nothing is changed through it: it is only
// asked whether a run holds it, so that a run's mark given another name after it was
// taken stays that run's.
IoResult<Found> look_at(const Folder& folder, int flags) {
  FileHandle at(::openat(folder.fd.get(), folder.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!at) {
    if (errno == ENOENT || errno == ENOTDIR) return Found{};
    return error_of(errno);
  }
  Found found;
  if (::fstat(at.get(), &found.st) != 0) return error_of(errno);
  found.item = Item::Other;
  if (S_ISDIR(found.st.st_mode)) {
    found.item = Item::Folder;
    return found;
  }
  ItemMount where;
  if (!item_mount(at.get(), where)) return error_of(errno);
  if (!S_ISREG(found.st.st_mode) || !on_same_mount(where, folder.where)) return found;
  const std::string self = "/proc/self/fd/" + std::to_string(at.get());
  if (found.st.st_nlink != 1) {
    FileHandle file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      if (item_cannot_carry_a_mark(errno)) return found;
      return error_of(errno);
    }
    auto in_the_way = lock_in_the_way(file.get());
    if (!in_the_way) return std::unexpected(in_the_way.error());
    if (*in_the_way == InTheWay::RunsMark) found.item = Item::Held;
    return found;
  }
  FileHandle file(::open(self.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
  if (!file && (errno == EACCES || errno == EPERM) && found.st.st_uid == ::geteuid()) {
    const mode_t usable = (found.st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (usable != (found.st.st_mode & 07777)) {
      if (::chmod(self.c_str(), usable) != 0) return error_of(errno);
      file = FileHandle(::open(self.c_str(), flags | O_NONBLOCK | O_CLOEXEC));
    }
  }
  if (!file) {
    if (item_cannot_carry_a_mark(errno)) return found;
    return error_of(errno);
  }
  found.item = Item::File;
  found.file = std::move(file);
  return found;
}

// Whether the mark's name still leads to the item that was looked at.
bool still_there(const Folder& folder, const struct stat& seen) {
  struct stat now {};
  return ::fstatat(folder.fd.get(), folder.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == seen.st_dev && now.st_ino == seen.st_ino;
}

// Moves the folder at the mark's name to a free name ".tmp" followed by six random
// characters, for its removal once the folder's turn is over. 0 or the errno.
int move_folder_aside(const Folder& folder, std::vector<std::string>& aside) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = random_text(6, alphabet);
    if (!random) return EIO;
    const std::string name = ".tmp" + *random;
    struct stat st {};
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return errno;
    if (::renameat(folder.fd.get(), folder.name.c_str(), folder.fd.get(), name.c_str()) != 0) return errno;
    aside.push_back(name);
    return 0;
  }
  return EEXIST;
}

// The take in the folder's turn. Nothing but the takers and the runs letting their own
// mark go (both in the folder's turn) changes the name, so what was looked at is what
// is changed, whatever the file system offers. Whatever stands at the name that is no
// run's mark is cleared out of the way: a file or link is removed, a folder moved
// aside (`aside`) for its removal after the turn.
IoResult<RunMark> take_in_turn(const Folder& folder, const fs::path& mark, std::vector<std::string>& aside) {
  const int at = folder.fd.get();
  const char* name = folder.name.c_str();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto found = look_at(folder, O_RDWR);
    if (!found) return std::unexpected(found.error());
    bool clear = false;
    switch (found->item) {
      case Item::Missing: {
        FileHandle made(::openat(at, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made) {
          if (errno == EEXIST) continue;
          return error_of(errno);
        }
        found->file = std::move(made);
        if (::fstat(found->file.get(), &found->st) != 0) return error_of(errno);
        break;
      }
      case Item::Held:
        return error_of(EWOULDBLOCK);
      case Item::File:
        break;
      case Item::Other:
        clear = true;
        break;
      case Item::Folder:
        if (!still_there(folder, found->st)) continue;
        if (const int moved = move_folder_aside(folder, aside); moved != 0 && moved != ENOENT) return error_of(moved);
        continue;
    }
    if (!clear) {
      const int refused = lock_whole(found->file.get());
      if (refused == 0) {
        if (named(at, name, found->file.get())) return RunMark(std::move(found->file), mark);
        continue;  // removed by its last run between the look and the lock
      }
      if (refused != EAGAIN && refused != EACCES) return error_of(refused);
      auto in_the_way = lock_in_the_way(found->file.get());
      if (!in_the_way) return std::unexpected(in_the_way.error());
      if (*in_the_way == InTheWay::RunsMark) return error_of(EWOULDBLOCK);
      if (*in_the_way == InTheWay::Nothing) continue;  // let go meanwhile
    }
    // No run's mark: out of the way with it. Its name goes; the item itself, and any
    // other name it has, stay as they are.
    if (still_there(folder, found->st) && ::unlinkat(at, name, 0) != 0 && errno != ENOENT) return error_of(errno);
  }
  return error_of(EBUSY);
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
  if (file_ && !handed_over_) remove_named(path_, file_.get());
  file_.reset();
  path_.clear();
  handed_over_ = false;
}

IoResult<RunMark> take_run_mark(const fs::path& mark) {
  auto folder = open_folder(mark, O_RDONLY);
  if (!folder) return std::unexpected(folder.error());
  std::vector<std::string> aside;
  IoResult<RunMark> taken = error_of(EBUSY);
  {
    FolderTurn turn(folder->fd.get());
    if (turn.error() != 0) return error_of(turn.error());
    taken = take_in_turn(*folder, mark, aside);
  }
  for (const std::string& name : aside) remove_item_on_its_mount(folder->fd.get(), name);
  return taken;
}

IoResult<bool> run_mark_held(const fs::path& mark) {
  auto folder = open_folder(mark, O_PATH);
  if (!folder) {
    if (folder.error().code == ENOENT || folder.error().code == ENOTDIR) return false;
    return std::unexpected(folder.error());
  }
  auto found = look_at(*folder, O_RDONLY);
  if (!found) return std::unexpected(found.error());
  if (found->item == Item::Held) return true;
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
  // The run is over: its mark file goes, in the folder's turn, while the keeper still
  // holds it.
  if (mark_path != nullptr) {
    char folder_path[4096];
    const char* name = mark_path;
    std::size_t folder_length = 0;
    for (const char* c = mark_path; *c != '\0'; ++c) {
      if (*c == '/') {
        name = c + 1;
        folder_length = static_cast<std::size_t>(c - mark_path);
      }
    }
    if (name != mark_path && folder_length == 0) folder_length = 1;  // in the root folder
    if (folder_length < sizeof folder_path) {
      if (name == mark_path) {
        folder_path[0] = '.';
        folder_length = 1;
      } else {
        for (std::size_t i = 0; i < folder_length; ++i) folder_path[i] = mark_path[i];
      }
      folder_path[folder_length] = '\0';
      const int folder = ::open(folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (folder >= 0) remove_named(folder, name, mark_fd);
    }
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  ::_exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

}  // namespace kestrune::os
