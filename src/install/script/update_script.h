#pragma once

// The update script: the program's own POSIX shell script, compiled in as text and
// run by the system shell as a process of its own for every operation that needs
// the account's identity or file privacy. Its input is one JSON object in the
// environment variable KESTRUNE_UPDATE_INPUT, never spliced into the script's text.

#include <chrono>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::install {

inline constexpr std::string_view kNoToolsText = "Cannot locate Windows tools.";
inline constexpr std::string_view kCannotStartScriptText = "Cannot start the Windows update operation.";
// The `signature` operation's answer for a file it refused.
inline constexpr std::string_view kSignatureRefusedText = "Windows could not complete the update signature operation.";

// The script's text.
std::string_view update_script_text();

// Where and how the script runs. The shell is `bin/sh` below the tools root, in a
// fixed environment: the search path limited to the tools root's own program folders,
// TMPDIR a private folder of the operation's own (scratch_folder.h) that is removed
// once the script and all it started have ended (however they ended), and of the
// program's environment only where the account's folders and user manager are.
struct UpdateScriptHost {
  std::filesystem::path tools_root = "/";
  std::chrono::nanoseconds limit = std::chrono::seconds(30);
  std::size_t output_cap = 65536;
  // The script's own failure texts go to the program's standard error instead of the
  // null device (for a developer's tool; the program never shows them).
  bool show_script_errors = false;
};

// Runs the script with `input` (and the trusted signing roots in
// KESTRUNE_TRUSTED_ROOTS) and maps its exit code: 0 is success; a scratch folder the
// script could not write, or one that was removed or replaced under a run that then
// failed, is the operation's own failure to run, "Cannot start the Windows update
// operation."; anything else "Windows could not complete the update {operation}
// operation.".
Status run_update_script(const nlohmann::json& input, const UpdateScriptHost& host = {});

// `run_update_script` with the input {"operation": operation, "path": path}. The
// `signature` operation opens the file at `path` without following a final link
// and checks that open file as `check_program_signature` does; an open that the system
// could not carry out (no descriptor left, an I/O error) is "Cannot start the Windows
// update operation.", not a refusal of the file.
Status run_update_operation(std::string_view operation, const std::filesystem::path& path,
                            const UpdateScriptHost& host = {});

// The `signature` operation on the open file `fd`, which the script reads as its
// standard input: the file judged is the one the caller holds, whatever its path
// names by then. The descriptor's file position is left where it was.
Status check_program_signature(int fd, const UpdateScriptHost& host = {});

// The same, telling the verdict on the file apart from an operation that could not
// run: true for a valid time-stamped signature of the maker, false when a check ran and
// refused the file (or there is none, `fd` < 0), and the operation's failure text
// when it could not be run (it could not start, a step of it could not start or get
// the descriptors or memory it needed, its scratch copies could not be written or
// were taken away while it ran, it ran too long).
Result<bool> judge_program_signature(int fd, const UpdateScriptHost& host = {});

}  // namespace kestrune::install
