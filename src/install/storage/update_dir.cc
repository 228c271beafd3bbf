#include "install/storage/update_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/script/update_script.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/shared_folders.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCurrentFolder = "Kestrune";
constexpr const char* kEarlierFolder = "Kestrune Sensor";

// A layout folder in a shared data folder (held by `local`): missing, or this account's
// own folder that no other account may write in.
Status own_layout_folder(int local, const fs::path& folder) {
  os::HeldFolder held(folder, ::openat(local, folder.filename().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (held.fd() < 0) {
    const int error = errno;
    if (error == ENOENT) return {};
    // A link or a file in its place is refused as a folder of its owner, or of nobody's.
    if (::fstatat(local, folder.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
      return fail(os::folder_refusal_text({folder, st.st_uid, 0}));
    return fail(os::folder_refusal_text({folder, 0, error}, "inspect"));
  }
  if (::fstat(held.fd(), &st) != 0) return fail(os::folder_refusal_text({folder, 0, errno}, "inspect"));
  if (st.st_uid != ::geteuid()) return fail(os::folder_refusal_text({folder, st.st_uid, 0}));
  if (!os::closed_to_others(held.fd())) return fail(os::folder_refusal_text({folder, st.st_uid, 0, true}));
  return {};
}

}  // namespace

Result<fs::path> local_app_data_dir() {
  auto dir = os::local_app_data_dir();
  // A folder that belongs to another account is refused in the platform layer's words.
  if (!dir) return fail(dir.error() == os::kUnknownPath ? std::string(kNoAppDataText) : dir.error());
  return *dir;
}

Result<AccountLayout> account_layout_in(const fs::path& local) {
  AccountLayout layout{local, local / kCurrentFolder, local / kEarlierFolder};
  os::HeldFolder held(local, ::open(local.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (held.fd() < 0) {
    // Made, when it is, by this account as its own (select_update_dir).
    if (errno == ENOENT) return layout;
    return fail(os::folder_refusal_text({local, 0, errno}, "inspect"));
  }
  const std::string current = os::account_folder_name(held, kCurrentFolder);
  if (current == kCurrentFolder) return layout;
  layout.current = local / current;
  layout.earlier = local / os::account_folder_name(held, kEarlierFolder);
  for (const fs::path& folder : {layout.current, layout.earlier}) {
    if (auto own = own_layout_folder(held.fd(), folder); !own) return std::unexpected(own.error());
  }
  return layout;
}

Result<AccountLayout> account_layout() {
  auto local = local_app_data_dir();
  if (!local) return std::unexpected(local.error());
  return account_layout_in(*local);
}

Result<fs::path> select_update_dir() {
  auto local = local_app_data_dir();
  if (!local) return std::unexpected(local.error());
  // The data folder first, so that whether it is shared is judged on the folder as it
  // stays: made by this account (0700) when missing.
  auto held = os::make_folders(*local);
  if (!held) return fail(os::folder_refusal_text(held.error()));
  auto layout = account_layout_in(*local);
  if (!layout) return std::unexpected(layout.error());
  const fs::path current = layout->current / "data";
  const fs::path earlier = layout->earlier;
  const bool current_exists = os::item_exists(current);
  if (current_exists && os::item_exists(earlier / "sensor.yaml")) {
    return fail(std::string(kBothConfigurationsText));
  }
  const bool current_layout = current_exists || !os::item_exists(earlier);
  // In a shared data folder the layout folder is made here, as this account's own, and
  // proven so; the update script then works inside it only.
  if (current_layout && layout->current.filename() != kCurrentFolder) {
    auto own = os::own_folder_within(*held, layout->current.filename().string());
    if (!own) return std::unexpected(own.error());
  }
  const fs::path dir = current_layout ? layout->current_updates() : layout->earlier_updates();
  if (auto made = run_update_operation("directory", dir); !made) return std::unexpected(made.error());
  return dir;
}

Result<fs::path> update_dir(UpdateDirSlot& slot) {
  {
    std::lock_guard guard(slot.mutex);
    if (slot.chosen) return *slot.chosen;
  }
  // Chosen outside the lock: two threads may both choose; the first stored stays.
  auto dir = select_update_dir();
  if (dir) {
    std::lock_guard guard(slot.mutex);
    if (!slot.chosen) slot.chosen = *dir;
  }
  return dir;
}

Result<fs::path> update_dir() {
  static UpdateDirSlot slot;
  return update_dir(slot);
}

}  // namespace kestrune::install
