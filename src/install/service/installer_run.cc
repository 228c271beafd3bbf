#include "install/service/installer_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "common/json_reader.h"
#include "install/storage/locks.h"
#include "install/service/sensor_build_info.h"
#include "install/service/update_service.h"
#include "install/files/updater_files.h"
#include "os/child_runner.h"
#include "os/files.h"
#include "os/links.h"
#include "update/installer_file.h"
#include "update/version.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

constexpr auto kBuildInfoLimit = std::chrono::seconds(30);
constexpr std::size_t kBuildInfoCap = 0x4000;
constexpr std::uint64_t kFdInfoLimit = 0x10000;

std::string version_of(const nlohmann::json& build) {
  if (!build.is_object()) return {};
  auto version = build.find("version");
  return version != build.end() && version->is_string() ? version->get<std::string>() : std::string();
}

}  // namespace

std::string installer_directory_argument(const fs::path& app_folder) { return "/D=" + app_folder.string(); }

Status wait_for_installer(const os::Child& installer, const InstallerWait& wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait.limit;
  for (;;) {
    auto ended = os::poll_exit(installer);
    if (!ended) return fail(std::string(kCannotCheckInstallerText));
    if (*ended) {
      if (**ended == 0) return {};
      return fail(std::string(kInstallerFailedText));
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(kInstallerStillRunningText));
    std::this_thread::sleep_for(wait.interval);
  }
}

Status run_signed_installer(const fs::path& update_dir, const fs::path& program, const update::Pending& working,
                            const InstallerRun& run, bool* refused) {
  const auto refuse = [refused](Status outcome) {
    if (refused != nullptr) *refused = true;
    return outcome;
  };
  auto release = update::verify_stored_release(working.release, run.key_text, run.release_base);
  if (!release) return std::unexpected(release.error());
  if (!update::is_later_release(release->version, release->build, version_of(working.previous), working.previous)) {
    return fail(std::string(kNoLaterOrderText));
  }
  const fs::path installer = update_dir / kInstallerFile;
  // Held open until the installer has ended.
  auto file = open_updater_file(installer, kProgramCopyLimit);
  if (!file) return refuse(fail(std::string(kInstallerUnavailableText)));
  // The sign that an installation is under way, from before the first check until the
  // installer has ended, whichever way this ends: the installer inherits this open
  // file with its mark. `inspect_retained_installer` reads it.
  if (!os::hold_in_use_mark(file->get())) return fail(std::string(kCannotStartInstallerText));
  // What the checks below judge is what runs, unchangeable from the first check until
  // the installer has ended: a sealed copy of the file. The file itself may be written
  // meanwhile; nothing keeps writers off it for good (the system refuses writes to a
  // compiled program while it runs, but a script is read by its interpreter as it goes).
  // A copy that cannot be made refuses nothing: the release stays for a later run.
  auto copy = os::sealed_copy(file->get(), kProgramCopyLimit);
  if (!copy) return fail(std::string(kInstallerUnavailableText));
  if (auto verified = update::verify_staged_installer(*release, copy->get(), run.key_text); !verified) {
    return refuse(verified);
  }
  auto signature = judge_program_signature(copy->get(), run.host);
  if (!signature) return std::unexpected(signature.error());
  if (!*signature) return refuse(fail(std::string(kSignatureRefusedText)));
  if (auto location = check_app_location(update_dir, program); !location) return location;
  const fs::path app_folder = program.parent_path();
  if (auto identity = run_update_operation("identity", app_folder, run.host); !identity) return identity;

  os::SpawnOptions options;
  options.program = installer.string();
  options.program_fd = copy->get();
  options.keep_fd = file->get();
  options.args = {"/S", "/UPDATE", installer_directory_argument(app_folder)};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Null;
  options.stderr_mode = os::Stdio::Null;
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotStartInstallerText));
  return wait_for_installer(*child, run.wait);
}

Result<nlohmann::json> read_installed_build_info(const fs::path& program, const UpdateScriptHost& host) {
  if (auto links = reject_linked_path(program); !links) return std::unexpected(links.error());
  // The program is checked and started from a sealed copy of its bytes: nothing written
  // to the file after the copy was taken can run.
  auto held = os::open_read_no_follow(program);
  auto copy = held ? os::sealed_copy(held->get(), kProgramCopyLimit) : std::unexpected(held.error());
  if (auto signature = check_program_signature(copy ? copy->get() : -1, host); !signature) {
    return std::unexpected(signature.error());
  }
  os::SpawnOptions options;
  options.program = program.string();
  options.program_fd = copy->get();
  options.args = {"--update-build-info"};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Null;
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotReadInstalledText));
  auto output = os::collect_child_output(*child, kBuildInfoLimit, kBuildInfoCap);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return fail(std::string(kCannotReadInstalledText));
  auto document = read_json(output->bytes);
  if (!document || !update::parse_release_version(version_of(*document), *document)) {
    return fail(std::string(kInstalledInvalidText));
  }
  return std::move(*document);
}

