#pragma once

// The one way both programs read a whole file: files the program reads are often not
// its own (a preference file, a hook descriptor, the sensor's configuration, a folder
// entry another program may replace), so a read must never wait on a FIFO or a device
// and never grow without end.
//
// The open never blocks (O_NONBLOCK, O_NOCTTY, O_CLOEXEC); only a regular file is read,
// and never more than the caller's cap. A FIFO, a device, a socket or a folder is
// refused before it is opened where its name already tells, and again on the open
// file, so a swap between the two looks changes nothing.
//
// Self-contained (no other file of this layer): kestrune-hook compiles it in as well.

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrune::os {

// An I/O failure that keeps the system's error number, so that a missing file
// (ENOENT) stays apart from every other failure. `code` is 0 for failures that
// this layer finds itself (an unsafe file), EFBIG for a file over the caller's cap.
struct IoError {
  int code = 0;
  std::string text;

  bool not_found() const { return code == ENOENT; }
  bool oversized() const { return code == EFBIG; }
};

IoError io_error_from_errno(int code);

template <typename T>
using IoResult = std::expected<T, IoError>;

// Whether a symbolic link at the file's own name is followed or refused (ELOOP).
// Links further up the path are the caller's concern.
enum class FinalLink { Follow, Refuse };

inline constexpr const char* kNotRegularFileText = "not a regular file";
inline constexpr const char* kFileTooLargeText = "file too large";

// Opens an existing regular file for reading. Anything else fails with code 0 and
// `kNotRegularFileText`. The caller owns (and closes) the descriptor.
IoResult<int> open_regular_file(const std::filesystem::path& path, FinalLink links);

// Reads an open file to its end, at most `limit` bytes: a file that holds more fails
// with EFBIG (`kFileTooLargeText`) after reading no more than `limit` + 1 bytes.
IoResult<std::string> read_open_file(int fd, std::uint64_t limit);

// Both of the above, the descriptor closed on every path.
IoResult<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t limit, FinalLink links);

}  // namespace kestrune::os
