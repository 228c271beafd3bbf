// kestrune-desktop: the setup and health console.
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "app/desktop_main.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const int code = kestrune::app::desktop_main(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Worker threads may still be finishing blocking work: end without running static
  // destructors under them.
  _exit(code);
}