Result<InstalledRuntime> check_installed_runtime(const fs::path& program, const update::Pending& working,
                                                 const UpdateScriptHost& host) {
  const nlohmann::json& target = working.release.build;
  const fs::path app_folder = program.parent_path();
  auto installed = read_installed_build_info(program, host);
  if (!installed) {
    if (!working.install_started) return std::unexpected(installed.error());
    // An earlier run started the installer: the program may be half installed.
    auto recorded = read_json_file(app_folder / "build.json");
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded || update::json_equal(**recorded, working.previous) || update::json_equal(**recorded, target)) {
      return InstalledRuntime{};
    }
    return fail(std::string(kAnotherBuildText));
  }
  const nlohmann::json& build = *installed;
  const fs::path sensor = app_folder / (os::item_exists(app_folder / "runtime") ? "runtime" : "sensor") / "kestrune.exe";
  if (auto links = reject_linked_path(sensor); !links) return std::unexpected(links.error());
  const nlohmann::json sensor_build = read_sensor_build_info(sensor);

  if (!build.contains("version") || !build["version"].is_string()) return fail(std::string(kInstalledVersionInvalidText));
  const std::string version = build["version"].get<std::string>();
  const bool later = update::is_later_release(version, build, working.release.version, target);
  const bool same = version == working.release.version;
  if (same && !update::json_equal(build, target)) return fail(std::string(kDifferentMetadataText));
  if (!same && !later) {
    if (version_of(working.previous) == version && working.previous.contains("version") &&
        update::json_equal(build, working.previous)) {
      return InstalledRuntime{};
    }
    return fail(std::string(kInstalledChangedText));
  }
  if (later && !update::json_equal(sensor_build, build)) return fail(std::string(kSensorIncompleteText));
  if (update::json_equal(sensor_build, build)) return InstalledRuntime{true, build};
  return InstalledRuntime{};
}

namespace {

// Whether another process runs the file or holds it open for writing, from /proc (this
// process included). A private file can only be open in this account's processes,
// whose lists are readable; a process that ends meanwhile is skipped.
Result<bool> used_by_a_process(const struct stat& file) {
  const auto same = [&file](const fs::path& item) {
    struct stat seen {};
    return ::stat(item.c_str(), &seen) == 0 && seen.st_dev == file.st_dev && seen.st_ino == file.st_ino;
  };
  std::error_code error;
  fs::directory_iterator processes("/proc", error);
  if (error) return fail(std::string(kCannotInspectInstallerText));
  for (auto it = processes; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return fail(std::string(kCannotInspectInstallerText));
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (same(it->path() / "exe")) return true;
    std::error_code listing;
    for (fs::directory_iterator fds(it->path() / "fd", listing), end; !listing && fds != end; fds.increment(listing)) {
      if (!same(fds->path())) continue;
      // The descriptor's open flags, in octal, on the line "flags:" of its fdinfo. A
      // descriptor closed meanwhile has none to read, and is skipped.
      os::FileHandle info(::open((it->path() / "fdinfo" / fds->path().filename()).c_str(), O_RDONLY | O_CLOEXEC));
      if (!info) continue;
      auto text = os::read_bounded(info.get(), kFdInfoLimit);
      if (!text) continue;
      const auto at = text->find("flags:");
      if (at == std::string::npos) continue;
      const unsigned long flags = std::strtoul(text->c_str() + at + 6, nullptr, 8);
      if ((flags & O_ACCMODE) != O_RDONLY) return true;
    }
  }
  return false;
}

}  // namespace

Status inspect_retained_installer(const fs::path& path) {
  if (auto links = reject_linked_path(path); !links) return links;
  // Opened for reading alone: an open for writing would disturb what it looks at.
  os::FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return {};
    return fail(std::string(kCannotInspectInstallerText));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kCannotInspectInstallerText));
  // An installation marks it from before its checks until its installer has ended.
  auto marked = os::in_use_mark_held(file.get());
  if (!marked) return fail(std::string(kCannotInspectInstallerText));
  if (*marked) return fail(std::string(kBusyText));
  // A file this process may not write is treated as in use, as Windows does.
  if (::faccessat(file.get(), "", W_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    if (errno == EACCES || errno == EPERM) return fail(std::string(kBusyText));
    return fail(std::string(kCannotInspectInstallerText));
  }
  auto used = used_by_a_process(st);
  if (!used) return std::unexpected(used.error());
  if (*used) return fail(std::string(kBusyText));
  return {};
}

Status spawn_with_argument(const fs::path& program, std::string_view argument, int program_fd) {
  os::SpawnOptions options;
  options.program = program.string();
  options.program_fd = program_fd;
  options.args = {std::string(argument)};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Null;
  options.stderr_mode = os::Stdio::Null;
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotStartWorkerText));
  return {};
}

}  // namespace kestrune::install
