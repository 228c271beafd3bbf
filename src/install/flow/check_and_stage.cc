/*
 * Runs one update pass from the spacing check through the release-server check, the signed
 * release, the rollout, the download and the staging of a verified installer. default_update_app
 * wires the real collaborators into an UpdateApp. check_and_stage_update drives the steps in order
 * and ends by calling stage_update. The caller's State is changed in place and written with
 * set_update_state before each phase, so a failed run leaves the last phase reached in the state
 * file. Manual modes pass their cancel flag down; automatic mode drops it and holds the operation
 * lock only while reading the installation ID.
 */
#include "install/flow/check_and_stage.h"

#include <chrono>

#include "bridge/sensor_path.h"
#include "common/build_info.h"
#include "install/storage/installation_id.h"
#include "install/storage/locks.h"
#include "install/script/update_script.h"
#include "install/service/update_state.h"
#include "update/release_server.h"
#include "update/rollout.h"

namespace kestrune::update {

namespace fs = std::filesystem;
using nlohmann::json;

UpdateApp default_update_app() {
  UpdateApp app;
  app.endpoint = release_endpoint();
  app.build_info_text = std::string(build_info_text());
  app.now = unix_now;
  app.sensor_path = [] { return bridge::bundled_sensor_path(); };
  app.installation_id = [](const fs::path& dir) { return install::load_or_create_installation_id(dir); };
  app.check_installer_signature = [](int installer_fd) {
    // The installer is checked through its open descriptor, using the update tools root.
    return install::check_program_signature(installer_fd, {.tools_root = update_tools_root()});
  };
  return app;
}

namespace {

// CheckMode and InstallMode both count as manual; only AutomaticMode does not.
bool is_manual(const UpdateMode& mode) { return !std::holds_alternative<AutomaticMode>(mode); }

json parse_build_info(const std::string& text) {
  // Parsing without exceptions yields a discarded value on bad text, which is turned into JSON
  // null so callers never see the discarded marker.
  json value = json::parse(text, nullptr, false);
  return value.is_discarded() ? json(nullptr) : value;
}

// Falls back to the compiled-in app_version() when the build info is not an object or has no
// string "version".
std::string own_version(const json& build_info) {
  if (build_info.is_object()) {
    const auto found = build_info.find("version");
    if (found != build_info.end() && found->is_string()) return found->get<std::string>();
  }
  return std::string(app_version());
}

// A missing clock falls back to unix_now. Negative times are clamped to 0 so the later casts to
// uint64 cannot wrap.
std::int64_t now_of(const UpdateApp& app) { return std::max<std::int64_t>(app.now ? app.now() : unix_now(), 0); }

}  // namespace

Status stage_update(const UpdateApp& app, State& state, const fs::path& update_dir, DownloadedFile& file,
                    const Release& release, const json& build_info, install::LaunchMode launch_mode,
                    const UpdateMode& mode, CancelFlag* cancel) {
  // The download is verified before any state change, so a bad file leaves the state at the phase
  // the download left it in.
  if (auto verified = file.verify_against(release, app.endpoint.key_text); !verified) {
    return verified;
  }
  // begin_installing returns false if a cancel was already requested. Once it succeeds, later
  // cancel requests are refused, so the run stages to the end.
  if (is_manual(mode) && cancel != nullptr && !cancel->begin_installing()) return fail(std::string(kCancelledText));
  // "installing" is saved before the installer is put in place, so a signature failure leaves that
  // state and the staged file behind.
  if (auto saved = install::set_update_state(state, update_dir, "installing"); !saved) return saved;
  const fs::path installer = update_dir / kStagedInstallerName;
  if (auto copied = file.stage_as(installer); !copied) return copied;
  // A missing signature checker refuses the install rather than skipping the check.
  if (!app.check_installer_signature) return fail(std::string(install::kSignatureRefusedText));
  if (auto signed_ok = app.check_installer_signature(file.fd()); !signed_ok) return signed_ok;
  Pending pending;
  pending.release = release;
  pending.previous = build_info;
  // reopen_window is set only for a Normal launch; BackgroundUpdate leaves it false.
  pending.reopen_window = launch_mode == install::LaunchMode::Normal;
  pending.install_started = false;
  // manual is true only for InstallMode. CheckMode never reaches here, because the caller returns
  // before the download.
  pending.manual = std::holds_alternative<InstallMode>(mode);
  state.pending = std::move(pending);
  // The second save writes the pending record under the same state name.
  return install::set_update_state(state, update_dir, "installing");
}

StageResult check_and_stage_update(const UpdateApp& app, const fs::path& update_dir, State& state,
                                   install::LaunchMode launch_mode, const UpdateMode& mode, CancelFlag* cancel) {
  // The background updater's flag is ignored, so an automatic run cannot be cancelled here.
  CancelFlag* manual_cancel = is_manual(mode) ? cancel : nullptr;
  const std::int64_t started = now_of(app);
  // Manual modes are never spaced. The skip path returns false without saving anything.
  if (!is_manual(mode) && state.attempted_at) {
    const auto at = *state.attempted_at;
    const auto now = static_cast<std::uint64_t>(started);
    // With 10800: attempted 10799 s ago skips, while 10800 s ago runs. An attempted_at later than
    // now (the clock was set back) fails now >= at, so the check runs.
    if (now >= at && now - at < static_cast<std::uint64_t>(kCheckSpacingSeconds)) return false;
  }

  const json build_info = parse_build_info(app.build_info_text);
  // attempted_at is recorded before the network check, so a failing check still counts for
  // spacing.
  state.attempted_at = static_cast<std::uint64_t>(started);
  if (auto saved = install::set_update_state(state, update_dir, "checking"); !saved) return fail(saved.error());

  auto checked = check_release_server(app, build_info, state, manual_cancel);
  if (!checked) return fail(checked.error());
  // No offer: latest becomes the running version and the state returns to idle.
  if (!*checked) {
    state.latest = own_version(build_info);
    if (auto saved = install::set_update_state(state, update_dir, "idle"); !saved) return fail(saved.error());
    return false;
  }
  OfferedUpdate offered = std::move(**checked);

  auto release = select_signed_update(offered, build_info, app.endpoint.key_text, app.endpoint.release_base);
  if (!release) return fail(release.error());
  // The offered download gets the default timeout whatever the manifest said.
  offered.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultDownloadTimeout);
  const std::int64_t rollout_now = now_of(app);
  // The policy is parsed in every mode. An unreadable policy therefore fails a check-only run too,
  // leaving the state at "checking".
  auto policy = parse_rollout_policy(offered.manifest);
  if (!policy) return fail(policy.error());

