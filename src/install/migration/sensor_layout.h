#pragma once

// The sensor executable of an installed program run as the layout helper
// (`windows-layout-migrate`): in check mode before the migration copies anything, in
// earnest once the new program is installed.

#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "install/script/update_script.h"

namespace kestrune::install {

inline constexpr std::string_view kHelperDiffersText = "The migration helper differs from its signed app build.";
inline constexpr std::string_view kCannotStartDataMigrationText = "Cannot start Windows data migration.";
inline constexpr std::string_view kCheckRefusedText =
    "Windows folder migration requires standard task paths, a single data directory, and no linked state folders.";
inline constexpr std::string_view kDataMigrationUnfinishedText =
    "Windows data migration has not finished. Close coding agents and reopen Kestrune to retry.";

struct LayoutHelperLimits {
  std::chrono::nanoseconds time = std::chrono::seconds(120);
  std::size_t output_cap = 0x10000;
};

// Proves the executable free of links, signed and of the `expected` build, then runs
// it with `windows-layout-migrate` (and `--check` in check mode) and LOCALAPPDATA set
// to the account's local data folder. Exit code 0 is success. Its build is asked of,
// and the helper run from, the sealed copy whose signature was checked.
Status run_layout_helper(const std::filesystem::path& executable, const nlohmann::json& expected, bool check,
                         const UpdateScriptHost& host = {}, const LayoutHelperLimits& limits = {});

}  // namespace kestrune::install
