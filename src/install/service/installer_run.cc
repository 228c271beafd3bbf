#include "install/service/installer_run.h"

#include <thread>

#include "common/json_reader.h"
#include "install/storage/locks.h"
#include "install/service/checked_program.h"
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
  const auto refuse = [refused](std::string text) {
    if (refused != nullptr) *refused = true;
    return fail(std::move(text));
  };
  const auto outcome = [&refuse](ProgramRefusal failure) {
    return failure.refused ? refuse(std::move(failure.text)) : fail(std::move(failure.text));
  };
  auto release = update::verify_stored_release(working.release, run.key_text, run.release_base);
  if (!release) return std::unexpected(release.error());
  if (!update::is_later_release(release->version, release->build, version_of(working.previous), working.previous)) {
    return fail(std::string(kNoLaterOrderText));
  }
  const fs::path installer = update_dir / kInstallerFile;
  // The sign that an installation is under way, from before the first check until the
  // installer itself has ended, whichever way this ends: its keeper holds the mark while
  // the installer runs, and nothing the installer starts gets it.
  auto mark = mark_program_running(installer, kCannotStartInstallerText);
  if (!mark) return std::unexpected(mark.error());
  // What the checks below judge is what runs, unchangeable from the first check until
  // the installer has ended: a sealed copy of the file. The file itself may be written
  // meanwhile (the system refuses writes to a compiled program while it runs, but a
  // script is read by its interpreter as it goes).
  auto sealed = seal_program(installer, {.limit = kProgramCopyLimit,
                                         .plain = true,
                                         .runnable = true,
                                         .refused_text = kInstallerUnavailableText,
                                         .failed_text = kInstallerUnavailableText});
  if (!sealed) return outcome(std::move(sealed.error()));
  // A proof that could not run (no thread or memory for it) refuses nothing.
  if (auto verified = update::judge_staged_installer(*release, sealed->copy.get(), run.key_text); !verified) {
    return verified.error().verdict ? refuse(std::move(verified.error().text)) : fail(std::move(verified.error().text));
  }
  if (auto signature = judge_sealed_signature(*sealed, run.host); !signature) {
    return outcome(std::move(signature.error()));
  }
  if (auto location = check_app_location(update_dir, program); !location) return location;
  const fs::path app_folder = program.parent_path();
  if (auto identity = run_update_operation("identity", app_folder, run.host); !identity) return identity;

  os::SpawnOptions options;
  options.args = {"/S", "/UPDATE", installer_directory_argument(app_folder)};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Null;
  options.stderr_mode = os::Stdio::Null;
  auto child = start_checked_program(*sealed, std::move(options), &*mark);
  if (!child) return fail(std::string(kCannotStartInstallerText));
  return wait_for_installer(*child, run.wait);
}

Result<nlohmann::json> read_installed_build_info(const fs::path& program, const UpdateScriptHost& host) {
  if (auto links = reject_linked_path(program); !links) return std::unexpected(links.error());
  // The program is checked and started from a sealed copy of its bytes: nothing written
  // to the file after the copy was taken can run.
  auto checked = seal_program(program, {.limit = kProgramCopyLimit,
                                        .refused_text = kSignatureRefusedText,
                                        .failed_text = kCannotReadInstalledText});
  if (!checked) return fail(std::move(checked.error().text));
  if (auto signature = judge_sealed_signature(*checked, host); !signature) return fail(std::move(signature.error().text));
  os::SpawnOptions options;
  options.args = {"--update-build-info"};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Null;
  auto child = start_checked_program(*checked, std::move(options));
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

Status inspect_retained_installer(const fs::path& path) {
  // A link on the way to the folder is refused; whatever stands at the file's own name
  // (a link, a folder, a damaged file) is for the installation to refuse.
  if (auto links = reject_linked_path(path.parent_path()); !links) return links;
  return inspect_program_run(path, kCannotInspectInstallerText);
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
