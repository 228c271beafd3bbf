#pragma once

// The update directory: the one private folder per account that holds all state of
// the desktop program's self-update, below the account's local data folder.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/result.h"

namespace kestrune::install {

inline constexpr std::string_view kNoAppDataText = "Cannot locate private app data.";
inline constexpr std::string_view kBothConfigurationsText =
    "Both Windows configurations exist. No configuration was selected.";

// The account's local data folder ($XDG_DATA_HOME, else ~/.local/share).
Result<std::filesystem::path> local_app_data_dir();

// Chooses the update directory (current layout `Kestrune/data/desktop-update`,
// earlier layout `Kestrune Sensor/desktop-update`), then creates it or proves it
// private with the update script's `directory` operation.
Result<std::filesystem::path> select_update_dir();

// The first successful choice, kept for the life of its owner. A failure is not
// kept: the next call chooses again.
struct UpdateDirSlot {
  std::mutex mutex;
  std::optional<std::filesystem::path> chosen;
};

Result<std::filesystem::path> update_dir(UpdateDirSlot& slot);

// The windowed program's update directory, shared by all its threads.
Result<std::filesystem::path> update_dir();

}  // namespace kestrune::install
