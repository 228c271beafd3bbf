#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/result.h"
#include "hook/descriptor.h"

namespace kestrune::hook {

// The descriptor's `args`: program first, then its arguments.
Result<std::vector<std::string>> managed_command(const Json& descriptor);

// Where a program named in `args` is found. A name holding a path separator is used as
// written (or with the program suffix when that file exists); a bare name is searched
// in the hook's own folder, the system folders and the absolute folders of PATH, never
// in the current directory.
struct ProgramSearch {
  std::string own_folder;
  std::vector<std::string> system_folders;
  std::optional<std::string> path_variable;
  std::function<bool(const std::string&)> is_program;
};
Result<std::string> resolve_program(const std::string& name, const ProgramSearch& search);

// The six variables the command receives besides the hook's own environment.
std::vector<std::pair<std::string, std::string>> managed_environment(const RunInputs& run);

// The managed branch: runs the command and returns its output unchanged (or nothing).
Result<std::string> run_managed(const RunInputs& run);

}  // namespace kestrune::hook
