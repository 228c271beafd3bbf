#include "os/files.h"
#include "os/random.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kestrune::os {

namespace fs = std::filesystem;

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

int FileHandle::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void FileHandle::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(io_error_from_errno(errno)); }

// "a/b/" names the same item as "a/b", but lstat would follow a link at "b".
fs::path without_trailing_separator(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

PathLinks find_link_on_path(const fs::path& path) {
  fs::path item = without_trailing_separator(path);
  while (!item.empty()) {
    struct stat st {};
    if (::lstat(item.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return PathLinks::Link;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      // ENOTDIR: an ancestor is a plain file, so this item does not exist.
      return PathLinks::CannotInspect;
    }
    fs::path parent = item.parent_path();
    if (parent == item) break;  // the root
    item = std::move(parent);
  }
  return PathLinks::None;
}

bool item_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

IoResult<FileHandle> open_or_create_no_follow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return last_error();
  return FileHandle(fd);
}

IoResult<FileHandle> open_read_no_follow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return last_error();
  return FileHandle(fd);
}

bool failure_tells_what_the_item_is(const IoError& error) {
  switch (error.code) {
    case 0:
    case EFBIG:
    case ENOENT:
    case ELOOP:
    case EISDIR:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EACCES:
    case EPERM:
      return true;
    default:
      return false;
  }
}

IoResult<void> check_plain_file(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) > limit) {
    return std::unexpected(IoError{0, "unsafe updater file"});
  }
  return {};
}

IoResult<std::string> read_bounded(int fd, std::uint64_t limit) {
  auto bytes = read_open_file(fd, limit);
  if (!bytes && bytes.error().oversized()) return std::unexpected(IoError{0, "oversized updater file"});
  return bytes;
}

IoResult<TemporaryFile> create_temporary_file(const fs::path& folder) {
  static constexpr std::string_view alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // A taken name is replaced by another; a few tries make a clash vanishingly rare.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto random = random_text(6, alphabet);
    if (!random) return std::unexpected(IoError{0, random.error()});
    fs::path path = folder / (".tmp" + *random);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TemporaryFile{FileHandle(fd), std::move(path)};
    if (errno != EEXIST) return last_error();
  }
  return std::unexpected(io_error_from_errno(EEXIST));
}

IoResult<void> write_in_pieces(int fd, std::string_view bytes, std::size_t piece) {
  piece = std::max<std::size_t>(piece, 1);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), piece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> sync_file(int fd) {
  if (::fsync(fd) != 0) return last_error();
  return {};
}

IoResult<FileStamp> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) ||
      length > static_cast<std::uint64_t>(INT64_MAX) - offset) {
    return;
  }
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

namespace {

// Makes a finished rename durable. Best effort: the rename itself already happened.
void sync_folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

IoResult<void> rename_replacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  sync_folder_of(to);
  return {};
}

namespace {

// Moves the folder `from` to `to` where the file system refuses a rename that must not
// replace. The new name is taken first by making an empty folder there, which fails
// with EEXIST when anything has that name; a plain rename then replaces only that
// folder of our own. Something that fills the made folder meanwhile makes the rename
// fail (ENOTEMPTY), which is the same answer: the name is taken. The made folder goes
// again on a failure, but only while it is still the one made and still empty.
IoResult<void> move_folder_no_replace(const fs::path& from, const fs::path& to) {
  if (::mkdir(to.c_str(), 0700) != 0) return last_error();
  struct stat made {};
  const bool seen = ::lstat(to.c_str(), &made) == 0;
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int failed = errno == ENOTEMPTY ? EEXIST : errno;
  struct stat now {};
  if (seen && ::lstat(to.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino) {
    ::rmdir(to.c_str());  // fails, and keeps it, when anything was put in it
  }
  return std::unexpected(io_error_from_errno(failed));
}

}  // namespace

IoResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system that cannot honour the request (FUSE, NFS) refuses it with EINVAL. A
    // file then gets its new name as a second link, which never replaces an item there,
    // and loses the old one; a folder takes its new name as an empty folder first.
    if (errno != EINVAL) return last_error();
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) {
      if (auto moved = move_folder_no_replace(from, to); !moved) return moved;
    } else {
      if (::link(from.c_str(), to.c_str()) != 0) return last_error();
      if (::unlink(from.c_str()) != 0) {
        auto failed = last_error();
        ::unlink(to.c_str());
        return failed;
      }
    }
  }
  sync_folder_of(to);
  return {};
}

void remove_file_quietly(const fs::path& path) { ::unlink(path.c_str()); }

namespace {

constexpr int kRemovalDepth = 64;

void remove_below(int parent, const std::string& name, const ItemMount& parent_mount, int depth) {
  FileHandle dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOTDIR || errno == ELOOP) ::unlinkat(parent, name.c_str(), 0);
    return;
  }
  ItemMount here;
  if (!item_mount(dir.get(), here) || !on_same_mount(here, parent_mount) || depth >= kRemovalDepth) return;
  std::vector<std::string> names;
  {
    const int listed = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0) return;
    DIR* stream = ::fdopendir(listed);
    if (stream == nullptr) {
      ::close(listed);
      return;
    }
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
    }
    ::closedir(stream);
  }
  for (const std::string& inner : names) remove_below(dir.get(), inner, here, depth + 1);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

void remove_item_on_its_mount(int folder, const std::string& name) {
  ItemMount mount;
  if (!item_mount(folder, mount)) return;
  remove_below(folder, name, mount, 0);
}

void remove_item_on_its_mount(const fs::path& path) {
  fs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  FileHandle folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) remove_item_on_its_mount(folder.get(), path.filename().string());
}

