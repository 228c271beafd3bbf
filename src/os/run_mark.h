#pragma once

// The sign that a program this process started still runs, as every process of the
// machine sees it, whatever its PID or time namespace: an exclusive lock of a mark file
// (an open-file-description lock, so the kernel's own lock table holds it). The starter
// takes it before it checks the program and hands it to the program's keeper
// (`SpawnOptions::run_mark_fd`), a process of this program that does nothing but wait
// for the program and ends with it. No program and nothing a program starts ever gets
// the mark: it lasts exactly as long as the started program itself, not as long as a
// service it leaves running or a program it relaunches.

#include <filesystem>

#include "os/files.h"

namespace kestrune::os {

// Opens (creating it when missing) the mark file at `mark` without following a link and
// locks it exclusively, without waiting. Fails with EWOULDBLOCK while the mark is held
// (another run of the same program). An item in the way that cannot carry the mark (a
// link, a folder, a FIFO, a file that cannot be opened, one locked by a process outside
// this scheme) is replaced by a fresh mark file: no run can hold its mark on it.
IoResult<FileHandle> take_run_mark(const std::filesystem::path& mark);

// Whether a run holds the mark at `mark`. Only looks: opens the file for reading and
// asks the kernel which lock would stand in the way, taking none. No mark file, or an
// item that cannot carry a mark, means no run holds it. Only a failure to look (no
// descriptor left, an I/O error) is an error.
IoResult<bool> run_mark_held(const std::filesystem::path& mark);

// For the child start (process_posix.cc), in the child between its fork and its exec,
// after its process group and signals are set: splits the child into the keeper and the
// program's process. Returns 0 in the program's process, which goes on to its exec; an
// errno when the split failed. The keeper never returns: it closes every descriptor but
// `mark_fd` (so the starter's report pipe and the child's streams see their end when the
// program does), ignores the signals that ask a process to end (only SIGKILL ends it
// before the program), waits for the program and ends with its exit code (128 + the
// signal number when a signal ended it). Only async-signal-safe calls.
int split_off_keeper(int mark_fd);

}  // namespace kestrune::os
