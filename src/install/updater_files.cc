/*
 * Reads and writes the updater's state files. Reading opens the file without following a final
 * link, checks it on that same descriptor against a size limit, then reads at most that limit.
 * Writing refuses a linked folder and saves atomically. JSON reading builds on the bounded read
 * and treats a missing file as no value.
 */
#include "install/updater_files.h"
#include "common/json_reader.h"

#include "install/locks.h"

namespace kestrune::install {

namespace fs = std::filesystem;

os::IoResult<void> check_updater_file(int fd, std::uint64_t limit) { return os::check_plain_file(fd, limit); }

os::IoResult<os::FileHandle> open_updater_file(const fs::path& path, std::uint64_t limit) {
  auto file = os::open_read_no_follow(path);
  if (!file) return file;
  // The check runs on the descriptor already open, so the file judged is the one then read.
  if (auto checked = check_updater_file(file->get(), limit); !checked) return std::unexpected(checked.error());
  return file;
}

os::IoResult<std::string> read_updater_file(const fs::path& path, std::uint64_t limit) {
  auto file = open_updater_file(path, limit);
  if (!file) return std::unexpected(file.error());
  return os::read_bounded(file->get(), limit);
}

Status write_updater_file(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.parent_path();
  // A bare name such as "state.json" has an empty parent path and is refused before anything is
  // written.
  if (folder.empty() || !target.has_filename()) return fail(std::string(kInvalidStatePathText));
  if (auto clear = reject_linked_path(folder); !clear) return clear;
  if (!os::write_file_atomically(target, bytes)) return fail(std::string(kCannotSaveStateText));
  return {};
}

Result<std::optional<nlohmann::json>> read_json_file(const fs::path& path) {
  auto bytes = read_updater_file(path, kJsonFileLimit);
  if (!bytes) {
    // A missing file means no state yet: an empty optional, not an error.
    if (bytes.error().not_found()) return std::optional<nlohmann::json>{};
    return fail(std::string(kCannotReadStateText));
  }
  auto value = read_json(*bytes);
  // Malformed JSON gives the same message as a failed read.
  if (!value) return fail(std::string(kCannotReadStateText));
  return std::optional<nlohmann::json>(std::move(*value));
}

}  // namespace kestrune::install
