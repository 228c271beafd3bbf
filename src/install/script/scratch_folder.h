#pragma once

// The private folder in which one run of the update script keeps its scratch files
// (the script's TMPDIR).
//
// Its maker holds an exclusive lock on the file `owner.lock` inside it for as long as
// the folder is in use, through one open of its own, opened close-on-exec and never
// handed to a child. The lock file has its name only once it is locked (it is locked
// under another name, then renamed), so a folder whose `owner.lock` can be locked is
// one whose maker has ended or let it go: an abandoned folder. The kernel's lock table
// tells this in every PID and time namespace that shares the folder, where a process ID
// or a start time would name another process or none. A folder without that file (one
// being made, or one made where no lock could be taken) proves nothing and stays.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "os/file_lock.h"
#include "os/files.h"

namespace kestrune::install {

class ScratchFolder {
 public:
  // Removes the abandoned scratch folders of this account from the program's temporary
  // folder (TMPDIR when it is an absolute path) and from /tmp, then makes a new folder
  // in the first of them that takes one. Nothing when no folder could be made, or once
  // the program is ending: the folders in use go at the program's end, after its
  // children (`os::end_program_children`).
  static std::optional<ScratchFolder> make();

  ScratchFolder(ScratchFolder&& other) noexcept;
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  // Removes the folder with everything in it, then lets go of its lock.
  ~ScratchFolder();

  const std::filesystem::path& path() const { return path_; }

  // Whether the folder is still in place: the folder made is still at its path and
  // still holds its lock file. False once anything has removed or replaced either.
  bool intact() const;

 private:
  ScratchFolder(std::filesystem::path path, os::FileHandle folder, os::FileLock lock, std::uint64_t number)
      : path_(std::move(path)), folder_(std::move(folder)), lock_(std::move(lock)), number_(number) {}

  std::filesystem::path path_;
  os::FileHandle folder_;
  os::FileLock lock_;  // empty when no lock could be taken: the folder is then never abandoned
  std::uint64_t number_ = 0;  // among the folders in use that go at the program's end
};

// Removes the abandoned scratch folders of this account in `parent`: only folders of
// the scratch name whose `owner.lock` this process could lock at once. A folder whose
// lock is held, that has no lock file, that is not this account's, or that cannot be
// looked into stays as it is.
void remove_abandoned_scratch(const std::filesystem::path& parent);

}  // namespace kestrune::install
