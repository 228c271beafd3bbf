// kestrune-desktop: the setup and health console.
#include <alloca.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/desktop_main.h"
#include "os/account_folders.h"
#include "os/inherited_state.h"
#include "os/program_output.h"

namespace {

bool limited(int resource) {
  struct rlimit limit {};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

bool limited_below(int resource, rlim_t bound) {
  struct rlimit limit {};
  return ::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < bound;
}

// Whether the account may start one more thread now (its limit of processes counts
// threads).
bool room_for_a_thread() {
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0) return false;
  ::pthread_join(thread, nullptr);
  return true;
}

bool same_file(const char* a, const char* b) {
  struct stat first {}, second {};
  return ::stat(a, &first) == 0 && ::stat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

// Starts the program again as the user started it: the file by the name the system was
// given (the process's name is that name's last part; "/proc/self/exe" would name every
// process "exe"), or "/proc/self/exe" where that name is no longer this file. Started
// through the dynamic loader, that name is the program's, which the loader ran: the
// loader is left out and the program runs by its own name, or, where its file cannot
// run by itself (a folder mounted without execution), through the loader again with
// its own first argument. Returns only when nothing could start.
void start_again(int argc, char** argv, char** envp) {
  static const char kSelf[] = "/proc/self/exe";
  const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  // The system loads the loader of a program it runs: only a loader run by hand was not.
  if (::getauxval(AT_BASE) != 0) {
    if (started != nullptr && same_file(started, kSelf)) ::execve(started, argv, envp);
    ::execve(kSelf, argv, envp);
    return;
  }
  if (started == nullptr || same_file(started, kSelf)) return;
  ::execve(started, argv, envp);
  if (argc < 1) return;
  static char loader[4096];
  const ssize_t length = ::readlink(kSelf, loader, sizeof loader - 1);
  if (length <= 0) return;
  loader[length] = '\0';
  static char argv0_option[] = "--argv0";
  char** through_loader = static_cast<char**>(alloca((static_cast<std::size_t>(argc) + 5) * sizeof(char*)));
  std::size_t n = 0;
  through_loader[n++] = loader;
  through_loader[n++] = argv0_option;
  through_loader[n++] = argv[0];
  through_loader[n++] = const_cast<char*>(started);
  for (int i = 1; i < argc; ++i) through_loader[n++] = argv[i];
  through_loader[n] = nullptr;
  ::execve(loader, through_loader, envp);
}

// Runs before any library of the program starts, the C library included: the
// environment is `envp` alone (getenv and setenv do not see it yet), and nothing is
// allocated. While its library starts, the web engine's own allocator reserves a large
// range of addresses and starts a thread, and it ends the process with an illegal
// instruction when it cannot: under a limit of address space or data, or at the
// account's limit of processes, before the program could say why. The system
// allocator fails as any allocation does instead (the engine's `Malloc` setting, read
// from the environment the process started with). Under a limit of address space or
// data below 8 GiB the engine's script compiler (JIT) stays off as well (its
// `JSC_useJIT` setting): it takes over 1 GiB of addresses as the engine starts, beside
// the 4 GiB the engine takes in any case (the window's start says when a limit leaves
// no room for those). So the program starts itself again with those settings, once;
// what it starts inherits them, as it inherits the limits. A setting of the user's own
// stays as it is.
void choose_web_engine_settings(int argc, char** argv, char** envp) {
  // Before the libraries' start, which an inherited timer's signal would end.
  kestrune::os::disarm_interval_timers();
  std::size_t count = 0;
  bool own_allocator = false, own_jit = false;
  for (; envp != nullptr && envp[count] != nullptr; ++count) {
    const std::string_view entry(envp[count]);
    own_allocator = own_allocator || entry.starts_with("Malloc=");
    own_jit = own_jit || entry.starts_with("JSC_useJIT=");
  }
  const bool allocator = !own_allocator && (limited(RLIMIT_AS) || limited(RLIMIT_DATA) || !room_for_a_thread());
  constexpr rlim_t kRoomForTheJit = rlim_t{8} << 30;
  const bool no_jit = !own_jit && (limited_below(RLIMIT_AS, kRoomForTheJit) || limited_below(RLIMIT_DATA, kRoomForTheJit));
  if (!allocator && !no_jit) return;
  static char allocator_setting[] = "Malloc=1";
  static char jit_setting[] = "JSC_useJIT=false";
  char** started_with = static_cast<char**>(alloca((count + 3) * sizeof(char*)));
  for (std::size_t i = 0; i < count; ++i) started_with[i] = envp[i];
  if (allocator) started_with[count++] = allocator_setting;
  if (no_jit) started_with[count++] = jit_setting;
  started_with[count] = nullptr;
  start_again(argc, argv, started_with);
  // It could not start again: it goes on as it is.
}

[[gnu::section(".preinit_array"), gnu::used]] void (*const choose_engine_settings_first)(int, char**, char**) =
    choose_web_engine_settings;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: what the starter handed down (signal state, timers, closed
  // standard descriptors) must not end the program, keep it from reading its children's
  // ends or from being ended.
  kestrune::os::take_back_inherited_state();
  std::signal(SIGPIPE, SIG_IGN);
  // GLib's messages and the libraries' warnings take the program's own way out, which
  // never holds a thread of the program on a reader that stopped reading.
  kestrune::os::route_library_output();
  // The libraries and children of the program see its own folders: an XDG folder
  // variable the program ignores is gone before anything reads it.
  kestrune::os::drop_invalid_xdg_folder_variables();
  kestrune::os::use_real_folder_variables();
  const int code = kestrune::app::desktop_main(argc, argv);
  // The last lines go out where the reader takes them; one that reads nothing does not
  // hold the end. (A mode that prints its result has flushed it itself.)
  kestrune::os::finish_output();
  // Worker threads may still be finishing blocking work: end without running static
  // destructors under them.
  _exit(code);
}
