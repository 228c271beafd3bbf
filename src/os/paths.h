#pragma once

// Per-user folders and the program's own location.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/account_folders.h"

namespace kestrune::os {

// The text every folder look-up below fails with.
inline constexpr const char* kUnknownPath = "unknown path";

// The per-user base folders. Each is the XDG variable's value when that is an absolute
// path (account_folders.h), else its default below the home folder. Run as root, each
// is given as the real folder (links and `..` resolved, no link of another account
// followed) and only when it belongs to root (or is a sticky folder open to all), or,
// not made yet, would be made in a folder of root's: otherwise the look-up fails with a
// text that names the folder and its owner, and the program creates nothing there. Any
// other account gets the folder as named; the system decides what it may make there. A
// folder on the way that the account may not look in fails the look-up for every
// account, naming that folder and the system's reason.

// Local application data (the Local AppData stand-in): $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, std::string> local_app_data_dir();

// Roaming configuration (the Roaming AppData stand-in): $XDG_CONFIG_HOME, else ~/.config.
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();

// Cached data: $XDG_CACHE_HOME, else ~/.cache.
std::expected<std::filesystem::path, std::string> cache_dir();

// The account's runtime folder: $XDG_RUNTIME_DIR, else the cache folder above.
std::expected<std::filesystem::path, std::string> runtime_dir();

// The user's home folder: $HOME when it is an absolute path, else the password
// database's entry.
std::expected<std::filesystem::path, std::string> home_dir();

// The path of the running executable, from /proc/self/exe; started through the dynamic
// loader, the program the loader ran.
std::expected<std::filesystem::path, std::string> current_exe();

// The program's resource directory: the folder that holds the running executable.
std::expected<std::filesystem::path, std::string> resource_dir();

// An account as messages name it: its user name and number, or the number alone.
std::string account_text(uid_t uid);

// A folder refusal in the program's words: the folder, and its owner or the system's
// reason for what the program tried to do (`verb`: "create", "inspect").
std::string folder_refusal_text(const FolderRefusal& refusal, std::string_view verb = "create");

// Why an item on `path` (the path itself or a folder above it) cannot be examined: the
// folder that keeps this account out of it (or the item, when the fault is its own)
// and the system's error, as `folder_refusal_text` words it with "inspect"; nullopt
// when every item on the path that exists can be examined.
std::optional<std::string> inspection_refusal_text(const std::filesystem::path& path);

// The program's own folder `name` in the base folder `base` (one of the look-ups above),
// made when missing and held open: `base` with its missing parents through held
// descriptors (make_folders), then this account's own folder in it, private to it, named
// `name` when `base` is the account's own and closed to others, else carrying the
// account's number (account_folder_name). Every refusal names the folder and its owner,
// or the system's reason.
std::expected<HeldFolder, std::string> own_program_folder(const std::filesystem::path& base, const std::string& name);

// The folder `name` inside a held folder of the program, on the same terms.
std::expected<HeldFolder, std::string> own_folder_within(const HeldFolder& folder, const std::string& name);

}  // namespace kestrune::os
