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

#include "install/script/trusted_roots.h"
#include "os/child_runner.h"
#include "os/files.h"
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

// The operation's own private folder for its scratch files (the script's TMPDIR), made
// in the program's temporary folder, else in /tmp. It goes with everything in it once
// the script and all it started have ended, also when they were killed.
class ScratchFolder {
 public:
  static std::optional<ScratchFolder> make() {
    std::vector<fs::path> parents;
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') parents.emplace_back(tmp);
    parents.emplace_back("/tmp");
    for (const fs::path& parent : parents) {
      std::string pattern = (parent / "kestrune-update-XXXXXX").string();
      if (::mkdtemp(pattern.data()) != nullptr) return ScratchFolder(pattern);
    }
    return std::nullopt;
  }
  ScratchFolder(ScratchFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string failure_text(const nlohmann::json& input) {
  std::string operation;
  if (input.is_object()) {
    auto member = input.find("operation");
    if (member != input.end() && member->is_string()) operation = member->get<std::string>();
  }
  return "Windows could not complete the update " + operation + " operation.";
}

// Runs the script with `input`; `stdin_fd`, when set, is its standard input.
Status run_script(const nlohmann::json& input, const UpdateScriptHost& host, int stdin_fd) {
  if (host.tools_root.empty() || !host.tools_root.is_absolute()) return fail(std::string(kNoToolsText));
  std::string input_text;
  try {
    input_text = input.dump();
  } catch (const nlohmann::json::exception&) {
    // A path that is not UTF-8 text cannot be handed to the script.
    return fail(failure_text(input));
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
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotStartScriptText));

  // The child has ended or been removed with all it started when this returns; the
  // scratch folder goes after it.
  auto output = os::collect_child_output(*child, host.limit, host.output_cap);
  if (!output) return std::unexpected(output.error());
  if (output->exit_code != 0) return fail(failure_text(input));
  return {};
}

}  // namespace

Status run_update_script(const nlohmann::json& input, const UpdateScriptHost& host) {
  return run_script(input, host, -1);
}

Status check_program_signature(int fd, const UpdateScriptHost& host) {
  // The script reads its standard input; the path only names the operation's subject.
  const nlohmann::json input = {{"operation", "signature"}, {"path", "/dev/stdin"}};
  if (fd < 0) return fail(failure_text(input));
  return run_script(input, host, fd);
}

Status run_update_operation(std::string_view operation, const fs::path& path, const UpdateScriptHost& host) {
  if (operation == "signature") {
    auto file = os::open_read_no_follow(path);
    return check_program_signature(file ? file->get() : -1, host);
  }
  nlohmann::json input = nlohmann::json::object();
  input["operation"] = std::string(operation);
  input["path"] = path.string();
  return run_update_script(input, host);
}

}  // namespace kestrune::install
