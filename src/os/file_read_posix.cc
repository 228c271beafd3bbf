#include "os/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace kestrune::os {

namespace fs = std::filesystem;

IoError io_error_from_errno(int code) { return IoError{code, std::strerror(code)}; }

namespace {

std::unexpected<IoError> last_error() { return std::unexpected(io_error_from_errno(errno)); }

std::unexpected<IoError> not_regular() { return std::unexpected(IoError{0, kNotRegularFileText}); }

}  // namespace

IoResult<int> open_regular_file(const fs::path& path, FinalLink links) {
  // A look before the open: opening some devices has effects of its own.
  struct stat st {};
  const int looked = links == FinalLink::Refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (looked != 0) return last_error();
  if (links == FinalLink::Refuse && S_ISLNK(st.st_mode)) return std::unexpected(io_error_from_errno(ELOOP));
  if (!S_ISREG(st.st_mode)) return not_regular();

  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == FinalLink::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_error();
  // The item may have been replaced since the look; the open file decides.
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return std::unexpected(io_error_from_errno(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular();
  }
  return fd;
}

IoResult<std::string> read_open_file(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return not_regular();
  // The size is a hint only (a file may grow while it is read, and the kernel's own
  // files say 0): the cap is enforced on the bytes read.
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(IoError{EFBIG, kFileTooLargeText});
  std::string bytes;
  if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> buffer{};
  for (;;) {
    // At most one byte past the cap, which tells an oversized file.
    const std::uint64_t left = limit - bytes.size();
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) + 1 : buffer.size();
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::unexpected(IoError{EFBIG, kFileTooLargeText});
  }
  return bytes;
}

IoResult<std::string> read_regular_file(const fs::path& path, std::uint64_t limit, FinalLink links) {
  auto fd = open_regular_file(path, links);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = read_open_file(*fd, limit);
  ::close(*fd);
  return bytes;
}

}  // namespace kestrune::os
