#include "os/account_folders.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::os {

namespace {

constexpr const char* kXdgFolderVariables[] = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                               "XDG_CACHE_HOME", "XDG_STATE_HOME"};
constexpr const char* kHomeAndXdgFolderVariables[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                      "XDG_CACHE_HOME", "XDG_STATE_HOME"};

// Links followed on one walk at most, as the system allows.
constexpr int kMaxLinks = 40;

HeldFolder open_root() { return HeldFolder("/", ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)); }

// Steps `at` along the names of `rest` as the system resolves them, one name at a time
// through the folder held before it: `..` is the real parent, a link is read and its
// target walked from its own folder (or from / when absolute). Run as root, a link that
// another account made is not followed. With `missing`, a name that does not exist
// starts the missing part, in which `..` takes back the last missing name (creating the
// folders one by one would make it and leave it); without it (a link's target) a
// missing name is the system's error.
std::optional<FolderRefusal> walk(HeldFolder& at, const std::filesystem::path& rest,
                                  std::vector<std::filesystem::path>* missing, int& links) {
  for (const std::filesystem::path& part : rest.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (missing != nullptr && !missing->empty()) {
      if (part == "..") {
        missing->pop_back();
      } else {
        missing->push_back(part);
      }
      continue;
    }
    if (part == "..") {
      const int fd = ::openat(at.fd(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return FolderRefusal{at.path(), 0, errno};
      at = HeldFolder(at.path().parent_path(), fd);
      continue;
    }
    const std::filesystem::path next = at.path() / part;
    const int fd = ::openat(at.fd(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // Only a missing name starts the missing part: any other failure leaves the
      // question open.
      if (errno == ENOENT && missing != nullptr) {
        missing->push_back(part);
        continue;
      }
      // A folder that does not let this account look in it is the one refused.
      return FolderRefusal{errno == EACCES ? at.path() : next, 0, errno};
    }
    HeldFolder item(next, fd);
    struct stat st {};
    if (::fstat(item.fd(), &st) != 0) return FolderRefusal{next, 0, errno};
    if (S_ISLNK(st.st_mode)) {
      // Root follows only its own links: one that another account made may lead
      // anywhere, a third account's folder included.
      if (::geteuid() == 0 && st.st_uid != 0) return FolderRefusal{next, st.st_uid, 0};
      if (--links < 0) return FolderRefusal{next, 0, ELOOP};
      std::vector<char> target(PATH_MAX + 1);
      const ssize_t size = ::readlinkat(item.fd(), "", target.data(), target.size());
      if (size < 0) return FolderRefusal{next, 0, errno};
      if (static_cast<std::size_t>(size) >= target.size()) return FolderRefusal{next, 0, ENAMETOOLONG};
      const std::filesystem::path to(std::string(target.data(), static_cast<std::size_t>(size)));
      if (to.is_absolute()) at = open_root();
      if (at.fd() < 0) return FolderRefusal{"/", 0, errno};
      // A link, dangling ones included, is the folder it names or nothing.
      if (auto refused = walk(at, to, nullptr, links)) return refused;
      if (::fstat(at.fd(), &st) != 0) return FolderRefusal{at.path(), 0, errno};
      if (!S_ISDIR(st.st_mode)) return FolderRefusal{at.path(), 0, ENOTDIR};
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return FolderRefusal{next, 0, ENOTDIR};
    at = std::move(item);
  }
  return std::nullopt;
}

// Where the walk over a folder's path ended: the nearest folder that exists, held, and
// the names still to make in it.
struct Walked {
  HeldFolder existing;
  std::vector<std::filesystem::path> missing;
};

std::expected<Walked, FolderRefusal> walk_folder(const std::filesystem::path& folder) {
  std::filesystem::path named = folder;
  if (!named.is_absolute()) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(FolderRefusal{".", 0, ec.value()});
    named = here / named;
  }
  Walked walked{open_root(), {}};
  if (walked.existing.fd() < 0) return std::unexpected(FolderRefusal{"/", 0, errno});
  int links = kMaxLinks;
  if (auto refused = walk(walked.existing, named, &walked.missing, links)) return std::unexpected(*refused);
  return walked;
}

std::filesystem::path real_path(const Walked& walked) {
  std::filesystem::path real = walked.existing.path();
  for (const std::filesystem::path& part : walked.missing) real /= part;
  return real;
}

// Items made in a folder that exists are made through it: a folder this account may
// not look in is refused here, naming it and the system's reason, instead of at the
// first item made or examined there. A folder still to be made is looked in once made.
std::optional<FolderRefusal> judge_look_in(const Walked& walked, FolderUse use) {
  if (use != FolderUse::Contents || !walked.missing.empty()) return std::nullopt;
  const int fd = ::openat(walked.existing.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FolderRefusal{walked.existing.path(), 0, errno};
  ::close(fd);
  return std::nullopt;
}

// Root's verdict on the folder the walk found (see check_folder_owner).
std::optional<FolderRefusal> judge_for_root(const Walked& walked, FolderUse use) {
  if (use == FolderUse::NewFolders && walked.missing.empty()) return std::nullopt;
  struct stat st {};
  if (::fstat(walked.existing.fd(), &st) != 0) return FolderRefusal{walked.existing.path(), 0, errno};
  // A sticky folder open to every account (/tmp) is shared by design: what each
  // account makes there stays its own, and no one else can remove or replace it.
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  if (st.st_uid != 0 && !shared) return FolderRefusal{walked.existing.path(), st.st_uid, 0};
  return std::nullopt;
}

// The owner of the item `name` in `dir` when it is not this account, for a refusal that
// names it.
std::optional<uid_t> foreign_owner(int dir, const std::filesystem::path& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return st.st_uid;
}

}  // namespace

std::optional<std::filesystem::path> xdg_folder_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

void drop_invalid_xdg_folder_variables() {
  for (const char* name : kXdgFolderVariables) {
    if (std::getenv(name) != nullptr && !xdg_folder_variable(name)) ::unsetenv(name);
  }
}

void use_real_folder_variables() {
  if (::geteuid() != 0) return;
  for (const char* name : kHomeAndXdgFolderVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') continue;
    auto walked = walk_folder(value);
    if (!walked) continue;
    const std::filesystem::path real = real_path(*walked);
    if (real.native() != value) ::setenv(name, real.c_str(), 1);
  }
}

std::expected<std::filesystem::path, FolderRefusal> check_folder_owner(const std::filesystem::path& folder,
                                                                       FolderUse use) {
  const std::filesystem::path named = folder.empty() ? std::filesystem::path(".") : folder;
  auto walked = walk_folder(named);
  if (!walked) return std::unexpected(walked.error());
  if (auto refused = judge_look_in(*walked, use)) return std::unexpected(*refused);
  // Only root passes every permission check: any other account is held by the system's.
  if (::geteuid() != 0) return named;
  if (auto refused = judge_for_root(*walked, use)) return std::unexpected(*refused);
  return real_path(*walked);
}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

HeldFolder::~HeldFolder() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<HeldFolder, FolderRefusal> make_folders(const std::filesystem::path& folder, FolderUse use,
                                                      mode_t mode) {
  const std::filesystem::path named = folder.empty() ? std::filesystem::path(".") : folder;
  auto walked = walk_folder(named);
  if (!walked) return std::unexpected(walked.error());
  if (auto refused = judge_look_in(*walked, use)) return std::unexpected(*refused);
  const bool root = ::geteuid() == 0;
  if (root) {
    if (auto refused = judge_for_root(*walked, use)) return std::unexpected(*refused);
  }
  HeldFolder at = std::move(walked->existing);
  for (const std::filesystem::path& part : walked->missing) {
    const std::filesystem::path next = at.path() / part;
    if (::mkdirat(at.fd(), part.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(FolderRefusal{next, 0, errno});
    const int fd = ::openat(at.fd(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (auto owner = foreign_owner(at.fd(), part); owner && root) return std::unexpected(FolderRefusal{next, *owner, 0});
      return std::unexpected(FolderRefusal{next, 0, error});
    }
    HeldFolder made(next, fd);
    if (root) {
      // Made meanwhile by another account: root makes nothing in it.
      struct stat st {};
      if (::fstat(made.fd(), &st) != 0) return std::unexpected(FolderRefusal{next, 0, errno});
      if (st.st_uid != 0) return std::unexpected(FolderRefusal{next, st.st_uid, 0});
    }
    at = std::move(made);
  }
  return at;
}

}  // namespace kestrune::os
