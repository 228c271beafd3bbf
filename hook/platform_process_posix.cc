// Linux implementation of the hook's process set-up (signals, standard handles), clocks,
// identity and environment.
#include "hook/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "hook/platform_posix.h"
#include "os/file_read.h"

namespace kestrune::hook::platform {
using namespace detail;

namespace {

// The kernel's own table: far below this cap in practice.
constexpr std::uint64_t kProcStatCap = 64 * 1024;

[[noreturn]] void silent_terminate() { _exit(134); }

// What `note_process_start` took.
std::optional<std::uint64_t> main_start_reading;
File running_program = -1;

}  // namespace

void note_process_start() { main_start_reading = clock_nanos(CLOCK_REALTIME); }

void hold_own_program() {
  // The kernel's link to the running file opens that file even once another has been
  // renamed over its path. Without /proc, the path the kernel was asked to run is
  // opened instead, this early, before an upgrade is likely to have replaced it.
  running_program = open("/proc/self/exe", O_PATH | O_CLOEXEC);
  if (running_program < 0) {
    const char* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started_as && *started_as) running_program = open(started_as, O_PATH | O_CLOEXEC);
  }
}

File own_program() { return running_program; }

void silence_faults() {
  std::set_terminate(silent_terminate);
  // A missing standard handle is the null device, so that no file the hook opens can
  // take its number; and nothing may reach standard error, not even a library's last
  // words.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      int null_fd = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        dup2(null_fd, fd);
        close(null_fd);
      }
    }
  }
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    if (null_fd != STDERR_FILENO) {
      dup2(null_fd, STDERR_FILENO);
      close(null_fd);
    }
  } else {
    close(STDERR_FILENO);
  }
  for (int sig : kSetAsideSignals) signal(sig, SIG_IGN);
  // An agent may start the hook with SIGCHLD ignored; children must stay waitable.
  signal(SIGCHLD, SIG_DFL);
}

std::vector<std::string> command_line(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  if (args.empty()) {
    auto exe = own_executable();
    args.push_back(exe ? *exe : std::string());
  }
  return args;
}

namespace {

// The start time the kernel's process table gives, when it can be read.
Result<u128> process_table_start_nanos() {
  auto read = os::read_regular_file("/proc/self/stat", kProcStatCap, os::FinalLink::Follow);
  if (!read) return fail("invalid process time");
  const std::string& stat = *read;
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return fail("invalid process time");
  // Fields after the command name start with field 3 (state); the start time is field 22.
  const char* p = stat.c_str() + close_paren + 1;
  unsigned long long start_ticks = 0;
  bool found = false;
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) break;
    const char* end = p;
    while (*end && *end != ' ') ++end;
    if (field == 22) {
      char* parsed_end = nullptr;
      errno = 0;
      start_ticks = std::strtoull(p, &parsed_end, 10);
      found = errno == 0 && parsed_end == end;
    }
    p = end;
  }
  long hz = sysconf(_SC_CLK_TCK);
  if (!found || hz <= 0) return fail("invalid process time");
  auto real = clock_nanos(CLOCK_REALTIME);
  auto boot = clock_nanos(CLOCK_BOOTTIME);
  if (!real || !boot) return fail("invalid process time");
  u128 since_boot = static_cast<u128>(start_ticks) * kNanosPerSecond / static_cast<u128>(hz);
  // Creation = now - (time since boot now - time since boot at creation).
  u128 age = *boot >= since_boot ? *boot - since_boot : 0;
  if (age > *real) return fail("invalid process time");
  return static_cast<u128>(*real) - age;
}

}  // namespace

// The creation time cannot be unknown for a running process: where /proc is missing
// (a sandbox or container without it) the first reading in `main` stands in for it.
Result<u128> process_start_nanos() {
  auto from_table = process_table_start_nanos();
  if (from_table) return from_table;
  if (main_start_reading) return static_cast<u128>(*main_start_reading);
  return fail(from_table.error());
}

Result<u128> now_nanos() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return os_failure(errno);
  if (ts.tv_sec < 0) return fail("system time before 1970");
  return static_cast<u128>(ts.tv_sec) * kNanosPerSecond + static_cast<u128>(ts.tv_nsec);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(getpid()); }

Result<std::array<std::uint8_t, 16>> random_guid_bytes() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("execution ID unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace kestrune::hook::platform
