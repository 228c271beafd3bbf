#include "os/account_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrune::os {

namespace {

constexpr const char* kXdgFolderVariables[] = {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                                               "XDG_CACHE_HOME", "XDG_STATE_HOME"};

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

std::expected<void, FolderRefusal> check_folder_owner(const std::filesystem::path& folder) {
  std::filesystem::path item = folder.empty() ? std::filesystem::path(".") : folder;
  for (;;) {
    struct stat st {};
    if (::stat(item.c_str(), &st) == 0) {
      // A sticky folder open to every account (/tmp) is shared by design: what each
      // account makes there stays its own, and no one else can remove or replace it.
      const bool shared = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && (st.st_mode & S_IWOTH) != 0;
      if (st.st_uid != ::geteuid() && !shared) return std::unexpected(FolderRefusal{item, st.st_uid, 0});
      return {};
    }
    const int error = errno;
    // Only a missing folder sends the check up a level: any other failure leaves the
    // question open, which refuses.
    std::filesystem::path parent = item.parent_path();
    if (error != ENOENT || parent == item || item == ".") return std::unexpected(FolderRefusal{item, 0, error});
    item = parent.empty() ? std::filesystem::path(".") : parent;
  }
}

}  // namespace kestrune::os
