// kestrune-desktop: the setup and health console.
#include <alloca.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/desktop_main.h"
#include "os/account_folders.h"
#include "os/inherited_state.h"

namespace {

bool limited(int resource) {
  struct rlimit limit {};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Whether the account may start one more thread now (its limit of processes counts
// threads).
bool room_for_a_thread() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

// Runs before any library of the program starts, the C library included: the
// environment is `envp` alone (getenv and setenv do not see it yet), and nothing is
// allocated. While its library starts, the web engine's own allocator reserves a large
// range of addresses and starts a thread, and it ends the process with an illegal
// instruction when it cannot: under a limit of address space or data, or at the
// account's limit of processes, before the program could say why. The system
// allocator fails as any allocation does instead (the engine's `Malloc` setting, read
// from the environment the process started with). So the program starts itself again
// with that setting, once; what it starts inherits it, as it inherits the limits. A
// `Malloc` setting of the user's own stays as it is.
void choose_web_engine_allocator(int, char** argv, char** envp) {
  std::size_t count = 0;
  for (; envp != nullptr && envp[count] != nullptr; ++count) {
    if (std::string_view(envp[count]).starts_with("Malloc=")) return;
  }
  if (!limited(RLIMIT_AS) && !limited(RLIMIT_DATA) && room_for_a_thread()) return;
  static char setting[] = "Malloc=1";
  char** started_with = static_cast<char**>(alloca((count + 2) * sizeof(char*)));
  for (std::size_t i = 0; i < count; ++i) started_with[i] = envp[i];
  started_with[count] = setting;
  started_with[count + 1] = nullptr;
  ::execve("/proc/self/exe", argv, started_with);
  // It could not start again: it goes on as it is.
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const choose_allocator_first)(int, char**, char**) =
    choose_web_engine_allocator;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: what the starter handed down (signal state, timers, closed
  // standard descriptors) must not end the program, keep it from reading its children's
  // ends or from being ended.
  kestrune::os::take_back_inherited_state();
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
