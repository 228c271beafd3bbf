#pragma once

// What the Linux files of the process facility share (process_*_posix.cc and
// program_children_posix.cc, one per concern). The rest of the program sees only
// process.h.

#include <sys/types.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kestrune::os::detail {

inline std::string error_text(int err) { return std::system_category().message(err); }

struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgrp = 0;
  char state = '?';
};

// Reads the parent, group and state of a process from /proc/<pid>/stat.
bool read_proc_stat(pid_t pid, ProcInfo& out);

inline bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Kills the tree of the unreaped child `leader` until none of it is left.
void kill_tree_of(pid_t leader, const std::string& mark);

// The children that end with the program. A child stays listed until its owner is
// about to reap it, so a listed process ID always names that child (an unreaped
// child's ID is not given to another process).
struct ProgramChildren {
  std::shared_mutex starting;  // shared by each start, exclusive for the program's end
  bool ending = false;         // written under `starting` held exclusively
  std::mutex mu;               // guards `live`; the program's end holds it while it kills
  std::unordered_map<pid_t, std::string> live;  // process ID and tree mark
  std::mutex steps_mu;                          // guards `after_end`
  std::vector<void (*)()> after_end;            // taken after the children are removed
};

// Never destroyed: threads may still start or reap children while the program exits.
ProgramChildren& program_children();

// Called before a child is reaped.
void forget_child(pid_t pid);

}  // namespace kestrune::os::detail
