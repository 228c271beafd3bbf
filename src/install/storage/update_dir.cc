#include "install/storage/update_dir.h"

#include "install/script/update_script.h"
#include "os/files.h"
#include "os/paths.h"

namespace kestrune::install {

namespace fs = std::filesystem;

Result<fs::path> local_app_data_dir() {
  auto dir = os::local_app_data_dir();
  // A folder that belongs to another account is refused in the platform layer's words.
  if (!dir) return fail(dir.error() == os::kUnknownPath ? std::string(kNoAppDataText) : dir.error());
  return *dir;
}

Result<fs::path> select_update_dir() {
  auto local = local_app_data_dir();
  if (!local) return local;
  const fs::path current = *local / "Kestrune" / "data";
  const fs::path earlier = *local / "Kestrune Sensor";
  const bool current_exists = os::item_exists(current);
  if (current_exists && os::item_exists(earlier / "sensor.yaml")) {
    return fail(std::string(kBothConfigurationsText));
  }
  const fs::path base = current_exists ? current : os::item_exists(earlier) ? earlier : current;
  fs::path dir = base / "desktop-update";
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
