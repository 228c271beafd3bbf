// Linux implementation of the children that end with the program: the list of those
// still running, and their removal at the program's end.
#include "os/process.h"

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>

#include "os/process_posix.h"

namespace kestrune::os {

namespace detail {

ProgramChildren& program_children() {
  static auto* children = new ProgramChildren;
  return *children;
}

// Called before a child is reaped.
void forget_child(pid_t pid) {
  ProgramChildren& children = program_children();
  std::lock_guard lock(children.mu);
  children.live.erase(pid);
}

}  // namespace detail

void end_program_children() {
  detail::ProgramChildren& children = detail::program_children();
  std::unique_lock starting(children.starting);
  children.ending = true;
  std::lock_guard lock(children.mu);
  for (const auto& [pid, mark] : children.live) detail::kill_tree_of(pid, mark);
}

}  // namespace kestrune::os
