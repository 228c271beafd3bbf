/*
 * Trims glibc's free heap memory and reports the process's address space and data sizes from
 * /proc/self/status, each paired with its soft resource limit.
 */
#include "os/memory.h"

#include <sys/resource.h>

#include <charconv>
#include <string>
#include <string_view>

#include "os/file_read.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kestrune::os {

// With other C libraries this does nothing.
void give_back_free_memory() {
#if defined(__GLIBC__)
  // Every heap, its free pages between blocks in use included, down to no reserve.
  malloc_trim(0);
#endif
}

namespace {

std::optional<std::uint64_t> limit_of(int resource) {
  struct rlimit limit {};
  // Only the soft limit counts; an unlimited or unreadable one gives none.
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// A "Name:   1234 kB" line of /proc/self/status, in bytes.
std::optional<std::uint64_t> status_field(std::string_view status, std::string_view name) {
  for (std::size_t start = 0; start < status.size();) {
    std::size_t end = status.find('\n', start);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(start, end - start);
    start = end + 1;
    // The name must be followed at once by a colon, so looking for "VmSize" skips a line such as
    // "VmSizeX:".
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), kib);
    // Exactly " kB" must follow the number: "VmSize:   1234 kB" gives 1234 * 1024 = 1263616 bytes.
    // Only the first matching line is read, and any other ending gives none.
    if (error != std::errc() || std::string_view(rest, line.data() + line.size() - rest) != " kB") return std::nullopt;
    return kib * 1024;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ProcessMemory> process_memory() {
  // The status file is read once, up to 64 KiB; if either field fails to parse, the whole result
  // is none.
  auto status = read_regular_file("/proc/self/status", 64 * 1024, FinalLink::Follow);
  if (!status) return std::nullopt;
  const auto size = status_field(*status, "VmSize");
  const auto data = status_field(*status, "VmData");
  if (!size || !data) return std::nullopt;
  return ProcessMemory{{*size, limit_of(RLIMIT_AS)}, {*data, limit_of(RLIMIT_DATA)}};
}

}  // namespace kestrune::os
