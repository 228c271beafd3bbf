#include "os/file_lock.h"

#include <sys/file.h>

#include <cerrno>

namespace kestrune::os {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

void FileLock::release() {
  if (!file_) return;
  // Ends the lock for every copy of the descriptor, including one a starting child
  // still holds; only then is ours closed.
  while (::flock(file_.get(), LOCK_UN) != 0 && errno == EINTR) {
  }
  file_.reset();
}

IoResult<FileLock> try_lock(FileHandle& file, LockMode mode) {
  const int operation = (mode == LockMode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  while (::flock(file.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(io_error_from_errno(errno));
  }
  return FileLock(std::move(file));
}

}  // namespace kestrune::os
