// Linux implementation of process liveness: whether a process runs and which process
// an ID names, read from /proc.
#include "os/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/process_posix.h"

namespace kestrune::os {

namespace detail {

// Reads the parent, group and state of a process from /proc/<pid>/stat.
bool read_proc_stat(pid_t pid, ProcInfo& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) {
    return false;
  }
  buf[n] = '\0';
  // The command name may hold anything, even ')': the fields start after the last one.
  const char* close_paren = std::strrchr(buf, ')');
  if (close_paren == nullptr) {
    return false;
  }
  char state = '?';
  int ppid = 0;
  int pgrp = 0;
  // Fields 3 to 5.
  if (std::sscanf(close_paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) {
    return false;
  }
  out.state = state;
  out.ppid = ppid;
  out.pgrp = pgrp;
  return true;
}

}  // namespace detail

bool process_alive(pid_t pid) {
  detail::ProcInfo info;
  return detail::read_proc_stat(pid, info) && !detail::ended_state(info.state);
}

}  // namespace kestrune::os
