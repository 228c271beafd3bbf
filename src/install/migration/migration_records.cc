/*
 * Finds the per-user folders that a migration moves between, and reads, checks and writes the
 * migration record `installation.json` and the sensor's result in the migration folder.
 * MigrationLayout::in derives every path from an AccountLayout, and migration_layout gets that
 * from account_layout, so each reader works against the current account's folders. The record
 * readers go through record_path, which turns a missing file or a bad member into the caller's own
 * text. They then compare the path they read against the layout with same_path, which looks at
 * lexical components only.
 */
#include "install/migration/migration_records.h"

#include <string>
#include <vector>

#include "common/text.h"
#include "install/storage/locks.h"
#include "install/storage/update_dir.h"
#include "install/service/update_service.h"
#include "install/service/update_state.h"
#include "install/files/updater_files.h"
#include "os/files.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

// Empty elements (from a trailing separator) and `.` steps are dropped but `..` stays, so
// `/d/x/../app` gives [/, d, x, .., app] and not [/, d, app].
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

// The member `name` of the migration record as a path, with the caller's texts for a
// missing record and a missing or non-text member.
Result<fs::path> record_path(const fs::path& migration, std::string_view name, std::string_view missing,
                             std::string_view invalid) {
  // An error from reading fails the call; an empty inner value means there is no record file and
  // gets the `missing` text.
  auto record = read_json_file(migration / kMigrationRecordFile);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail(std::string(missing));
  const nlohmann::json& value = **record;
  if (!value.is_object()) return fail(std::string(invalid));
  auto member = value.find(name);
  // A member that is absent, or present but not a string (a number, null), gets the same `invalid`
  // text as a record that is not an object.
  if (member == value.end() || !member->is_string()) return fail(std::string(invalid));
  return fs::path(member->get<std::string>());
}

}  // namespace

MigrationLayout MigrationLayout::below(const fs::path& local) {
  // Puts `local` itself and the `Kestrune` and `Kestrune Sensor` folders below it into the account
  // layout, so a layout can be built below any folder without account_layout.
  return in(AccountLayout{local, local / "Kestrune", local / "Kestrune Sensor"});
}

MigrationLayout MigrationLayout::in(const AccountLayout& folders) {
  MigrationLayout layout;
  layout.local = folders.local;
  // The old program sits directly in the current folder and the new one a level deeper in `app`;
  // read_migration_source accepts a source at either.
  layout.old_program = folders.current / kAppFileName;
  layout.app_folder = folders.current / "app";
  layout.program = layout.app_folder / kAppFileName;
  layout.data_folder = folders.current / "data";
  layout.migration = folders.current / "migration";
  layout.old_updates = folders.earlier_updates();
  layout.new_updates = folders.current_updates();
  return layout;
}

Result<MigrationLayout> migration_layout() {
  auto folders = account_layout();
  if (!folders) return std::unexpected(folders.error());
  return MigrationLayout::in(*folders);
}

// Works on the text alone and resolves nothing on disk, so `x/../app` differs from `app`, and a
// relative path never equals an absolute one.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.is_absolute() != b.is_absolute()) return false;
  return components(a) == components(b);
}

fs::path sensor_executable_in(const fs::path& app_folder) {
  // Only the existence of `runtime` decides, not its contents: with `app/runtime` present the
  // result is `app/runtime/kestrune.exe`.
  return app_folder / (os::item_exists(app_folder / "runtime") ? "runtime" : "sensor") / "kestrune.exe";
}

Result<fs::path> read_migration_source() {
  auto layout = migration_layout();
  if (!layout) return std::unexpected(layout.error());
  auto source = record_path(layout->migration, "source_executable", kMissingSourceText, kInvalidSourceText);
  if (!source) return source;
  // Any other path is refused, including one that names the same file through `..`, a link or
  // another letter case.
  if (!same_path(*source, layout->old_program) && !same_path(*source, layout->program)) {
    return fail(std::string(kInvalidSourceLocationText));
  }
  return source;
}

Result<CheckedProgram> locate_migration_worker(const fs::path& migration, const UpdateScriptHost& host) {
  auto worker = record_path(migration, "worker", kMissingWorkerText, kInvalidWorkerText);
  if (!worker) return std::unexpected(worker.error());
  const fs::path parent = worker->parent_path();
  // The worker must lie directly in `migration` and have a UTF-8 file name that
  // is_worker_file_name accepts; `migration/sub/w.exe` or a bare file name with an empty parent is
  // refused.
  if (parent.empty() || !worker->has_filename() || !same_path(parent, migration) ||
      !is_utf8(worker->filename().string()) || !is_worker_file_name(worker->filename())) {
    return fail(std::string(kInvalidWorkerLocationText));
  }
  if (auto links = reject_linked_path(*worker); !links) return std::unexpected(links.error());
  return check_program(*worker, host);
}

Status write_migration_record(const fs::path& migration, const nlohmann::json& record) {
  std::string text;
  // dump throws for text that is not valid UTF-8, such as a path with such bytes; that becomes a
  // failure with its own text rather than an exception.
  try {
    text = record.dump();
  } catch (const nlohmann::json::exception&) {
    return fail(std::string(kCannotRecordMigrationText));
  }
  return write_updater_file(migration / kMigrationRecordFile, text);
}

// Any other shape gives false rather than an error: `complete` must be the boolean true, not the
// string, and the state must be exactly `Disabled`, letter case counting.
bool migration_result_disables_task(const nlohmann::json& result) {
  if (!result.is_object()) return false;
  auto complete = result.find("complete");
  if (complete == result.end() || !complete->is_boolean() || !complete->get<bool>()) return false;
  auto task = result.find("task");
  if (task == result.end() || !task->is_object()) return false;
  auto state = task->find("state");
  return state != task->end() && state->is_string() && state->get<std::string>() == "Disabled";
}

Result<bool> sensor_migration_task_disabled(std::string_view version) {
  auto layout = migration_layout();
  if (!layout) return std::unexpected(layout.error());
  // Checks run cheapest first: the `complete` marker, then the state's latest version, then the
  // result file; a missing result file also gives false.
  if (!os::item_exists(layout->migration / kCompleteFile)) return false;
  auto state = load_update_state(layout->migration);
  if (!state) return std::unexpected(state.error());
  if (state->latest != version) return false;
  auto result = read_json_file(layout->migration / kSensorMigrationFile);
  if (!result) return std::unexpected(result.error());
  return *result && migration_result_disables_task(**result);
}

Status schedule_folder_migration_task(const fs::path& directory, const fs::path& worker,
                                      const fs::path& previous_directory, const UpdateScriptHost& host) {
  // The script gets an object whose `operation` is `schedule`, with the three paths as text, and
  // its status is the result.
  nlohmann::json input = nlohmann::json::object();
  input["operation"] = "schedule";
  input["path"] = worker.string();
  input["directory"] = directory.string();
  input["previous_directory"] = previous_directory.string();
  return run_update_script(input, host);
}

}  // namespace kestrune::install
