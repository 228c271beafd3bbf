#pragma once

// What the Linux files of the hook's platform layer (platform_*_posix.cc, one per
// concern) share. The rest of the hook sees only platform.h.

#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::hook::platform::detail {

inline std::string os_error(int code) { return std::strerror(code); }

// A text that the system would take only up to its first NUL byte.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
inline auto os_failure(int code) { return fail(os_error(code)); }

// The signals that reach a process without anyone sending them and whose default action
// ends or stops it. The hook ignores them from its first step, so that what set one off
// is an error of the call like any other, and the hook still answers and ends with 0;
// every child it starts gets their default actions back.
//   SIGPIPE   a write that nobody reads any more (EPIPE instead);
//   SIGXFSZ   a write past an inherited file-size limit (EFBIG instead);
//   SIGXCPU   processor time past an inherited soft limit (the hard limit still ends it);
//   SIGALRM, SIGVTALRM, SIGPROF   interval timers, which an exec keeps;
//   SIGTTIN, SIGTTOU   a terminal read (EIO instead) or write from a background process
//             group, which would stop the hook for good.
inline constexpr int kSetAsideSignals[] = {SIGPIPE, SIGXFSZ, SIGXCPU, SIGALRM, SIGVTALRM, SIGPROF, SIGTTIN, SIGTTOU};

inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

inline std::optional<std::uint64_t> clock_nanos(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace kestrune::hook::platform::detail
