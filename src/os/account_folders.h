#pragma once

// The account's own folders, as both programs find and guard them.
//
// Where: the XDG base folder variables (XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME) count only when they hold an absolute path; an empty or
// relative value is invalid and falls back as if the variable were unset, so that two
// starts from two working folders never see two different folders.
//
// Whose: nothing is ever created in a folder that belongs to another account than the
// one running. Root ignores permission bits, so a program started as root with a user's
// environment (sudo -E) would otherwise fill the user's folders with items the user can
// neither use nor remove.
//
// Self-contained (no other file of this layer): kestrune-hook compiles it in as well.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrune::os {

// An XDG base folder variable's value when it is an absolute path; nullopt when the
// variable is unset, empty or relative.
std::optional<std::filesystem::path> xdg_folder_variable(const char* name);

// Removes from the process's environment each XDG base folder variable that
// `xdg_folder_variable` does not accept, so that the libraries of the process and every
// child it starts fall back just as the program does. Call before any other thread runs.
void drop_invalid_xdg_folder_variables();

// Why a folder cannot take anything of this account.
struct FolderRefusal {
  std::filesystem::path folder;  // the folder judged: the nearest one that exists
  uid_t owner = 0;               // its owner, when `error` is 0
  int error = 0;                 // the system's error when the folder could not be examined
};

// Checks that this account may create items in `folder` (with its missing parents): the
// folder, or when it does not exist yet its nearest existing ancestor, where creating it
// would begin, must belong to the effective user, or be a sticky folder that every
// account may write in (/tmp), where what each account makes stays its own. A folder that cannot be examined is
// refused too: a check that could not run is no verdict. A relative path counts from the
// working folder.
std::expected<void, FolderRefusal> check_folder_owner(const std::filesystem::path& folder);

}  // namespace kestrune::os
