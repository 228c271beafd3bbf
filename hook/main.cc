// kestrune-hook: the program coding agents run on their events.
#include "hook/hook_main.h"
#include "hook/platform.h"

int main(int argc, char** argv) {
  kestrune::hook::platform::silence_faults();
  return kestrune::hook::hook_main(kestrune::hook::platform::command_line(argc, argv));
}
