#include "install/migration/checked_program.h"

#include "install/files/updater_files.h"

namespace kestrune::install {

Result<CheckedProgram> check_program(const std::filesystem::path& path, const UpdateScriptHost& host) {
  CheckedProgram program;
  program.path = path;
  if (auto file = os::open_read_no_follow(path); file) {
    program.file = std::move(*file);
    if (auto copy = os::sealed_copy(program.file.get(), kProgramCopyLimit); copy) program.copy = std::move(*copy);
  }
  // Without a copy the check fails with its own text, as it does for an unreadable file.
  if (auto signature = check_program_signature(program.copy ? program.copy.get() : -1, host); !signature) {
    return std::unexpected(signature.error());
  }
  return program;
}

}  // namespace kestrune::install
