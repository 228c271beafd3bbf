// A taker of a run mark killed (or, with KESTRUNE_ASIDE_SIGNAL=STOP, stopped inside its
// turn) right after it moved what stood at the mark's name aside (to ".tmp" and six
// characters), before it could remove it: the process gets SIGKILL (SIGSTOP) as soon as
// a rename to such a name succeeded.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int aside_name(const char* path) {
  const char* name = strrchr(path, '/');
  name = name == NULL ? path : name + 1;
  return strncmp(name, ".tmp", 4) == 0 && strlen(name) == 10;
}

int renameat(int from_folder, const char* from, int to_folder, const char* to) {
  static int (*system_renameat)(int, const char*, int, const char*);
  if (system_renameat == NULL) {
    system_renameat = (int (*)(int, const char*, int, const char*))dlsym(RTLD_NEXT, "renameat");
  }
  const int moved = system_renameat(from_folder, from, to_folder, to);
  if (moved == 0 && aside_name(to)) {
    const char* signal = getenv("KESTRUNE_ASIDE_SIGNAL");
    kill(getpid(), signal != NULL && strcmp(signal, "STOP") == 0 ? SIGSTOP : SIGKILL);
  }
  return moved;
}
