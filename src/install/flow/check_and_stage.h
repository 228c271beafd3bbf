#pragma once

// One run of the update flow up to a verified installer waiting in the update
// directory: spacing of automatic checks, the release-server check, the signed
// release, the rollout, the download and the staging, each step recorded in the
// update state file as it happens.

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "install/flow/launch_mode.h"
#include "update/cancel_flag.h"
#include "install/flow/download.h"
#include "update/records.h"
#include "update/update_app.h"

namespace kestrune::update {

inline constexpr std::string_view kReleaseChangedText =
    "The available release changed. Check for updates again before installing.";
inline constexpr std::string_view kStagedInstallerName = "installer.exe";
// The real program's wiring.
UpdateApp default_update_app();

// Automatic checks are spaced by three hours.
inline constexpr std::int64_t kCheckSpacingSeconds = 10800;

struct AutomaticMode {};
struct CheckMode {};
struct InstallMode {
  std::string version;
};
using UpdateMode = std::variant<AutomaticMode, CheckMode, InstallMode>;

// Staged: `installer.exe` and `pending` are in place and the state is `installing`.
// Not staged: the run ended with nothing to install.
using StageResult = Result<bool>;

// One run. `state` is the caller's, loaded by it and saved here at every step; a
// failure text is for the caller to record (`set_update_error`). The cancel flag is
// the manual update's (none for the background updater).
StageResult check_and_stage_update(const UpdateApp& app, const std::filesystem::path& update_dir, State& state,
                                   install::LaunchMode launch_mode, const UpdateMode& mode,
                                   CancelFlag* cancel);

// The last step of a run: verify the download against the release, switch to
// installing, put it in place as `installer.exe`, check its signature and record `pending`.
Status stage_update(const UpdateApp& app, State& state, const std::filesystem::path& update_dir,
                    DownloadedFile& file, const Release& release, const nlohmann::json& build_info,
                    install::LaunchMode launch_mode, const UpdateMode& mode, CancelFlag* cancel);

}  // namespace kestrune::update
