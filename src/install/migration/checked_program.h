#pragma once

// How the folder migration starts a program that it checked: the file is opened once
// without following a link, its bytes are copied into sealed memory, that copy's
// signature is checked, and that copy is what starts. Nothing written to the file, put
// at its path or linked to it after the copy was taken can run.

#include <filesystem>

#include "common/result.h"
#include "install/script/update_script.h"
#include "os/files.h"

namespace kestrune::install {

struct CheckedProgram {
  std::filesystem::path path;  // the name the program starts under (its argv[0])
  os::FileHandle file;         // the file as it was opened
  os::FileHandle copy;         // the sealed copy: what was checked, and what runs
};

// Opens `path` (no link at the file itself), seals a copy of at most 1 GiB and checks
// that copy's signature. A file that cannot be opened or copied fails as a signature
// check of it does: with the `signature` operation's text.
Result<CheckedProgram> check_program(const std::filesystem::path& path, const UpdateScriptHost& host = {});

}  // namespace kestrune::install
