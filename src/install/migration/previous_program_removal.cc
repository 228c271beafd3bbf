/*
 * Proves a sensor folder holds only package metadata, moves such a folder aside into the migration
 * folder, and removes the older program with its retained uninstaller. remove_previous_app checks
 * the old program's build against pending.previous. When program and uninstaller are already gone
 * and only metadata is left, it goes straight to keeping that metadata. Otherwise the uninstaller
 * is marked running, checked, started and waited for. After that keep_previous_sensor_metadata
 * runs, and the program, sensor and uninstall.exe must all be gone.
 */
#include "install/migration/previous_program_removal.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "install/service/checked_program.h"
#include "install/storage/locks.h"
#include "install/migration/migration_records.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMetadataPrefix = "kestrune-";
constexpr std::string_view kMetadataSuffix = ".dist-info";
constexpr std::size_t kMetadataNameMinimum = 20;

// The name must be valid UTF-8, start with "kestrune-" and end with ".dist-info". Prefix and
// suffix alone make 19 bytes, so the minimum of 20 demands at least one byte between them.
bool is_metadata_folder_name(const std::string& name) {
  return is_utf8(name) && name.size() >= kMetadataNameMinimum && name.starts_with(kMetadataPrefix) &&
         name.ends_with(kMetadataSuffix);
}

}  // namespace

Result<bool> previous_sensor_is_metadata_only(const fs::path& folder) {
  if (auto links = reject_linked_path(folder); !links) return std::unexpected(links.error());
  if (!os::item_exists(folder)) return true;
  const auto walk_failed = [] { return fail(std::string(kPreviousHasFilesText)); };
  // The walk is depth-first with an explicit stack, and every entry is checked for links before
  // its path is judged.
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    const fs::path current = stack.back();
    stack.pop_back();
    std::error_code error;
    fs::directory_iterator listing(current, error);
    if (error) return walk_failed();
    for (; listing != fs::directory_iterator(); listing.increment(error)) {
      const fs::path entry = listing->path();
      if (auto links = reject_linked_path(entry); !links) return std::unexpected(links.error());
      // Each entry is judged by its path relative to the root. For example,
      // _internal/kestrune-x1y2.dist-info/RECORD passes, while sensor.exe or _internal/other makes
      // the answer false.
      const fs::path relative = entry.lexically_relative(folder);
      std::vector<std::string> parts;
      for (const auto& part : relative) parts.push_back(part.string());
      // A relative path that is empty or climbs out of the root is treated as a failed walk, not
      // as an answer.
      if (parts.empty() || parts.front() == "..") return walk_failed();
      if (parts[0] != "_internal") return false;
      if (parts.size() >= 2 && !is_metadata_folder_name(parts[1])) return false;
      // Directories are pushed for later. A plain item at depth one or two, such as a file
      // directly in _internal, returns false, while at depth three or more anything is accepted.
      struct stat info {};
      if (::stat(entry.c_str(), &info) != 0) return walk_failed();
      if (S_ISDIR(info.st_mode)) {
        stack.push_back(entry);
      } else if (parts.size() < 3) {
        return false;
      }
    }
    // An error from increment ends the loop and is reported here as a failed walk, rather than as
    // a partial result.
    if (error) return walk_failed();
  }
  return true;
}

Status keep_previous_sensor_metadata(const fs::path& old_folder, const fs::path& migration) {
  const fs::path sensor = old_folder / "sensor";
  auto metadata_only = previous_sensor_is_metadata_only(sensor);
  if (!metadata_only) return std::unexpected(metadata_only.error());
  // A sensor holding anything but metadata refuses the move with an error, and nothing is moved.
  if (!*metadata_only) return fail(std::string(kPreviousHasFilesText));
  if (!os::item_exists(sensor)) return {};
  const fs::path backup = migration / kPreviousSensorMetadataFolder;
  if (auto links = reject_linked_path(backup); !links) return links;
  // An existing backup is never overwritten, and the rename itself is also asked not to replace
  // one.
  if (os::item_exists(backup)) return fail(std::string(kMetadataBackupExistsText));
  if (!os::rename_no_replace(sensor, backup)) return fail(std::string(kMetadataNotPreservedText));
  return {};
}

Status remove_previous_app(const fs::path& migration, const fs::path& old_program, const update::Pending& pending,
                           const UpdateScriptHost& host, const InstallerWait& wait) {
  const fs::path folder = old_program.parent_path();
  // An old program path without a parent folder or file name is refused before anything runs.
  if (folder.empty() || !old_program.has_filename()) return fail(std::string(kInvalidPreviousText));
  if (auto identity = run_update_operation("identity", folder, host); !identity) return identity;
  const fs::path uninstaller = folder / "uninstall.exe";
  // While the old program is present, its build must still match the one that staged the
  // migration.
  if (os::item_exists(old_program)) {
    auto build = read_installed_build_info(old_program, host);
    if (!build) return std::unexpected(build.error());
    if (!update::json_equal(*build, pending.previous)) return fail(std::string(kPreviousChangedText));
  } else if (!os::item_exists(uninstaller)) {
    // The uninstaller of an earlier run may already have done its work.
    auto metadata_only = previous_sensor_is_metadata_only(folder / "sensor");
    if (!metadata_only) return std::unexpected(metadata_only.error());
    // With program and uninstaller both gone and only metadata left, the uninstall is taken as
    // done and only the move remains. In every other case the retained uninstaller runs.
    if (*metadata_only) return keep_previous_sensor_metadata(folder, migration);
  }

  const fs::path retained = migration / kPreviousUninstallerFile;
  if (auto links = reject_linked_path(retained); !links) return links;
  // Marked running from before its check until the uninstaller itself has ended, as an
  // installer is: the migration's inspection reads the mark.
  auto mark = mark_program_running(retained, kCannotRemovePreviousText);
  if (!mark) return std::unexpected(mark.error());
  auto checked = check_program(retained, host);
  if (!checked) return std::unexpected(checked.error());
  os::SpawnOptions options;
  // The folder follows "_?=" as it is, never quoted, as the uninstaller expects.
  options.args = {"/S", "/UPDATE", "_?=" + folder.string()};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Null;
  options.stderr_mode = os::Stdio::Null;
  auto child = start_checked_program(*checked, std::move(options), &*mark);
  // Any start failure becomes this one message.
  if (!child) return fail(std::string(kCannotRemovePreviousText));
  if (auto ended = wait_for_installer(*child, wait); !ended) return ended;
  // After the uninstaller ends, the metadata is moved aside first, and then any of the three items
  // still present counts as locked files.
  if (auto kept = keep_previous_sensor_metadata(folder, migration); !kept) return kept;
  if (os::item_exists(old_program) || os::item_exists(folder / "sensor") || os::item_exists(uninstaller)) {
    return fail(std::string(kPreviousLockedText));
  }
  return {};
}

}  // namespace kestrune::install
