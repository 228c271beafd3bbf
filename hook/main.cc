// kestrune-hook: the program coding agents run on their events.
#include "hook/hook_main.h"
#include "hook/platform.h"
#include "os/inherited_state.h"

namespace {

// Before the libraries' own start, which an interval timer the agent left armed would
// end: the loader's work is all that runs before it.
void disarm_timers_first(int, char**, char**) { kestrune::os::disarm_interval_timers(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const disarm_first)(int, char**, char**) = disarm_timers_first;

}  // namespace

int main(int argc, char** argv) {
  // The process's first moment, read before anything else.
  kestrune::hook::platform::note_process_start();
  // Before anything opens a descriptor: what the agent handed down (closed standard
  // descriptors, armed interval timers, blocked signals) is put right first.
  kestrune::os::take_back_inherited_state();
  kestrune::hook::platform::hold_own_program();
  kestrune::hook::platform::silence_faults();
  return kestrune::hook::hook_main(kestrune::hook::platform::command_line(argc, argv));
}
