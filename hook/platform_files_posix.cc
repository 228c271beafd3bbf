// Linux implementation of the hook's files: the descriptor and configuration it reads,
// the folders and empty files of its receipts.
#include "hook/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "hook/platform_posix.h"
#include "os/account_folders.h"
#include "os/file_read.h"

namespace kestrune::hook::platform {
using namespace detail;

namespace {

// A failure of the shared file reader in the hook's form: the system's error text, or
// the reader's own text.
std::string read_error_text(const os::IoError& error) { return error.code != 0 ? os_error(error.code) : error.text; }

// Root makes no folder inside a folder of another account, and follows no link that
// another account made: a hook started as root with a user's environment would
// otherwise leave folders there that keep that account's own later receipts out, or its
// receipt in a third account's folder. An existing folder is the descriptor's choice and
// takes the receipt whoever owns it.
std::string refusal_text(const os::FolderRefusal& refusal) {
  if (refusal.error != 0) return os_error(refusal.error);
  return "folder " + refusal.folder.string() + " belongs to account " + std::to_string(refusal.owner);
}

}  // namespace

Result<File> open_for_read(const std::string& path) {
  if (has_nul(path)) return fail(kNulInPathText);
  auto fd = os::open_regular_file(path, os::FinalLink::Follow);
  if (!fd) return fail(read_error_text(fd.error()));
  return *fd;
}

Result<std::string> read_whole_file(File file, std::size_t limit, std::string_view oversized) {
  auto bytes = os::read_open_file(file, limit);
  if (!bytes) return fail(bytes.error().oversized() ? std::string(oversized) : read_error_text(bytes.error()));
  return std::move(*bytes);
}

void close_file(File file) {
  if (file >= 0) close(file);
}

Result<std::uint32_t> file_owner(File file) {
  struct stat st{};
  if (fstat(file, &st) != 0) return os_failure(errno);
  return static_cast<std::uint32_t>(st.st_uid);
}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Folder::~Folder() {
  if (handle_ >= 0) close(handle_);
}

Result<Folder> create_folders(const std::string& named) {
  if (named.empty()) return os_failure(ENOENT);
  if (has_nul(named)) return fail(kNulInPathText);
  auto held = os::make_folders(named, os::FolderUse::NewFolders, 0777);
  if (!held) return fail(refusal_text(held.error()));
  const int dir = fcntl(held->fd(), F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return os_failure(errno);
  return Folder(dir);
}

Result<std::size_t> count_entries(const Folder& folder, std::size_t limit) {
  const int fd = openat(folder.handle(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_failure(errno);
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int code = errno;
    close(fd);
    return os_failure(code);
  }
  std::size_t count = 0;
  errno = 0;
  while (count < limit) {
    dirent* entry = readdir(dir);
    if (!entry) break;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    ++count;
  }
  int code = errno;
  closedir(dir);
  if (count < limit && code != 0) return os_failure(code);
  return count;
}

Status create_new_file(const Folder& folder, const std::string& name) {
  if (has_nul(name)) return fail(kNulInPathText);
  int fd = openat(folder.handle(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_failure(errno);
  close(fd);
  return {};
}

}  // namespace kestrune::hook::platform
