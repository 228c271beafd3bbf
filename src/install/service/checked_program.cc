/*
 * Opens a program file, takes a sealed copy of it, judges the copy's signature through the update
 * script host, and starts the program from that copy's descriptor, so the signature is checked on
 * the same copy that is run. Each failure carries a ProgramRefusal whose flag tells a refusal of
 * the file from a failure of the system. A `.running` mark file beside the program records a run
 * in progress; a mark held elsewhere is reported with kBusyText.
 */
#include "install/service/checked_program.h"

#include <sys/stat.h>

#include <cerrno>

#include "install/files/updater_files.h"
#include "install/storage/locks.h"
#include "os/run_mark.h"

namespace kestrune::install {

namespace fs = std::filesystem;

namespace {

// For /a/b/app the mark is /a/b/app.running; the take, remove and inspect calls below all derive
// it the same way.
fs::path run_mark_of(const fs::path& program) { return fs::path(program.string() + ".running"); }

}  // namespace

ProgramResult<CheckedProgram> seal_program(const fs::path& path, const SealRules& rules) {
  // true: the file itself was judged unacceptable; false: the check could not run.
  const auto failure = [&rules](bool refused) {
    return std::unexpected(ProgramRefusal{refused, std::string(refused ? rules.refused_text : rules.failed_text)});
  };
  CheckedProgram program;
  program.path = path;
  auto file = rules.plain ? open_updater_file(path, rules.limit) : os::open_read_no_follow(path);
  // The open's error is a refusal only when it describes the item itself rather than the system.
  if (!file) return failure(os::failure_tells_what_the_item_is(file.error()));
  program.file = std::move(*file);
  auto copy = os::sealed_copy(program.file.get(), rules.limit);
  // Making the copy tells only that the file is not plain or too large; its other
  // failures (memory, descriptors, room for a copy on disk) are the system's.
  if (!copy) return failure(copy.error().code == 0 || copy.error().oversized());
  program.copy = std::move(*copy);
  if (rules.runnable) {
    struct stat st {};
    if (::fstat(program.copy.get(), &st) != 0) return failure(false);
    // With rules.runnable set, a copy lacking the owner's execute bit is refused, while an fstat
    // failure is the system's.
    if ((st.st_mode & S_IXUSR) == 0) return failure(true);
  }
  return program;
}

ProgramResult<void> judge_sealed_signature(const CheckedProgram& program, const UpdateScriptHost& host) {
  auto judged = judge_program_signature(program.copy.get(), host);
  if (!judged) return std::unexpected(ProgramRefusal{false, judged.error()});
  // An error from judge_program_signature means the check could not run; false means it ran and
  // said no.
  if (!*judged) return std::unexpected(ProgramRefusal{true, std::string(kSignatureRefusedText)});
  return {};
}

ProgramResult<CheckedProgram> check_program_file(const fs::path& path, const UpdateScriptHost& host) {
  auto program = seal_program(path, {.refused_text = kSignatureRefusedText, .failed_text = kCannotStartScriptText});
  if (!program) return program;
  // The signature is judged on the copy's descriptor, the same one start_checked_program later
  // runs.
  if (auto judged = judge_sealed_signature(*program, host); !judged) return std::unexpected(judged.error());
  return program;
}

Result<CheckedProgram> check_program(const fs::path& path, const UpdateScriptHost& host) {
  auto program = check_program_file(path, host);
  if (!program) return fail(std::move(program.error().text));
  return std::move(*program);
}

std::expected<os::Child, std::string> start_checked_program(const CheckedProgram& program, os::SpawnOptions options,
                                                            os::RunMark* mark) {
  options.program = program.path.string();
  // spawn runs the sealed copy through program_fd, while options.program keeps the path's text.
  options.program_fd = program.copy.get();
  options.run_mark = mark;
  auto child = os::spawn(options);
  // handed_over is called only after a successful spawn, and only when a mark was given.
  if (child && mark != nullptr) mark->handed_over();
  return child;
}

Result<os::RunMark> mark_program_running(const fs::path& program, std::string_view failed_text) {
  auto mark = os::take_run_mark(run_mark_of(program));
  if (mark) return std::move(*mark);
  // EWOULDBLOCK means another holder has the mark, so the program counts as running and busy.
  if (mark.error().code == EWOULDBLOCK) return fail(std::string(kBusyText));
  return fail(std::string(failed_text));
}

// The removal's result is discarded.
void remove_idle_program_mark(const fs::path& program) { (void)os::remove_idle_run_mark(run_mark_of(program)); }

Status inspect_program_run(const fs::path& program, std::string_view failed_text) {
  auto held = os::run_mark_held(run_mark_of(program));
  if (!held) return fail(std::string(failed_text));
  // A held mark is reported as busy; a state that could not be read gives failed_text.
  if (*held) return fail(std::string(kBusyText));
  return {};
}

}  // namespace kestrune::install
