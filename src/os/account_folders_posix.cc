#include "os/account_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrune::os {

namespace {

constexpr const char* kXdgFolderVariables[] = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                               "XDG_CACHE_HOME", "XDG_STATE_HOME"};
constexpr const char* kHomeAndXdgFolderVariables[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                                      "XDG_CACHE_HOME", "XDG_STATE_HOME"};

// The real folder that `folder` names: the part that exists with its links and `..`
// resolved as the system resolves them, then the missing rest, in which `..` takes back
// the last missing name (creating the folders one by one would make it and leave it).
// `existing` gets the real folder of the part that exists.
std::expected<std::filesystem::path, FolderRefusal> real_folder(const std::filesystem::path& folder,
                                                                std::filesystem::path& existing) {
  std::filesystem::path named = folder;
  if (!named.is_absolute()) {
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(FolderRefusal{".", 0, ec.value()});
    named = here / named;
  }
  existing = "/";
  std::vector<std::filesystem::path> missing;
  for (const std::filesystem::path& part : named.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        existing = existing.parent_path();
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(part);
      continue;
    }
    const std::filesystem::path next = existing / part;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      // Only a missing name starts the missing part: any other failure leaves the
      // question open.
      if (errno != ENOENT) return std::unexpected(FolderRefusal{next, 0, errno});
      missing.push_back(part);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // A link, dangling ones included, is the folder it names or nothing.
      char* target = ::realpath(next.c_str(), nullptr);
      if (target == nullptr) return std::unexpected(FolderRefusal{next, 0, errno});
      existing = target;
      std::free(target);
      if (::stat(existing.c_str(), &st) != 0) return std::unexpected(FolderRefusal{existing, 0, errno});
    } else {
      existing = next;
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(FolderRefusal{existing, 0, ENOTDIR});
  }
  std::filesystem::path real = existing;
  for (const std::filesystem::path& part : missing) real /= part;
  return real;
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
    std::filesystem::path existing;
    auto real = real_folder(value, existing);
    if (real && real->native() != value) ::setenv(name, real->c_str(), 1);
  }
}

std::expected<std::filesystem::path, FolderRefusal> check_folder_owner(const std::filesystem::path& folder,
                                                                       FolderUse use) {
  const std::filesystem::path named = folder.empty() ? std::filesystem::path(".") : folder;
  // Only root passes every permission check: any other account is held by the system's.
  if (::geteuid() != 0) return named;
  std::filesystem::path existing;
  auto real = real_folder(named, existing);
  if (!real) return real;
  if (use == FolderUse::NewFolders && *real == existing) return real;
  struct stat st {};
  if (::stat(existing.c_str(), &st) != 0) return std::unexpected(FolderRefusal{existing, 0, errno});
  // A sticky folder open to every account (/tmp) is shared by design: what each
  // account makes there stays its own, and no one else can remove or replace it.
  const bool shared = (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
  if (st.st_uid != 0 && !shared) return std::unexpected(FolderRefusal{existing, st.st_uid, 0});
  return real;
}

}  // namespace kestrune::os