  if (std::holds_alternative<AutomaticMode>(mode)) {
    // Placeholder error; it is replaced inside the lock scope.
    Result<std::string> id = fail("no installation ID");
    {
      // The lock lives only for this block, so it is released before the rollout decision and the
      // download. A held lock with no wait left fails the run.
      auto lock = install::lock_with_deadline(update_dir, install::kOperationLock, app.operation_lock_wait);
      if (!lock) return fail(lock.error());
      id = app.installation_id ? app.installation_id(update_dir) : fail("Cannot read the private installation ID. The current app was kept.");
    }
    if (!id) return fail(id.error());
    // Outside the rollout: the state goes idle and latest is left as it was.
    if (!rollout_includes(*policy, release->version, *id, rollout_now)) {
      if (auto saved = install::set_update_state(state, update_dir, "idle"); !saved) return fail(saved.error());
      return false;
    }
  } else if (std::holds_alternative<CheckMode>(mode)) {
    // A check-only run records the offered version as "available" and stops without downloading.
    state.latest = release->version;
    if (auto saved = install::set_update_state(state, update_dir, "available"); !saved) return fail(saved.error());
    return false;
  } else if (std::get<InstallMode>(mode).version != release->version) {
    return fail(std::string(kReleaseChangedText));
  }

  state.latest = release->version;
  if (auto saved = install::set_update_state(state, update_dir, "downloading"); !saved) return fail(saved.error());
  // A cancel requested during the check is honoured here, before any byte is downloaded.
  if (manual_cancel != nullptr && manual_cancel->state() == CancelFlag::kCancelRequested) {
    return fail(std::string(kCancelledText));
  }
  std::optional<std::chrono::steady_clock::time_point> last_save;
  DownloadSettings settings{app.endpoint.key_text, app.endpoint.extra_ca, kUpdateSizeLimit};
  auto downloaded = download_update(offered, settings, update_dir, state, last_save, manual_cancel);
  if (!downloaded) return fail(downloaded.error().text);

  if (auto staged = stage_update(app, state, update_dir, *downloaded, *release, build_info, launch_mode, mode,
                                 manual_cancel);
      !staged) {
    return fail(staged.error());
  }
  // True means the installer and the pending record are in place.
  return true;
}

}  // namespace kestrune::update
