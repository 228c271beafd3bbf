// Linux implementation of finding and removing a child's process tree: its process
// group, its descendants through parent links, and every process carrying its tree mark.
#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <unordered_map>

#include "os/process_posix.h"

namespace kestrune::os {

namespace {

// True when the process's environment carries `mark` among its tree marks.
bool environ_has_mark(pid_t pid, const std::string& mark) {
  const std::string prefix = std::string(kTreeMarkVariable) + "=";
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > (1u << 20)) {
      break;
    }
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) {
      end = data.size();
    }
    const std::string_view item = std::string_view(data).substr(start, end - start);
    if (item.starts_with(prefix)) {
      // A space-separated list of marks.
      std::string_view marks = item.substr(prefix.size());
      while (!marks.empty()) {
        const auto space = marks.find(' ');
        if (marks.substr(0, space) == mark) {
          return true;
        }
        if (space == std::string_view::npos) {
          break;
        }
        marks.remove_prefix(space + 1);
      }
    }
    start = end + 1;
  }
  return false;
}

// Every live process of the tree of the child `leader` with the tree mark `mark`,
// the child itself included while it runs.
std::set<pid_t> find_tree(pid_t leader, const std::string& mark) {
  std::unordered_map<pid_t, detail::ProcInfo> all;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || pid <= 0) {
        continue;
      }
      detail::ProcInfo info;
      if (detail::read_proc_stat(static_cast<pid_t>(pid), info)) {
        all.emplace(static_cast<pid_t>(pid), info);
      }
    }
    closedir(dir);
  }
  const pid_t self = getpid();
  std::set<pid_t> tree;
  for (const auto& [pid, info] : all) {
    if (pid == self) {
      continue;
    }
    if (pid == leader || info.pgrp == leader ||
        (!mark.empty() && !detail::ended_state(info.state) && environ_has_mark(pid, mark))) {
      tree.insert(pid);
    }
  }
  // Descendants through parent links, of the child and of every member found so far.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : all) {
      if (pid != self && !tree.contains(pid) && tree.contains(info.ppid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  std::set<pid_t> live;
  for (pid_t pid : tree) {
    if (!detail::ended_state(all[pid].state)) {
      live.insert(pid);
    }
  }
  return live;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

namespace detail {

// Kills the tree of the unreaped child `leader` until none of it is left.
void kill_tree_of(pid_t leader, const std::string& mark) {
  // Killing and rescanning until nothing is left catches processes that fork while
  // the tree goes down; the bound only guards against a fork bomb.
  for (int round = 0; round < 64; ++round) {
    // Scan before killing: a killed parent's children lose their parent link.
    const std::set<pid_t> tree = find_tree(leader, mark);
    ::kill(-leader, SIGKILL);
    if (tree.empty()) {
      break;
    }
    for (pid_t pid : tree) {
      ::kill(pid, SIGKILL);
    }
    // SIGKILL is delivered asynchronously: wait until each has died.
    for (pid_t pid : tree) {
      for (int i = 0; i < 2000 && process_alive(pid); ++i) {
        sleep_ms(1);
      }
    }
  }
}

}  // namespace detail

void kill_tree(Child& child) {
  if (child.pid > 0 && !child.reaped_code) {
    detail::kill_tree_of(child.pid, child.tree_mark);
  }
  child.stdin_pipe.reset();
  if (child.pid > 0 && !child.reaped_code) {
    (void)wait_exit(child);
  }
}

}  // namespace kestrune::os
