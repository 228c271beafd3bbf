// Linux implementation of the children that end with the program: the list of those
// still running, and their removal at the program's end.
#include "os/process.h"

#include <sys/types.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <vector>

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
  {
    std::unique_lock starting(children.starting);
    children.ending = true;
    std::lock_guard lock(children.mu);
    for (const auto& [pid, mark] : children.live) detail::kill_tree_of(pid, mark);
  }
  std::vector<void (*)()> steps;
  {
    std::lock_guard lock(children.steps_mu);
    steps = children.after_end;
  }
  for (void (*step)() : steps) step();
}

void after_program_children(void (*step)()) {
  detail::ProgramChildren& children = detail::program_children();
  std::lock_guard lock(children.steps_mu);
  if (std::find(children.after_end.begin(), children.after_end.end(), step) == children.after_end.end()) {
    children.after_end.push_back(step);
  }
}

}  // namespace kestrune::os
