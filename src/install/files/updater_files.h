#pragma once

// Files the updater keeps in the update directory. None is ever followed through a
// link, read without a size bound or seen half written.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "os/file_lock.h"
#include "os/files.h"

namespace kestrune::install {

inline constexpr std::uint64_t kInstallationIdLimit = 32;
inline constexpr std::uint64_t kJsonFileLimit = 0x10000;
inline constexpr std::uint64_t kProgramCopyLimit = 0x40000000;

inline constexpr std::string_view kInvalidStatePathText = "Invalid update state path.";
inline constexpr std::string_view kCannotSaveStateText = "Cannot save update state.";
inline constexpr std::string_view kCannotReadStateText = "Cannot read update state.";
inline constexpr std::string_view kLinkedPathText = "Update paths cannot contain links.";
inline constexpr std::string_view kCannotInspectPathText = "Cannot inspect the update path.";

// Succeeds when neither `path` nor any existing ancestor is a link.
Status reject_linked_path(const std::filesystem::path& path);

// Succeeds when the open file is a plain file (not a folder, link or FIFO) of at
// most `limit` bytes with exactly one hard link; otherwise "unsafe updater file".
os::IoResult<void> check_updater_file(int fd, std::uint64_t limit);

// The file's whole content. The failure keeps the system's error kind: a missing
// file is `not_found()`, every other failure is not. Only the file itself is
// examined for a link, not its folders (callers use `reject_linked_path` for that).
os::IoResult<std::string> read_updater_file(const std::filesystem::path& path, std::uint64_t limit);

// The file opened for reading after the checks of `read_updater_file`.
os::IoResult<os::FileHandle> open_updater_file(const std::filesystem::path& path, std::uint64_t limit);

// Replaces `target` atomically through a temporary file in its folder, holding the
// folder for writing (below) while that file exists. The file takes its name with
// `mode` already set.
Status write_updater_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

// Writers of temporary files and the removal of stale ones meet on a lock of the
// folder itself, so that the removal never takes a file a live writer is filling:
// every writer holds the folder shared while its temporary file exists (waiting at
// most `limit` for a removal to end); the removal holds it exclusively and skips a
// folder that a writer holds. Not a lock of the update protocol: writers that hold
// `updater.lock` and those that may not (the `removed` marker) both take it.
os::IoResult<os::FileLock> hold_folder_for_writing(const std::filesystem::path& folder,
                                                     std::chrono::nanoseconds limit = std::chrono::seconds(10));
// The removal's side: the folder held exclusively, or nothing while a writer holds it.
std::optional<os::FileLock> hold_folder_for_removal(const std::filesystem::path& folder);

// Absent for a missing file, else the parsed document or "Cannot read update state.".
Result<std::optional<nlohmann::json>> read_json_file(const std::filesystem::path& path);

}  // namespace kestrune::install
