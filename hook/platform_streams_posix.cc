// Linux implementation of the hook's standard streams: reads that may wait, and the
// answer's write.
#include "hook/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "hook/platform_posix.h"

namespace kestrune::hook::platform {
using namespace detail;

namespace {

// A stream handed over non-blocking (the flag belongs to the open pipe or terminal, so
// the caller's choice holds here too) is waited for as a blocking one would be, yet
// never past `deadline` when one is given: then the failure is "expired hook".
Status wait_until_ready(int fd, short events, std::optional<u128> deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto now = clock_nanos(CLOCK_REALTIME);
      if (!now) return fail("system time before 1970");
      if (*now >= *deadline) return fail("expired hook");
      constexpr u128 kNanosPerMilli = 1'000'000;
      u128 left_ms = (*deadline - *now + kNanosPerMilli - 1) / kNanosPerMilli;
      // The deadline is wall-clock time: read the clock again at least every minute.
      wait_ms = static_cast<int>(std::min<u128>(left_ms, 60'000));
    }
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, wait_ms);
    if (rc > 0) return {};  // ready, or an error or hang-up the next call reports
    if (rc < 0 && errno != EINTR) return os_failure(errno);
  }
}

}  // namespace

Result<std::size_t> read_some(File file, char* buffer, std::size_t size, std::optional<u128> deadline) {
  for (;;) {
    ssize_t n = read(file, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_failure(errno);
    if (auto ready = wait_until_ready(file, POLLIN, deadline); !ready) return fail(ready.error());
  }
}

Status write_standard_output(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      int code = errno;
      if (code == EINTR) continue;
      // No standard output at all: the write counts as done. A handle that is there but
      // cannot be written (open for reading only) is a failed write.
      if (code == EBADF && fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF) return {};
      if (code != EAGAIN && code != EWOULDBLOCK) return os_failure(code);
      // A non-blocking output is written as a blocking one would be: to the end, with
      // no limit.
      if (auto ready = wait_until_ready(STDOUT_FILENO, POLLOUT, std::nullopt); !ready) return fail(ready.error());
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kestrune::hook::platform
