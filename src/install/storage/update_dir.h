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

// This account's folders of the two layouts in its local data folder. Where the local
// data folder is the account's own and closed to other accounts, they are `Kestrune`
// and `Kestrune Sensor`. In a data folder that other accounts may write in (a folder
// shared by its group, a sticky folder open to all), each name carries the account's
// number (`Kestrune-<uid>`), as the program's other folders do there: accounts never
// meet at one name, and root never makes anything in another account's folder.
struct AccountLayout {
  std::filesystem::path local;    // the local data folder
  std::filesystem::path current;  // Kestrune: app, data and migration folders
  std::filesystem::path earlier;  // Kestrune Sensor

  // The update directory of each layout.
  std::filesystem::path current_updates() const { return current / "data" / "desktop-update"; }
  std::filesystem::path earlier_updates() const { return earlier / "desktop-update"; }
};

// The layout folders in `local`. In a shared data folder, a layout folder that exists
// must be this account's own folder, closed to others: another is refused, naming it
// and its owner (or that it is open to others). A data folder that cannot be examined
// is refused with the system's reason; a missing one is this account's to make.
Result<AccountLayout> account_layout_in(const std::filesystem::path& local);

// The same in the account's local data folder.
Result<AccountLayout> account_layout();

// Chooses the update directory (current layout `Kestrune/data/desktop-update`,
// earlier layout `Kestrune Sensor/desktop-update`, in the account's layout folders
// above), then creates it or proves it private with the update script's `directory`
// operation.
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
