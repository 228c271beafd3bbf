#pragma once

// The account's own folders, as both programs find and guard them.
//
// Where: the XDG base folder variables (XDG_RUNTIME_DIR, XDG_DATA_HOME, XDG_CONFIG_HOME,
// XDG_CACHE_HOME, XDG_STATE_HOME) count only when they hold an absolute path; an empty or
// relative value is invalid and falls back as if the variable were unset, so that two
// starts from two working folders never see two different folders.
//
// Whose: a program running as root passes every permission check, so one started as
// root with a user's environment (sudo -E) would fill the user's folders with items the
// user can neither use nor remove. Root therefore makes nothing in a folder of another
// account. Any other account makes its items wherever the system lets it: the system's
// own refusal is the error then, and shared folders (by group, by ACL, open to all)
// work as their owners meant.
//
// Self-contained (no other file of this layer): kestrune-hook compiles it in as well.

#include <sys/stat.h>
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

// Run as root, puts in place of HOME and of each XDG base folder variable that reaches
// its folder another way (through `..` or links) the real folder, as `check_folder_owner`
// finds it, so that the libraries of the process and every child it starts make their
// items in the folders the program judged, and nothing on the way (a folder before a
// `..`). A variable whose folder cannot be found stays as it is (the look-ups refuse it).
// Call before any other thread runs.
void use_real_folder_variables();

// Why a folder cannot take anything of this account.
struct FolderRefusal {
  std::filesystem::path folder;  // the folder judged: the nearest one that exists, links resolved
  uid_t owner = 0;               // its owner, when `error` is 0 and `open` is false
  int error = 0;                 // the system's error when the folder could not be examined or made
  bool open = false;             // a folder of this account that other accounts may write in
};

// What the check below judges.
enum class FolderUse {
  // Items are made in the folder and below it (a base folder): the folder itself, or
  // when it does not exist yet its nearest existing ancestor, is judged.
  Contents,
  // A file is made in the folder (a receipt): an existing folder is the caller's
  // choice and passes as it is; only where missing folders would be made is judged.
  NewFolders,
};

// Decides whether this account may make its items in `folder` (with its missing
// parents), and gives the folder to make them in. The folder is found as the system
// finds it, one name at a time through the folder before it, and a name that cannot be
// examined (a folder that does not let this account look in it) is refused with the
// system's error: a check that could not run is no verdict. So is, for `Contents`, an
// existing folder that this account may not look in. Run as root, the folder is
// the real one (links and `..` of the part that exists resolved, `..` after a missing
// folder taken from the missing part, as creating the folders walks it); a link that
// another account made is not followed but refused, naming its owner; and the folder
// judged must belong to root, or be a sticky folder that every account may write in
// (/tmp), where what each account makes stays its own. The real folder is given back,
// and the caller makes its items there and only there. Run as any other account,
// `folder` is given back as it is. A relative path counts from the working folder.
std::expected<std::filesystem::path, FolderRefusal> check_folder_owner(const std::filesystem::path& folder,
                                                                       FolderUse use = FolderUse::Contents);

// A folder held open (a path descriptor: enough to look at it and to make, open and
// remove items in it by name), with the real path it was found at, for messages and for
// libraries that take a path. Everything in it is reached through the descriptor, never
// again through the path.
class HeldFolder {
 public:
  HeldFolder() = default;
  HeldFolder(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  HeldFolder(HeldFolder&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) { other.fd_ = -1; }
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// Makes `folder` with its missing parents (each with `mode`, less the umask) and holds
// it open: the check above, then each missing folder made and opened through the one
// before it, following no link. Run as root, a folder that appears on the way and is not
// root's (another account made it meanwhile, or a link in its place) is refused, naming
// it and its owner. Run as any other account, the system's refusal is the error.
std::expected<HeldFolder, FolderRefusal> make_folders(const std::filesystem::path& folder,
                                                      FolderUse use = FolderUse::Contents, mode_t mode = 0700);

}  // namespace kestrune::os
