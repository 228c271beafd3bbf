#include "install/update_script.h"

#include <string>

#include "install/trusted_roots.h"
#include "os/child_runner.h"
#include "os/files.h"
#include "os/process.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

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

  os::SpawnOptions options;
  options.program = (host.tools_root / "bin" / "sh").string();
  options.args = {"-c", std::string(update_script_text()), "kestrune-update"};
  options.stdin_mode = os::Stdio::Null;
  options.stdin_fd = stdin_fd;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = host.show_script_errors ? os::Stdio::Inherit : os::Stdio::Null;
  // Nothing from the environment may add code to the run: no start-up files of the
  // shell and a search path of the tools root's own program folders.
  options.unset_env = {"PSModulePath", "BASH_ENV", "ENV"};
  options.set_env = {
      {"PATH", (host.tools_root / "usr" / "bin").lexically_normal().string() + ":" +
                   (host.tools_root / "bin").lexically_normal().string()},
      {"KESTRUNE_UPDATE_INPUT", input_text},
      {"KESTRUNE_TRUSTED_ROOTS", trusted_signing_roots()},
  };
  auto child = os::spawn(options);
  if (!child) return fail(std::string(kCannotStartScriptText));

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
