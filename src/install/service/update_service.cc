/*
 * Keeps one installed program the owner of the account's automatic updates, through a record
 * naming the program and a worker copy in the update directory that the scheduled task runs.
 * install_update_service checks the program's location and folder identity, refuses when a record
 * names another program, retains the worker, writes the record and only then schedules the task.
 * remove_update_service writes the removed marker first, removes the task, opens both lock files,
 * then deletes the retained files. Every record read repeats the location and worker-name rules.
 */
#include "install/service/update_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"
#include "install/service/checked_program.h"
#include "install/storage/locks.h"
#include "install/storage/update_dir.h"
#include "install/service/update_state.h"
#include "install/files/updater_files.h"
#include "os/files.h"
#include "os/links.h"
#include "os/paths.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

// True when `inner` is `outer` or lies below it, component by component.
bool within(const fs::path& inner, const fs::path& outer) {
  // Components are compared as they stand, without normalising, and a text prefix is not enough:
  // /opt/app2 is not within /opt/app, because `app2` differs from `app`, while /opt/app/x is.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool exists_no_follow(const fs::path& path) { return os::entry_exists_nofollow(path); }

// Deletes a file when present; false on any other failure.
bool delete_if_present(const fs::path& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

}  // namespace

bool is_worker_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  // 51 is 7 for `worker-`, 40 digits and 4 for `.exe`, so substr(7, 40) is exactly the part
  // between prefix and suffix.
  if (name.size() != 51 || !is_utf8(name) || !name.starts_with("worker-") || !name.ends_with(".exe")) return false;
  for (char c : std::string_view(name).substr(7, 40)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Status check_app_location(const fs::path& update_dir, const fs::path& program) {
  const std::string text = program.string();
  const fs::path folder = program.parent_path();
  // A bare name such as `app` has an empty parent, and `/` has no relative part; both are refused
  // before any other rule.
  if (folder.empty() || program.relative_path().empty() || !program.has_filename()) {
    return fail(std::string(kAppPathInvalidText));
  }
  if (!is_utf8(text)) return fail(std::string(kUnicodePathText));
  // Both directions of `within` are checked: /home/u/app with update_dir /home/u/app/updates
  // fails, because the app folder contains the update directory.
  bool separate = text.starts_with("/") && !text.starts_with("//") && program.filename() == kAppFileName &&
                  !within(folder, update_dir) && !within(update_dir, folder) &&
                  text.find_first_of("\"\r\n") == std::string::npos;
  // Only a whole `..` component is refused; a name like `a..b` passes.
  for (const auto& part : program) {
    if (part == "..") separate = false;
  }
  if (!separate) return fail(std::string(kSeparateFolderText));
  return reject_linked_path(program);
}

Result<update::Installation> read_installation_record(const fs::path& update_dir) {
  auto value = read_json_file(update_dir / kInstallationFile);
  if (!value) return std::unexpected(value.error());
  // A missing file reads as empty and gets its own text, apart from a read that failed.
  if (!*value) return fail(std::string(kRecordMissingText));
  auto record = update::read_installation(**value);
  if (!record) return fail(std::string(kRecordInvalidText));
  if (auto location = check_app_location(update_dir, record->executable); !location) {
    return std::unexpected(location.error());
  }
  // The worker must sit directly in update_dir, since the parent is compared for equality and
  // being below it is not enough.
  if (record->worker.parent_path() != update_dir || !is_worker_file_name(record->worker)) {
    return fail(std::string(kWorkerPathInvalidText));
  }
  if (auto links = reject_linked_path(record->worker); !links) return std::unexpected(links.error());
  return record;
}

Result<update::Installation> load_update_installation(const fs::path& update_dir, const UpdateScriptHost& host) {
  auto record = read_installation_record(update_dir);
  if (!record) return record;
  if (auto identity = run_update_operation("identity", record->executable.parent_path(), host); !identity) {
    return std::unexpected(identity.error());
  }
  return record;
}

Result<fs::path> retain_update_worker(const fs::path& update_dir, const fs::path& program,
                                      const nlohmann::json& build_info, const UpdateScriptHost& host) {
  const auto commit = build_info.is_object() ? build_info.find("source_commit") : build_info.end();
  if (!build_info.is_object() || commit == build_info.end() || !commit->is_string()) {
    return fail(std::string(kNoSourceIdentityText));
  }
  const std::string& source = commit->get_ref<const std::string&>();
  const fs::path worker = update_dir / ("worker-" + source + ".exe");
  // A 40-character commit and a 51-character hexadecimal file name together prove the commit held
  // no separator, so the worker lands directly in update_dir.
  if (source.size() != 40 || !is_worker_file_name(worker)) return fail(std::string(kInvalidSourceIdentityText));

  auto bytes = read_updater_file(program, kProgramCopyLimit);
  if (!bytes) return fail(std::string(kCannotRetainWorkerText));
  bool write_copy = !exists_no_follow(worker);
  if (!write_copy) {
    auto retained = open_updater_file(worker, kProgramCopyLimit);
    // An open that fails passes its error along, so an unreadable existing copy is reported as
    // differing and never overwritten.
    auto content = retained ? os::read_bounded(retained->get(), kProgramCopyLimit) : std::unexpected(retained.error());
    if (!content || *content != *bytes) return fail(std::string(kWorkerDiffersText));
    // The same bytes that cannot be run (an older writer that ended before it made
    // them runnable) are written again: the scheduled task could never start them.
    struct stat mode {};
    // An fstat failure also counts as not runnable and rewrites the copy.
    write_copy = ::fstat(retained->get(), &mode) != 0 || (mode.st_mode & S_IXUSR) == 0;
  }
  // The copy is a program the scheduled task runs: it has that mode before its name.
  if (write_copy) {
    if (auto written = write_updater_file(worker, *bytes, 0700); !written) return std::unexpected(written.error());
  }
  // The signature is judged every time, also when an existing copy was kept.
  if (auto signature = run_update_operation("signature", worker, host); !signature) {
    return std::unexpected(signature.error());
  }
  return worker;
}

void remove_stale_workers(const fs::path& update_dir, const std::optional<fs::path>& keep) {
  std::error_code error;
  fs::directory_iterator entries(update_dir, error);
  if (error) return;
  // Any iteration error ends the scan quietly; only worker-named entries without a link on the way
  // are unlinked.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return;
    const fs::path path = it->path();
    if (keep && path == *keep) continue;
    if (is_worker_file_name(path) && reject_linked_path(path)) ::unlink(path.c_str());
  }
}

Status install_update_service(const fs::path& update_dir, const fs::path& program, const UpdateScriptHost& host,
                              const nlohmann::json& build_info) {
  if (auto location = check_app_location(update_dir, program); !location) return location;
  if (auto identity = run_update_operation("identity", program.parent_path(), host); !identity) return identity;
  // An existing record must load fully, including the identity check, and name this same program;
  // a damaged record blocks the install.
  if (exists_no_follow(update_dir / kInstallationFile)) {
    auto record = load_update_installation(update_dir, host);
    if (!record) return std::unexpected(record.error());
    if (record->executable != program) return fail(std::string(kOtherScheduleOwnerText));
  }
  auto worker = retain_update_worker(update_dir, program, build_info, host);
  if (!worker) return std::unexpected(worker.error());
  auto text = update::write_installation(update::Installation{program, *worker});
  if (!text) return fail(std::string(kCannotRetainInstallationText));
  // The record is written only after the worker exists, and before the task is scheduled to run
  // it.
  if (auto written = write_updater_file(update_dir / kInstallationFile, *text); !written) return written;

  nlohmann::json input = nlohmann::json::object();
  input["operation"] = "schedule";
  input["path"] = worker->string();
  input["directory"] = update_dir.string();
  if (auto scheduled = run_update_script(input, host); !scheduled) return scheduled;

  // The removed marker goes only after scheduling succeeded.
  if (exists_no_follow(update_dir / kRemovedFile) && ::unlink((update_dir / kRemovedFile).c_str()) != 0) {
    return fail(std::string(kCannotRestoreText));
  }
  auto state = load_update_state(update_dir);
  if (!state) return std::unexpected(state.error());
  // While an update is pending, older worker copies are kept.
  if (!state->pending) remove_stale_workers(update_dir, *worker);
  return {};
}

Status remove_update_service(const std::vector<std::string>& args, const UpdateScriptHost& host) {
  auto update_dir = select_update_dir();
  if (!update_dir) return std::unexpected(update_dir.error());
  fs::path program;
  if (args.size() > 1) {
    program = args[1];
  } else {
    auto own = os::current_exe();
    if (!own) return fail(std::string(kCannotLocateInstallationText));
    program = *own;
  }
  std::optional<update::Installation> record;
  if (exists_no_follow(*update_dir / kInstallationFile)) {
    auto read = read_installation_record(*update_dir);
    if (!read) return std::unexpected(read.error());
    if (read->executable != program) return fail(std::string(kOtherOwnerText));
    record = *read;
  }
  // The marker is written before the task is removed or anything is deleted, so it already stands
  // when a later step fails.
  if (auto marked = write_updater_file(*update_dir / kRemovedFile, kRemovedContent); !marked) return marked;
  if (record) {
    if (auto removed = run_update_operation("remove", record->worker, host); !removed) return removed;
  }
  auto updater = open_lock_file(*update_dir, kUpdaterLock);
  if (!updater) return std::unexpected(updater.error());
  auto operation = open_lock_file(*update_dir, kOperationLock);
  if (!operation) return std::unexpected(operation.error());
  // A missing file counts as deleted; any other unlink failure stops before the installer's mark
  // and the worker copies are touched.
  for (std::string_view name : {kInstallerFile, kUpdateStateFile, kInstallationFile}) {
    if (!delete_if_present(*update_dir / name)) return fail(std::string(kCannotRemoveFilesText));
  }
  remove_idle_program_mark(*update_dir / kInstallerFile);
  remove_stale_workers(*update_dir, std::nullopt);
  return {};
}

}  // namespace kestrune::install