namespace {

constexpr unsigned kMayRun = 0x0010U;     // MFD_EXEC
constexpr int kSealAgainstRunning = 0x0020;  // F_SEAL_EXEC

// A memory file that may be sealed and, when `runnable`, may be run; none where the
// system gives none (errno tells why). Systems since Linux 6.3 want to be told that a
// memory file may be run: older ones refuse the request they do not know (EINVAL), and
// hardened ones refuse to make such a file at all (EACCES with vm.memfd_noexec=2). A
// memory file made without the request may be run on older systems; newer ones seal
// it against running.
FileHandle memory_file(bool runnable) {
  FileHandle file(::memfd_create("kestrune-checked", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMayRun));
  if (file) return file;
  const int refused = errno;
  file = FileHandle(::memfd_create("kestrune-checked", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file || !runnable) return file;
  const int seals = ::fcntl(file.get(), F_GET_SEALS);
  if (seals < 0 || (seals & kSealAgainstRunning) != 0) {
    errno = refused;
    return FileHandle();
  }
  return file;
}

// Copies the bytes of `fd`, at most `limit`, to the start of `copy`.
IoResult<void> copy_bytes(int fd, int copy, std::uint64_t limit) {
  std::string piece(std::size_t{1} << 20, '\0');
  std::uint64_t copied = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), static_cast<off_t>(copied));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    copied += static_cast<std::uint64_t>(n);
    if (copied > limit) return std::unexpected(io_error_from_errno(EFBIG));
    if (auto written = write_in_pieces(copy, std::string_view(piece.data(), static_cast<std::size_t>(n)), piece.size());
        !written) {
      return written;
    }
  }
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The copy of a file that may be run, where no memory file may be run: a file with no
// name in the original's folder, which loses its write permission once written and is
// then held through a descriptor that may only read.
IoResult<FileHandle> unnamed_copy(int fd, const struct stat& source, std::uint64_t limit) {
  std::error_code error;
  const fs::path original = fs::read_symlink(descriptor_path(fd), error);
  if (error || !original.is_absolute()) return std::unexpected(io_error_from_errno(ENOENT));
  FileHandle written(::open(original.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0700));
  if (!written) return last_error();
  if (auto copied = copy_bytes(fd, written.get(), limit); !copied) return std::unexpected(copied.error());
  if (::fchmod(written.get(), source.st_mode & 0555) != 0) return last_error();
  FileHandle reader(::open(descriptor_path(written.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) return last_error();
  // `written` closes here: the copy has no writer left, so it may also be started.
  return reader;
}

}  // namespace

IoResult<FileHandle> sealed_copy(int fd, std::uint64_t limit) {
  struct stat source {};
  if (::fstat(fd, &source) != 0) return last_error();
  if (!S_ISREG(source.st_mode)) return std::unexpected(IoError{0, kNotRegularFileText});
  const bool runnable = (source.st_mode & 0111) != 0;
  FileHandle copy = memory_file(runnable);
  if (!copy) return runnable ? unnamed_copy(fd, source, limit) : last_error();
  if (auto copied = copy_bytes(fd, copy.get(), limit); !copied) return std::unexpected(copied.error());
  if (::fchmod(copy.get(), source.st_mode & 0777) != 0) return last_error();
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return last_error();
  }
  if (::lseek(copy.get(), 0, SEEK_SET) != 0) return last_error();
  return copy;
}

IoResult<void> write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  auto temporary = create_temporary_file(folder);
  if (!temporary) return std::unexpected(temporary.error());
  auto written = write_in_pieces(temporary->handle.get(), bytes);
  if (written) written = sync_file(temporary->handle.get());
  if (written && ::fchmod(temporary->handle.get(), mode) != 0) written = last_error();
  if (written) written = rename_replacing(temporary->path, target);
  if (!written) {
    temporary->handle.reset();
    remove_file_quietly(temporary->path);
    return written;
  }
  return {};
}

namespace {

// An access ACL in its extended-attribute form: a 4-byte version, then 8-byte
// entries. Owner, group and others are the three entries every file has.
constexpr std::size_t kAclHeaderBytes = 4;
constexpr std::size_t kAclEntryBytes = 8;
constexpr std::size_t kBaseAclEntries = 3;

// -1 when the attribute cannot be read for a reason other than its absence.
int acl_entry_count(const fs::path& path, const char* name) {
  std::array<char, 4096> buffer{};
  const ssize_t n = ::lgetxattr(path.c_str(), name, buffer.data(), buffer.size());
  if (n < 0) return (errno == ENODATA || errno == ENOTSUP) ? 0 : -1;
  if (static_cast<std::size_t>(n) < kAclHeaderBytes) return 0;
  return static_cast<int>((static_cast<std::size_t>(n) - kAclHeaderBytes) / kAclEntryBytes);
}

}  // namespace

IoResult<Ownership> inspect_ownership(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  const int access_entries = acl_entry_count(path, "system.posix_acl_access");
  const int default_entries = S_ISDIR(st.st_mode) ? acl_entry_count(path, "system.posix_acl_default") : 0;
  if (access_entries < 0 || default_entries < 0) return last_error();
  return Ownership{st.st_uid, static_cast<mode_t>(st.st_mode & 07777),
                   access_entries > static_cast<int>(kBaseAclEntries) || default_entries > 0};
}

bool item_mount(int fd, ItemMount& where) {
  struct statx seen {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &seen) == 0) {
    where.device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
    where.has_mount = (seen.stx_mask & STATX_MNT_ID) != 0;
    where.mount = seen.stx_mnt_id;
    return true;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  where.device = st.st_dev;
  where.has_mount = false;
  return true;
}

bool on_same_mount(const ItemMount& a, const ItemMount& b) {
  return a.device == b.device && (!a.has_mount || !b.has_mount || a.mount == b.mount);
}

}  // namespace kestrune::os
