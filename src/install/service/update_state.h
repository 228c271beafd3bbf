#pragma once

// The update state file `desktop-update.json` in the update directory: one `State`
// record that every update flow keeps its progress in, and the status object the
// web interface reads from it.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "update/records.h"
#include "update/release_server.h"

namespace kestrune::install {

inline constexpr std::string_view kUpdateStateFile = "desktop-update.json";

inline constexpr std::string_view kCannotReadSavedStateText = "Cannot read the saved update state.";
// A state text this long could never be read back (the reader's bound is 64 KiB).
inline constexpr std::string_view kStateTooLargeText =
    "The update state is too large to save. The current app was kept.";
inline constexpr std::string_view kInterruptedText =
    "The previous update was interrupted. Check for updates to try again.";
// The one failure whose warning the status holds back for a day.
inline constexpr std::string_view kServerUnreachableText = update::kServerUnreachableText;

// How long the status holds back the release-server warning of a run of failures.
inline constexpr std::int64_t kWarningDeferralSeconds = 86400;

// The saved state, or the empty state when the file is missing.
Result<update::State> load_update_state(const std::filesystem::path& update_dir);

// Replaces the file atomically with the state's compact JSON form.
Status save_update_state(const std::filesystem::path& update_dir, const update::State& state);

// Sets `state` to `name`, clears `error` and the byte counts, keeps the rest, saves.
Status set_update_state(update::State& state, const std::filesystem::path& update_dir,
                        std::string_view name);

// Records a failure: `state` "error" with the message, byte counts cleared, saved.
// A failed save is ignored; `state` holds the error in any case.
void set_update_error(update::State& state, const std::filesystem::path& update_dir,
                      std::string_view message);

// The status object for the web interface (keys in sorted order).
nlohmann::json update_status_json(const update::State& state,
                                  std::chrono::system_clock::time_point now =
                                      std::chrono::system_clock::now());

// The status as the page and the sensor's status replies read it. Nothing when
// signed updates are disabled. When `updater.lock` is free it is taken for the read,
// and a `checking`, `downloading` or `installing` state without `pending` (an updater
// that ended half-way) becomes the interruption error; when another updater holds
// it the state is only read.
Result<std::optional<nlohmann::json>> read_update_status(
    bool signed_updates_enabled,
    const std::function<Result<std::filesystem::path>()>& update_dir);

}  // namespace kestrune::install
