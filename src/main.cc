// kestrune-desktop: the setup and health console.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/desktop_main.h"
#include "os/account_folders.h"
#include "os/end_signals.h"

int main(int argc, char** argv) {
  // Before any thread: what the starter handed down of its own signal state must not
  // keep the program from reading its children's ends or from being ended.
  kestrune::os::take_back_inherited_signals();
  std::signal(SIGPIPE, SIG_IGN);
  // The libraries and children of the program see its own folders: an XDG folder
  // variable the program ignores is gone before anything reads it.
  kestrune::os::drop_invalid_xdg_folder_variables();
  kestrune::os::use_real_folder_variables();
  const int code = kestrune::app::desktop_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be finishing blocking work: end without running static
  // destructors under them.
  _exit(code);
}
