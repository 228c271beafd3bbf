#pragma once

// Whole-file locks (`flock`) held through an open file, and their release.
//
// A lock belongs to the open file, not to one descriptor: every copy of the
// descriptor keeps it. Descriptors are opened close-on-exec, but a child that another
// thread is starting holds copies of all of them from its start until it runs its own
// program; closing ours meanwhile would leave the lock held by that child. So a lock
// is always let go by unlocking first, which ends it for every copy, and closing
// after. `FileLock` is the one holder of a lock and its release does exactly that.

#include <utility>

#include "os/file_read.h"
#include "os/files.h"

namespace kestrune::os {

enum class LockMode {
  Shared,     // any number of shared holders, no exclusive one
  Exclusive,  // one holder, no other of either kind
};

// An open file whose lock this process holds; the lock ends when the `FileLock` is
// released or destroyed (or its holder ends).
class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : file_(std::move(other.file_)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  int get() const { return file_.get(); }
  explicit operator bool() const { return static_cast<bool>(file_); }
  // Unlocks, then closes. Nothing happens when nothing is held.
  void release();

 private:
  friend IoResult<FileLock> try_lock(FileHandle& file, LockMode mode);
  explicit FileLock(FileHandle file) : file_(std::move(file)) {}

  FileHandle file_;
};

// One attempt, without waiting, at the lock on the open file. On success the file
// moves into the returned lock; on failure (EWOULDBLOCK while it is held through
// another open of the file, in this process or another) `file` stays the caller's.
IoResult<FileLock> try_lock(FileHandle& file, LockMode mode);

}  // namespace kestrune::os
