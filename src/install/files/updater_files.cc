#include "install/files/updater_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

#include "common/json_reader.h"
#include "os/paths.h"

namespace kestrune::install {

namespace fs = std::filesystem;

Status reject_linked_path(const fs::path& path) {
  switch (os::find_link_on_path(path)) {
    case os::PathLinks::None:
      return {};
    case os::PathLinks::Link:
      return fail(std::string(kLinkedPathText));
    case os::PathLinks::CannotInspect:
      break;
  }
  // Which folder, and the system's reason, follow the fixed text.
  std::string text(kCannotInspectPathText);
  if (auto why = os::inspection_refusal_text(path)) text += " " + *why;
  return fail(std::move(text));
}

namespace {

// How often a file replaced while it was opened is opened again; saves come at most
// a few times a second, so more than a few replacements in a row do not happen.
constexpr int kReplacedFileRetries = 100;

}  // namespace

os::IoResult<void> check_updater_file(int fd, std::uint64_t limit) { return os::check_plain_file(fd, limit); }

os::IoResult<os::FileHandle> open_updater_file(const fs::path& path, std::uint64_t limit) {
  for (int attempt = 1;; ++attempt) {
    auto file = os::open_read_no_follow(path);
    if (!file) return file;
    auto checked = check_updater_file(file->get(), limit);
    if (checked) return file;
    // An atomic save replaced the file between the open and the check: the file
    // opened has no name left. The newer file at the path is the one to read.
    struct stat st {};
    if (attempt < kReplacedFileRetries && ::fstat(file->get(), &st) == 0 && st.st_nlink == 0) continue;
    return std::unexpected(checked.error());
  }
}

os::IoResult<std::string> read_updater_file(const fs::path& path, std::uint64_t limit) {
  auto file = open_updater_file(path, limit);
  if (!file) return std::unexpected(file.error());
  return os::read_bounded(file->get(), limit);
}

namespace {

os::IoResult<os::FileHandle> open_folder(const fs::path& folder) {
  os::FileHandle handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return std::unexpected(os::io_error_from_errno(errno));
  return handle;
}

}  // namespace

os::IoResult<os::FileLock> hold_folder_for_writing(const fs::path& folder, std::chrono::nanoseconds limit) {
  auto handle = open_folder(folder);
  if (!handle) return std::unexpected(handle.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto held = os::try_lock(*handle, os::LockMode::Shared);
    if (held || held.error().code != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<os::FileLock> hold_folder_for_removal(const fs::path& folder) {
  auto handle = open_folder(folder);
  if (!handle) return std::nullopt;
  auto held = os::try_lock(*handle, os::LockMode::Exclusive);
  if (!held) return std::nullopt;
  return std::move(*held);
}

Status write_updater_file(const fs::path& target, std::string_view bytes, mode_t mode) {
  const fs::path folder = target.parent_path();
  if (folder.empty() || !target.has_filename()) return fail(std::string(kInvalidStatePathText));
  if (auto clear = reject_linked_path(folder); !clear) return clear;
  auto held = hold_folder_for_writing(folder);
  if (!held) return fail(std::string(kCannotSaveStateText));
  if (!os::write_file_atomically(target, bytes, mode)) return fail(std::string(kCannotSaveStateText));
  return {};
}

Result<std::optional<nlohmann::json>> read_json_file(const fs::path& path) {
  auto bytes = read_updater_file(path, kJsonFileLimit);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<nlohmann::json>{};
    return fail(std::string(kCannotReadStateText));
  }
  auto value = read_json(*bytes);
  if (!value) return fail(std::string(kCannotReadStateText));
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace kestrune::install
