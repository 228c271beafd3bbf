#pragma once

// The updater's records and their JSON forms. Every record reads from a parsed
// JSON value in object form (members by name) or array form (members by position,
// in the order declared here); `State` and `Installation` are written as compact
// JSON with every member in that order and absent values as null. The one value kept
// beside the records' own members is the worker's failure mark of the pending release:
// a member of its own after `pending`, written only while it is set, which every reader
// of the records' rules skips (see `Pending::worker_failed`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::update {

// JSON equality that keeps numbers apart by kind: an integer never equals a
// floating-point number (1 and 1.0 differ); integers compare by value whatever
// their signedness.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

struct CheckHealth {
  std::optional<std::uint64_t> unreachable_since;

  friend bool operator==(const CheckHealth&, const CheckHealth&) = default;
};

// The signed release record.
struct Release {
  std::string version;
  nlohmann::json build;  // the metadata's `build`, null when it had none
  std::string filename;
  std::string sha256;
  std::string metadata;            // base64, as the manifest carried it
  std::string metadata_signature;  // base64, as the manifest carried it
  std::string signature;           // base64 minisign signature of the installer
  std::uint64_t layout = 0;

  friend bool operator==(const Release& a, const Release& b);
};

// The staged update.
struct Pending {
  Release release;
  nlohmann::json previous;  // build information of the program that staged it
  bool reopen_window = false;
  bool install_started = false;
  bool manual = false;
  // The update worker failed on this release and recorded why (whatever the text).
  // Not a member of the record: it is kept in the state's object beside `pending`, as
  // `"worker_failed":true`, only while set, so a `Pending` keeps its own members (an
  // array of 3 to 5 elements) and the state reads the same under the records' rules.
  // It goes with the pending release it belongs to.
  bool worker_failed = false;

  friend bool operator==(const Pending& a, const Pending& b);
};

// The update state of this installation; a default value is the empty state.
struct State {
  std::string state;
  std::string latest;
  std::optional<std::string> error;
  std::optional<std::uint64_t> downloaded_bytes;
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> attempted_at;
  CheckHealth check_health;
  std::optional<Pending> pending;

  friend bool operator==(const State&, const State&) = default;
};

// One step of the published rollout policy.
struct Step {
  std::uint64_t after_hours = 0;
  std::uint8_t percent = 0;

  friend bool operator==(const Step&, const Step&) = default;
};

// The rollout policy as the release server publishes it.
struct RawPolicy {
  std::uint64_t schema_version = 0;
  std::string starts_at;
  bool paused = false;
  std::vector<Step> steps;

  friend bool operator==(const RawPolicy&, const RawPolicy&) = default;
};

// The program that owns the account's automatic updates.
struct Installation {
  std::filesystem::path executable;
  std::filesystem::path worker;

  friend bool operator==(const Installation&, const Installation&) = default;
};

// Readers: the failure text is for logs only; callers show their own message.
Result<State> read_state(const nlohmann::json& value);
Result<CheckHealth> read_check_health(const nlohmann::json& value);
Result<Pending> read_pending(const nlohmann::json& value);
Result<Release> read_release(const nlohmann::json& value);
Result<RawPolicy> read_raw_policy(const nlohmann::json& value);
Result<Step> read_step(const nlohmann::json& value);
Result<Installation> read_installation(const nlohmann::json& value);

// Writers: compact JSON text, members in record order, nested values with sorted keys.
std::string write_state(const State& state);
std::string write_release(const Release& release);
// Fails only on a path that is not valid Unicode.
Result<std::string> write_installation(const Installation& installation);

}  // namespace kestrune::update
