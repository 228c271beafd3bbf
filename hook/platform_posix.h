#pragma once

// What the Linux files of the hook's platform layer (platform_*_posix.cc, one per
// concern) share. The rest of the hook sees only platform.h.

#include <time.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "common/result.h"

namespace kestrune::hook::platform::detail {

inline std::string os_error(int code) { return std::strerror(code); }
inline auto os_failure(int code) { return fail(os_error(code)); }

inline constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

inline std::optional<std::uint64_t> clock_nanos(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace kestrune::hook::platform::detail
