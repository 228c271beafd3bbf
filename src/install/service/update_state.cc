/*
 * Loads, saves and reshapes the single update State record kept in the update directory's state
 * file, and turns it into the status object the web interface reads. Loading treats a missing file
 * as the empty State, and saving refuses any text longer than kJsonFileLimit so that what is
 * written can be read back. set_update_state and set_update_error rewrite the state name, error
 * and byte counts together and then save. read_update_status takes the updater lock when it can
 * and, only while holding it, rewrites a half-finished run as the interruption error; when another
 * updater holds the lock it only reads.
 */
#include "install/service/update_state.h"

#include <string>

#include "install/storage/locks.h"
#include "install/files/updater_files.h"

namespace kestrune::install {

namespace fs = std::filesystem;
using update::State;

Result<State> load_update_state(const fs::path& update_dir) {
  auto document = read_json_file(update_dir / kUpdateStateFile);
  if (!document) return fail(document.error());
  // A missing file gives an empty optional here, which loads as a default State and shows as idle.
  if (!*document) return State{};
  auto state = update::read_state(**document);
  // Any JSON that read_state rejects, such as a non-object or a member of the wrong type, becomes
  // this one fixed message.
  if (!state) return fail(std::string(kCannotReadSavedStateText));
  return state;
}

Status save_update_state(const fs::path& update_dir, const State& state) {
  const std::string text = update::write_state(state);
  // The check runs before writing, so an oversize state never replaces a readable file. A text of
  // exactly kJsonFileLimit bytes still saves and loads.
  if (text.size() > kJsonFileLimit) return fail(std::string(kStateTooLargeText));
  return write_updater_file(update_dir / kUpdateStateFile, text);
}

Status set_update_state(State& state, const fs::path& update_dir, std::string_view name) {
  state.state = std::string(name);
  // Clearing the error and the counts on every change keeps an old message or stale progress out
  // of the next state.
  state.error.reset();
  state.downloaded_bytes.reset();
  state.total_bytes.reset();
  return save_update_state(update_dir, state);
}

// The save result is dropped so that callers already on a failure path still hold the error in
// memory.
void set_update_error(State& state, const fs::path& update_dir, std::string_view message) {
  state.state = "error";
  state.error = std::string(message);
  state.downloaded_bytes.reset();
  state.total_bytes.reset();
  (void)save_update_state(update_dir, state);
}

namespace {

nlohmann::json optional_count(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

bool warning_deferred(const State& state, std::chrono::system_clock::time_point now) {
  // Only the exact unreachable-server message in the error state can be deferred; the same text
  // under another state, or any other text, never is.
  if (state.state != "error" || state.error != kServerUnreachableText) return false;
  const auto since = state.check_health.unreachable_since;
  // With no recorded start of the run, the warning stays deferred.
  if (!since) return true;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 also defers, so a negative count is never cast to unsigned.
  if (seconds < 0) return true;
  const auto current = static_cast<std::uint64_t>(seconds);
  // A start in the future counts as zero elapsed and so defers. For example, with since 1000, now
  // 87400 gives 86400, which is deferred, and 87401 is not.
  const std::uint64_t elapsed = current > *since ? current - *since : 0;
  return elapsed <= static_cast<std::uint64_t>(kWarningDeferralSeconds);
}

// A run that stopped in one of these phases without a pending install counts as abandoned.
bool is_unfinished(const State& state) {
  return !state.pending &&
         (state.state == "checking" || state.state == "downloading" || state.state == "installing");
}

}  // namespace

nlohmann::json update_status_json(const State& state, std::chrono::system_clock::time_point now) {
  nlohmann::json status = nlohmann::json::object();
  // An empty state name is shown as idle.
  status["state"] = state.state.empty() ? std::string("idle") : state.state;
  status["latest"] = state.latest;
  status["error"] = state.error ? nlohmann::json(*state.error) : nlohmann::json(nullptr);
  // Byte counts appear only while downloading, as null when unknown.
  if (state.state == "downloading") {
    status["downloaded_bytes"] = optional_count(state.downloaded_bytes);
    status["total_bytes"] = optional_count(state.total_bytes);
  }
  if (warning_deferred(state, now)) status["warning_deferred"] = true;
  return status;
}

Result<std::optional<nlohmann::json>> read_update_status(
    bool signed_updates_enabled, const std::function<Result<fs::path>()>& update_dir) {
  // When signed updates are disabled, the result is success with no status, and update_dir is
  // never called.
  if (!signed_updates_enabled) return std::optional<nlohmann::json>{};
  auto dir = update_dir();
  if (!dir) return fail(dir.error());
  State state;
  // If the lock is taken, it is held for this branch while the state is loaded and possibly
  // repaired.
  if (auto lock = open_lock_file(*dir, kUpdaterLock)) {
    auto loaded = load_update_state(*dir);
    if (!loaded) return fail(loaded.error());
    state = std::move(*loaded);
    // The repair is saved, so the abandoned phase does not show again on the next read.
    if (is_unfinished(state)) set_update_error(state, *dir, kInterruptedText);
  } else if (lock.error() == kBusyText) {
    // Another updater owns the lock, so its in-progress state is live and is shown unchanged,
    // without saving.
    auto loaded = load_update_state(*dir);
    if (!loaded) return fail(loaded.error());
    state = std::move(*loaded);
  } else {
    // Any other lock failure is returned as is.
    return fail(lock.error());
  }
  return std::optional<nlohmann::json>(update_status_json(state));
}

}  // namespace kestrune::install
