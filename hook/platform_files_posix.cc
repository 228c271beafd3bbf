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

// Root makes no folder inside a folder of another account: a hook started as root with
// a user's environment would otherwise leave folders there that keep that account's own
// later receipts out. An existing folder is the descriptor's choice and takes the
// receipt whoever owns it. The real folder to work in, or the refusal.
Result<std::string> receipt_folder(const std::string& folder) {
  auto owned = os::check_folder_owner(folder, os::FolderUse::NewFolders);
  if (owned) return owned->string();
  if (owned.error().error != 0) return os_failure(owned.error().error);
  return fail("folder " + owned.error().folder.string() + " belongs to account " +
              std::to_string(owned.error().owner));
}

}  // namespace

Result<File> open_for_read(const std::string& path) {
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

Result<std::string> create_folders(const std::string& named) {
  if (named.empty()) return os_failure(ENOENT);
  auto real = receipt_folder(named);
  if (!real) return real;
  const std::string& path = *real;
  std::string partial;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    pos = slash + 1;
    if (partial.empty() || partial == "/") continue;
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return os_failure(errno);
  }
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return os_failure(errno);
  if (!S_ISDIR(st.st_mode)) return os_failure(ENOTDIR);
  return path;
}

Result<std::size_t> count_entries(const std::string& path, std::size_t limit) {
  DIR* dir = opendir(path.c_str());
  if (!dir) return os_failure(errno);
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

Status create_new_file(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return os_failure(errno);
  close(fd);
  return {};
}

}  // namespace kestrune::hook::platform
