#include "install/script/update_script.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "install/script/scratch_folder.h"
#include "install/script/trusted_roots.h"
#include "os/child_runner.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

// What the script keeps of the program's environment: where the account's folders are
// (the scheduled task's units and the folders its service hands to the worker) and
// how `systemctl --user` reaches the user manager. Nothing else the user sets reaches
// the shell or the programs it starts: no start-up files, loader or OpenSSL settings,
// no locale.
constexpr std::string_view kKeptVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR",
                                               "DBUS_SESSION_BUS_ADDRESS"};

bool kept_variable(std::string_view name) {
  if (std::ranges::find(kKeptVariables, name) != std::end(kKeptVariables)) return true;
#ifdef KESTRUNE_TEST_BUILD
  // Test builds hand the test's own settings on to the fakes in a test's tools root.
  if (name.starts_with("KESTRUNE_TEST_") || name.starts_with("KESTRUNE_FAKE_")) return true;
#endif
  return false;
}

// The names of the program's environment that the script does not keep.
std::vector<std::string> dropped_variables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::string_view name = text.substr(0, text.find('='));
    if (!kept_variable(name)) names.emplace_back(name);
  }
  return names;
}

// The exit code with which the script tells that its scratch folder could not be
// written (a full or failing file system) or lost its copies while it ran: the
// operation could not run, which says nothing about what it was asked to check.
constexpr std::uint32_t kScratchUnwritableCode = 75;

// The exit code of the script's own refusals (`fail`): of the `signature` operation's
// exit codes, only this one is a verdict on the file.
constexpr std::uint32_t kRefusedCode = 1;

std::string failure_text(const nlohmann::json& input) {
  std::string operation;
  if (input.is_object()) {
    auto member = input.find("operation");
    if (member != input.end() && member->is_string()) operation = member->get<std::string>();
  }
  return "Windows could not complete the update " + operation + " operation.";
}

// Runs the script with `input`; `stdin_fd`, when set, is its standard input. Gives
// the script's exit code, or the failure text when it could not be run: it could not
// start, its scratch folder could not be made or written, or its output collection
// failed (it ran too long or wrote too much).
Result<std::uint32_t> run_script(const nlohmann::json& input, const UpdateScriptHost& host, int stdin_fd) {
  if (host.tools_root.empty() || !host.tools_root.is_absolute()) return fail(std::string(kNoToolsText));
  std::string input_text;
  try {
    input_text = input.dump();
  } catch (const nlohmann::json::exception&) {
    // A path that is not UTF-8 text cannot be handed to the script.
    return fail(failure_text(input));
  }

  // The account's data and configuration folders as the program finds and checks them:
  // the script makes folders there only, and none in a folder of another account.
  std::vector<std::pair<std::string, std::string>> folder_env;
  const std::pair<const char*, std::expected<fs::path, std::string>> account_folders[] = {
      {"XDG_DATA_HOME", os::local_app_data_dir()}, {"XDG_CONFIG_HOME", os::roaming_app_data_dir()}};
  for (const auto& [name, folder] : account_folders) {
    if (folder) {
      folder_env.emplace_back(name, folder->string());
    } else if (folder.error() != os::kUnknownPath) {
      return fail(folder.error());
    }
  }
  auto scratch = ScratchFolder::make();
  if (!scratch) return fail(std::string(kCannotStartScriptText));

  os::SpawnOptions options;
  options.program = (host.tools_root / "bin" / "sh").string();
  options.args = {"-c", std::string(update_script_text()), "kestrune-update"};
  options.stdin_mode = os::Stdio::Null;
  options.stdin_fd = stdin_fd;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = host.show_script_errors ? os::Stdio::Inherit : os::Stdio::Null;
  // A fixed environment: a search path of the tools root's own program folders, the
  // operation's own scratch folder, and only the kept variables of the program's.
  options.unset_env = dropped_variables();
  options.set_env = {
      {"PATH", (host.tools_root / "usr" / "bin").lexically_normal().string() + ":" +
                   (host.tools_root / "bin").lexically_normal().string()},
      {"TMPDIR", scratch->path().string()},
      {"KESTRUNE_UPDATE_INPUT", input_text},
      {"KESTRUNE_TRUSTED_ROOTS", trusted_signing_roots()},
  };
  options.set_env.insert(options.set_env.end(), folder_env.begin(), folder_env.end());
  // The script and all it starts end with the program, and its scratch folder after it.
  options.ends_with_program = true;
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotStartScriptText));

  // The child has ended or been removed with all it started when this returns; the
  // scratch folder goes after it.
  auto output = os::collect_child_output(*child, host.limit, host.output_cap);
  // What the script left running in the background (a check beside the others, cut off
  // by an early end) goes with it before the scratch folder does, and before the
  // operation's own words.
  os::kill_process_tree(*child);
  if (!output) {
    // A runner that had no thread to read the output with never ran the operation.
    if (output.error() == os::kReaderFailedText) return fail(std::string(kCannotStartScriptText));
    return std::unexpected(output.error());
  }
  if (output->exit_code == kScratchUnwritableCode) return fail(std::string(kCannotStartScriptText));
  // A run whose scratch folder was removed or replaced under it failed for want of it,
  // whatever it answered: that says nothing about what it was asked to check.
  if (output->exit_code != 0 && !scratch->intact()) return fail(std::string(kCannotStartScriptText));
  return output->exit_code;
}

}  // namespace

Status run_update_script(const nlohmann::json& input, const UpdateScriptHost& host) {
  auto code = run_script(input, host, -1);
  if (!code) return std::unexpected(code.error());
  if (*code != 0) return fail(failure_text(input));
  return {};
}

namespace {

// The `signature` operation's input: the script reads the file from its standard
// input; the path only names the operation's subject.
const nlohmann::json& signature_input() {
  static const nlohmann::json input = {{"operation", "signature"}, {"path", "/dev/stdin"}};
  return input;
}

}  // namespace

Result<bool> judge_program_signature(int fd, const UpdateScriptHost& host) {
  if (fd < 0) return false;
  auto code = run_script(signature_input(), host, fd);
  if (!code) return std::unexpected(code.error());
  if (*code == 0) return true;
  if (*code == kRefusedCode) return false;
  // The shell could not go on (no process or pipe for a step: 2), a program of the
  // check could not run, or the script was ended by a signal: nothing was judged.
  return fail(std::string(kCannotStartScriptText));
}

Status check_program_signature(int fd, const UpdateScriptHost& host) {
  auto judged = judge_program_signature(fd, host);
  if (!judged) return std::unexpected(judged.error());
  if (!*judged) return fail(std::string(kSignatureRefusedText));
  return {};
}

Status run_update_operation(std::string_view operation, const fs::path& path, const UpdateScriptHost& host) {
  if (operation == "signature") {
    auto file = os::open_read_no_follow(path);
    // A file the system could not open is no refused file: the operation did not run.
    if (!file && !os::failure_tells_what_the_item_is(file.error())) return fail(std::string(kCannotStartScriptText));
    return check_program_signature(file ? file->get() : -1, host);
  }
  nlohmann::json input = nlohmann::json::object();
  input["operation"] = std::string(operation);
  input["path"] = path.string();
  return run_update_script(input, host);
}

}  // namespace kestrune::install
