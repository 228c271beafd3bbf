/*
 * Turns the descriptor's args into a run of another program: managed_command checks the list,
 * resolve_program finds the executable without looking in the current directory, and run_managed
 * starts it with the extra variables of managed_environment and collects its standard output.
 * Reading stops one byte past kMaxHookData, and a read failure or an oversized output kills the
 * child before it is waited for. The output is checked only after a zero exit: empty output
 * passes, anything else must parse as a JSON object, and the raw bytes are what is returned.
 */
#include "hook/managed.h"

#include <algorithm>
#include <cctype>

namespace kestrune::hook {
namespace {

// A byte-wise, case-insensitive comparison of the name's tail; with the empty kProgramSuffix every
// name of any length matches.
bool ends_with_suffix(const std::string& name) {
  auto suffix = platform::kProgramSuffix;
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

}  // namespace

Result<std::vector<std::string>> managed_command(const Json& descriptor) {
  if (!descriptor.is_object()) return fail("missing managed command");
  auto args = descriptor.find("args");
  if (args == descriptor.end() || !args->is_array()) return fail("missing managed command");
  // Refused here so that run_managed can take front() without checking.
  if (args->empty()) return fail("missing executable");
  std::vector<std::string> out;
  for (const auto& item : *args) {
    // A non-string element fails the whole command rather than being skipped, so no argument
    // changes place.
    if (!item.is_string()) return fail("invalid command");
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::string> resolve_program(const std::string& name, const ProgramSearch& search) {
  bool has_separator = name.find('/') != std::string::npos ||
                       (name.find('\\') != std::string::npos);
  if (has_separator) {
    if (ends_with_suffix(name)) return name;
    std::string with_suffix = name + std::string(platform::kProgramSuffix);
    if (search.is_program(with_suffix)) return with_suffix;
    return name;
  }
  if (name.empty()) return fail("program not found");
  std::string file = name;
  // Any dot counts as an extension: tool becomes tool plus kProgramSuffix, while tool.py stays as
  // it is.
  if (name.find('.') == std::string::npos) file += platform::kProgramSuffix;

  std::vector<std::string> folders;
  folders.push_back(search.own_folder);
  folders.insert(folders.end(), search.system_folders.begin(), search.system_folders.end());
  if (search.path_variable) {
    std::string_view rest(*search.path_variable);
    while (true) {
      auto sep = rest.find(platform::kPathListSeparator);
      std::string entry(rest.substr(0, sep));
      // An empty or relative entry would search the current directory.
      if (platform::is_absolute(entry)) folders.push_back(entry);
      if (sep == std::string_view::npos) break;
      // For "/bin::x:/usr/bin" the entries are "/bin", "", "x" and "/usr/bin"; only the first and
      // last are kept.
      rest.remove_prefix(sep + 1);
    }
  }
  for (const auto& folder : folders) {
    // The own folder is empty when own_executable failed, and system folders are not checked
    // anywhere else, so every folder is tested here.
    if (!platform::is_absolute(folder)) continue;
    std::string candidate = platform::join_path(folder, file);
    if (search.is_program(candidate)) return candidate;
  }
  return fail("program not found");
}

std::vector<std::pair<std::string, std::string>> managed_environment(const RunInputs& run) {
  return {
      {"KESTRUNE_HOOK_WRAPPED", "1"},
      {"KESTRUNE_HOOK_TIMEOUT_OWNER", "agent"},
      {"KESTRUNE_HOOK_STARTED_NS", decimal(run.started)},
      {"KESTRUNE_HOOK_DEADLINE_NS", decimal(run.deadline)},
      {"KESTRUNE_HOOK_EXECUTION_ID", run.execution_id},
      {"PYTHONIOENCODING", "utf-8"},
  };
}

Result<std::string> run_managed(const RunInputs& run) {
  auto args = managed_command(run.descriptor);
  if (!args) return fail(args.error());
  auto own = platform::own_executable();
  ProgramSearch search{own ? platform::folder_of(*own) : std::string(), platform::system_program_folders(),
                       platform::env("PATH"), platform::is_program_file};
  auto program = resolve_program(args->front(), search);
  if (!program) return fail(program.error());

  auto child = platform::start_with_output(*program, *args, managed_environment(run));
  if (!child) return fail(child.error());

  std::string output;
  std::optional<std::string> read_failure;
  char buffer[65536];
  // Room is capped at kMaxHookData + 1 - size, so at most one byte past the limit is read: enough
  // to tell that the output is oversized without reading the rest.
  while (output.size() <= kMaxHookData) {
    std::size_t room = std::min(sizeof buffer, kMaxHookData + 1 - output.size());
    auto n = platform::read_some(child->output, buffer, room);
    if (!n) {
      read_failure = n.error();
      break;
    }
    if (*n == 0) break;
    output.append(buffer, *n);
  }
  if (output.size() > kMaxHookData) read_failure = "oversized hook data";
  if (read_failure) {
    // Killed before the pipe is closed and the child waited for: a child still writing or running
    // would otherwise keep wait_child from returning.
    platform::terminate_child(*child);
    platform::close_output(*child);
    (void)platform::wait_child(*child);
    return fail(*read_failure);
  }
  platform::close_output(*child);
  auto code = platform::wait_child(*child);
  if (!code) return fail(code.error());
  if (*code != 0) return fail("managed hook failed");
  if (output.empty()) return output;
  auto parsed = read_json(output);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("invalid managed output");
  return output;
}

}  // namespace kestrune::hook
