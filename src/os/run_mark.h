#pragma once

// The sign that a program this process started still runs, as every process of the
// machine sees it, whatever its PID or time namespace: an exclusive lock of the whole
// mark file (an open-file-description lock, so the kernel's own lock table holds it). The
// starter takes it before it checks the program and hands it to the program's keeper
// (`SpawnOptions::run_mark`), a process of this program that does nothing but wait for
// the program, removes the mark file and ends with it. No program and nothing a program
// starts ever gets the mark: it lasts exactly as long as the started program itself, not
// as long as a service it leaves running or a program it relaunches.
//
// Only a run's mark counts as a run: a lock of any other kind on the file (a read lock,
// a process's own fcntl lock, a lock of part of it) or an item at the mark's name that
// cannot carry a mark (a link, a folder, whatever it holds, a FIFO, a file this account
// cannot open, a file mounted there) never does, so the inspection and the take agree on
// every item and every lock. A mark file's mode is put back when it was taken away: a
// held mark reads as held whatever its mode. A file with a second name (a hard link) is
// no mark either, and nothing is changed through it; only a run's mark on it keeps it.
//
// One holder: the takers of a mark go by turns, and whoever lets a mark go removes its
// file in a turn too. The turn is an exclusive open-file-description lock of the whole
// file `running.lock` in the mark's folder, opened for reading and writing: the kind of
// lock a run's mark is, which NFS and CIFS carry to the server (their emulation of
// `flock` wants a file open for writing, which a folder never is), FUSE hands to its
// file system or keeps in the kernel, and local file systems keep in the kernel. The
// turn file is made when missing and never removed; it is opened only when a plain
// file of the folder's own mount with that one name stands there (a link, folder, FIFO
// or second name there is neither opened nor followed, and no turn can be taken), it
// is never inherited by a program (close on exec; its lock is let go for every copy at
// the turn's end), and the folder is the account's own, so no other account can hold
// it. Where the file system keeps no locks
// at all (ENOLCK, EOPNOTSUPP, ENOSYS) there is no fallback: no run's mark can be held
// there either, so the take fails without a verdict rather than going on without a
// turn. So what a taker looked at is what it changes, also where the file system
// cannot exchange two names in one step (FUSE, NFS): whatever stands at the name that
// is no run's mark is cleared out of the way (its name removed; a folder moved aside to
// ".tmp" and six characters and removed after the turn, its content only, never across
// a mount point; what a taker killed meanwhile leaves there is for the update folder's
// sweep). A turn waits at most about ten seconds for the others; beyond that the take
// fails without a verdict (ETIMEDOUT).
//
// The mark file goes with its run: whoever holds the mark removes the file while it
// still holds it, and a taker that locked a file no longer at the name lets go and looks
// again, so a name never leads to a mark that is gone.

#include <filesystem>

#include "os/files.h"

namespace kestrune::os {

// A run mark this process holds: the locked mark file and its name. Dropped before it
// was handed to a keeper, it removes its file; once handed over, the keeper does that
// when the program ends.
class RunMark {
 public:
  RunMark() = default;
  RunMark(FileHandle file, std::filesystem::path path) : file_(std::move(file)), path_(std::move(path)) {}
  RunMark(RunMark&& other) noexcept;
  RunMark& operator=(RunMark&& other) noexcept;
  RunMark(const RunMark&) = delete;
  RunMark& operator=(const RunMark&) = delete;
  ~RunMark() { reset(); }

  int get() const { return file_.get(); }
  const std::filesystem::path& path() const { return path_; }
  explicit operator bool() const { return static_cast<bool>(file_); }
  // Its keeper holds it now and removes the file at the program's end.
  void handed_over() { handed_over_ = true; }
  // Lets go of this process's hold (removing the file unless it was handed over).
  void reset();

 private:
  FileHandle file_;
  std::filesystem::path path_;
  bool handed_over_ = false;
};

// Takes the mark at `mark` without waiting for its run: the file there, or a fresh one
// made in place of whatever stands there that is no run's mark (see above). Fails with
// EWOULDBLOCK while another run holds the mark; with another error when it could not
// look or clear the name (no verdict).
IoResult<RunMark> take_run_mark(const std::filesystem::path& mark);

// Whether a run holds the mark at `mark`. Asks the kernel which lock would stand in the
// way of the mark, taking none and opening nothing but a plain file (a file with a
// second name only for reading). No mark file, or an item that cannot carry a mark,
// means no run holds it. Only a failure to look (no descriptor left, an I/O error) is an error.
IoResult<bool> run_mark_held(const std::filesystem::path& mark);

// Removes the mark at `mark` unless a run holds it (then it stays, and goes with that
// run): what goes with the file it marks. Whether it is gone; an error only when the
// system could not look.
IoResult<bool> remove_idle_run_mark(const std::filesystem::path& mark);

// For the child start (process_posix.cc), in the child between its fork and its exec,
// after its process group and signals are set: splits the child into the keeper and the
// program's process. Returns 0 in the program's process, which goes on to its exec; an
// errno when the split failed. The keeper never returns: it closes every descriptor but
// `mark_fd` (so the starter's report pipe and the child's streams see their end when the
// program does), ignores the signals that ask a process to end (only SIGKILL ends it
// before the program), waits for the program, removes the mark file at `mark_path`
// in its folder's turn while the name still leads to it, and ends with the program's exit code (128 + the
// signal number when a signal ended it). Only async-signal-safe calls.
int split_off_keeper(int mark_fd, const char* mark_path);

}  // namespace kestrune::os
