#pragma once

// The one way the updater checks a program and starts it: the file is opened once
// without following a link at the file itself, its bytes are copied into sealed memory,
// that copy is what is judged (its signature, and whatever the caller proves of its
// bytes) and that copy is what starts. Nothing written to the file, put at its path or
// linked to it after the copy was taken can run.
//
// A program whose use the update processes inspect (the retained installers, the
// previous program's uninstaller) runs under its run mark, `<file>.running` beside it:
// held from before its checks until that one process has ended, never by anything it
// starts (os/run_mark.h).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "install/script/update_script.h"
#include "os/files.h"
#include "os/process.h"
#include "os/run_mark.h"

namespace kestrune::install {

struct CheckedProgram {
  std::filesystem::path path;  // the name the program starts under (its argv[0])
  os::FileHandle file;         // the file as it was opened
  os::FileHandle copy;         // the sealed copy: what was checked, and what runs
};

// Why a program was not checked. A verdict on the file (`refused`): it is missing, a
// link, not a plain file, too large, cannot be run, or its bytes or signature were
// refused. Anything else is an operation that could not be carried out (no descriptor
// or memory left, an I/O error, a check that could not run): it says nothing of the
// file, and nothing may be dropped for it.
struct ProgramRefusal {
  bool refused = false;
  std::string text;
};
template <typename T>
using ProgramResult = std::expected<T, ProgramRefusal>;

struct SealRules {
  std::uint64_t limit = 0x40000000;
  bool plain = false;     // an updater file: also exactly one hard link
  bool runnable = false;  // its owner must be allowed to run it
  std::string_view refused_text;  // the text of a verdict on the file
  std::string_view failed_text;   // the text of an open or copy that could not be made
};

// Opens `path` and seals a copy of it, by `rules`.
ProgramResult<CheckedProgram> seal_program(const std::filesystem::path& path, const SealRules& rules);

// The `signature` operation on the sealed copy: a refusal is a verdict with the
// operation's text; an operation that could not run keeps its own text.
ProgramResult<void> judge_sealed_signature(const CheckedProgram& program, const UpdateScriptHost& host);

// `seal_program` and `judge_sealed_signature` together. A file refused before its
// signature was asked about fails as the signature check does, with its text; an open or
// copy that could not be made fails with "Cannot start the Windows update operation.".
ProgramResult<CheckedProgram> check_program_file(const std::filesystem::path& path, const UpdateScriptHost& host = {});
// The same, with the failure's text alone.
Result<CheckedProgram> check_program(const std::filesystem::path& path, const UpdateScriptHost& host = {});

// Starts the checked copy with `options` (its `program` and `program_fd` are set here).
// With `mark`, under that run mark (see `mark_program_running`), which its keeper then
// holds and removes when the program ends. The system's error text when it cannot start.
std::expected<os::Child, std::string> start_checked_program(const CheckedProgram& program, os::SpawnOptions options,
                                                            os::RunMark* mark = nullptr);

// The run mark of a program that the update processes inspect: taken before its checks
// and handed to its start; dropped without a start, its file goes with it. The
// contention text "A desktop update or sensor operation is in progress. Try again
// shortly." while another run of it holds the mark; `failed_text` when the mark cannot
// be taken.
Result<os::RunMark> mark_program_running(const std::filesystem::path& program, std::string_view failed_text);

// Removes the run mark of `program` with the program file itself, unless a run holds it
// (then it goes when that run ends). Quiet: a mark left behind stops nothing.
void remove_idle_program_mark(const std::filesystem::path& program);

// Succeeds when no run of the program holds its mark, also when the program or its mark
// is missing or damaged; the contention text while a run holds it; `failed_text` when
// the system could not look. Looks at nothing but the mark: not at the program file, its
// readers, writers or locks, nor at any process.
Status inspect_program_run(const std::filesystem::path& program, std::string_view failed_text);

}  // namespace kestrune::install
