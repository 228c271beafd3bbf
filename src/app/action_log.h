#pragma once

// The local record of what the program asked the sensor to do: JSON lines in
// `desktop.log`, with one previous generation `desktop.log.1`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::app {

// The log file is renamed to `desktop.log.1` once it exceeds this many bytes.
inline constexpr std::uintmax_t kLogRotationBytes = 0x100000;

// The log folder: `logs` in the identifier's folder of the local application data.
Result<std::filesystem::path> desktop_log_dir(std::string_view app_identifier);

// Appends one line: `fields` with `at` (Unix seconds), `version` and `action` set,
// compact, keys in byte order, non-ASCII text unescaped. Creates the folder, refuses
// a linked `desktop.log`, rotates past 1 MiB. Never fails the caller: every failure
// only drops the line. One process-wide lock covers check, rotation and append, so
// concurrent writers can neither lose the previous generation nor mix lines.
void append_desktop_log(const std::filesystem::path& log_dir, std::string_view action, nlohmann::json fields);

// Records the outcome of one sensor request (`error`, `ms`, `ok`). Without a log
// folder nothing is written.
void record_desktop_action(const std::optional<std::filesystem::path>& log_dir, std::string_view action,
                           std::chrono::steady_clock::time_point started, const Status& outcome);

// `at` for a clock reading: whole seconds since 1970, truncated; 0 before 1970.
std::uint64_t log_timestamp(std::chrono::system_clock::time_point now);

// `ms` for an elapsed time: whole milliseconds, truncated.
std::uint64_t elapsed_milliseconds(std::chrono::nanoseconds elapsed);

}  // namespace kestrune::app
