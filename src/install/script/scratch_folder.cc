#include "install/script/scratch_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "os/process.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScratchPrefix = "kestrune-update-";
constexpr const char* kOwnerLockName = "owner.lock";
// The lock file's name until it is locked.
constexpr const char* kOwnerLockDraftName = "owner.new";
// The script writes plain files into its folder; deeper trees are not its own and stay.
constexpr int kRemovalDepth = 8;

bool same_item(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes what the open folder `folder` holds, but `keep` when set. True when it is
// empty but for that.
bool remove_contents(int folder, const char* keep, int depth) {
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (keep != nullptr && name == keep)) continue;
    names.emplace_back(name);
  }
  ::closedir(listing);
  bool empty = true;
  for (const std::string& name : names) {
    if (::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) {
      empty = false;
      continue;
    }
    const os::FileHandle inner(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner || depth <= 0 || !remove_contents(inner.get(), nullptr, depth - 1) ||
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
      empty = false;
    }
  }
  return empty;
}

// The lock file of a new folder, locked before it has its name.
os::FileLock lock_new_folder(int folder) {
  os::FileHandle draft(
      ::openat(folder, kOwnerLockDraftName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!draft) return {};
  auto lock = os::try_lock(draft, os::LockMode::Exclusive);
  if (!lock || ::renameat(folder, kOwnerLockDraftName, folder, kOwnerLockName) != 0) {
    ::unlinkat(folder, kOwnerLockDraftName, 0);
    return {};
  }
  return std::move(*lock);
}

// Removes the folder when it is an abandoned scratch folder.
void remove_when_abandoned(const fs::path& folder_path) {
  const os::FileHandle folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat folder_seen {};
  if (!folder || ::fstat(folder.get(), &folder_seen) != 0 || folder_seen.st_uid != ::geteuid()) return;
  // Only a plain file is opened (nothing that opening could set going), and only the one examined.
  struct stat listed {};
  if (::fstatat(folder.get(), kOwnerLockName, &listed, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(listed.st_mode)) return;
  os::FileHandle owner(::openat(folder.get(), kOwnerLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat owner_seen {};
  if (!owner || ::fstat(owner.get(), &owner_seen) != 0 || !same_item(listed, owner_seen)) return;
  // Held: its maker still works in it. Any other failure tells nothing either.
  auto lock = os::try_lock(owner, os::LockMode::Exclusive);
  if (!lock) return;
  // The lock file goes last: until then no other process can take this folder for an
  // abandoned one, and once it has gone none takes it for one.
  if (!remove_contents(folder.get(), kOwnerLockName, kRemovalDepth)) return;
  ::unlinkat(folder.get(), kOwnerLockName, 0);
  ::rmdir(folder_path.c_str());
}

// The folders in use, by number, with their own descriptors: they go at the program's
// end (after the scripts working in them), or with their runs. Each removal is made
// under the lock, so that a folder goes once, and none is made after the end.
struct LiveFolders {
  std::mutex mu;
  bool ending = false;
  std::uint64_t last = 0;
  std::map<std::uint64_t, std::pair<fs::path, int>> live;  // path and folder descriptor
};

LiveFolders& live_folders() {
  static auto* folders = new LiveFolders;  // never destroyed: used while the program exits
  return *folders;
}

// Removes a folder that this process made, while the path still names it.
void remove_made_folder(const fs::path& path, int folder) {
  struct stat made {};
  struct stat named {};
  // The lock file goes last, as in a clean-up: a removal cut short leaves a folder that
  // the next clean-up takes for abandoned. The folder goes by its path only while the
  // path still names it.
  if (folder >= 0 && remove_contents(folder, kOwnerLockName, kRemovalDepth)) {
    ::unlinkat(folder, kOwnerLockName, 0);
    if (::fstat(folder, &made) == 0 && ::lstat(path.c_str(), &named) == 0 && same_item(made, named)) {
      ::rmdir(path.c_str());
    }
  }
}

// The program's end: every folder in use goes, and no new one is made.
void remove_live_folders() {
  LiveFolders& folders = live_folders();
  std::lock_guard lock(folders.mu);
  folders.ending = true;
  for (auto& [number, folder] : folders.live) {
    remove_made_folder(folder.first, folder.second);
    ::close(folder.second);
  }
  folders.live.clear();
}

}  // namespace

void remove_abandoned_scratch(const fs::path& parent) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    remove_when_abandoned(it->path());
  }
}

std::optional<ScratchFolder> ScratchFolder::make() {
  // The folders in use go with the program's children at its end.
  os::after_program_children(remove_live_folders);
  std::vector<fs::path> parents;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') parents.emplace_back(tmp);
  parents.emplace_back("/tmp");
  for (const fs::path& parent : parents) remove_abandoned_scratch(parent);
  for (const fs::path& parent : parents) {
    std::string pattern = (parent / kScratchPrefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) continue;
    os::FileHandle folder(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
      ::rmdir(pattern.c_str());
      continue;
    }
    // Without a lock (a file system that takes none) the folder is still this run's,
    // only never removed by another process.
    os::FileLock lock = lock_new_folder(folder.get());
    LiveFolders& folders = live_folders();
    std::lock_guard held(folders.mu);
    const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (folders.ending || listed < 0) {
      // The program is ending: the folder goes at once, and the operation does not run.
      remove_made_folder(fs::path(pattern), folder.get());
      if (listed >= 0) ::close(listed);
      return std::nullopt;
    }
    const std::uint64_t number = ++folders.last;
    folders.live.emplace(number, std::pair{fs::path(pattern), listed});
    return ScratchFolder(fs::path(pattern), std::move(folder), std::move(lock), number);
  }
  return std::nullopt;
}

ScratchFolder::ScratchFolder(ScratchFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      folder_(std::move(other.folder_)),
      lock_(std::move(other.lock_)),
      number_(std::exchange(other.number_, 0)) {}

ScratchFolder::~ScratchFolder() {
  if (path_.empty()) return;
  {
    LiveFolders& folders = live_folders();
    std::lock_guard held(folders.mu);
    // Gone already when the program's end removed it.
    if (auto entry = folders.live.find(number_); entry != folders.live.end()) {
      remove_made_folder(path_, folder_.get());
      ::close(entry->second.second);
      folders.live.erase(entry);
    }
  }
  lock_.release();
}

bool ScratchFolder::intact() const {
  struct stat made {};
  struct stat named {};
  if (!folder_ || ::fstat(folder_.get(), &made) != 0 || made.st_nlink == 0) return false;
  if (::lstat(path_.c_str(), &named) != 0 || !same_item(made, named)) return false;
  if (!lock_) return true;
  struct stat locked {};
  struct stat listed {};
  return ::fstat(lock_.get(), &locked) == 0 && locked.st_nlink > 0 &&
         ::fstatat(folder_.get(), kOwnerLockName, &listed, AT_SYMLINK_NOFOLLOW) == 0 && same_item(locked, listed);
}

}  // namespace kestrune::install
