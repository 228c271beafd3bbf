// Loaded into kestrune-desktop by bench/lists/run (LD_PRELOAD): measures the steps of the
// window process's main loop. A 2 ms timeout of high priority on the default main
// context; a gap between two of its runs is a step of the loop that held it back. Each
// gap over 16 ms of elapsed or main-thread CPU time is appended to the file that
// KESTRUNE_MAIN_LOOP_LOG names, as "<CLOCK_MONOTONIC µs at its end> <elapsed µs> <CPU µs>".
// Every other process (the web process, the sensor) is left alone.
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static FILE* out;
static gint64 last, last_cpu;

static gint64 cpu_now(void) {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

static gboolean tick(gpointer data) {
  (void)data;
  gint64 now = g_get_monotonic_time(), cpu = cpu_now();
  if (last != 0 && (now - last > 16000 || cpu - last_cpu > 16000)) {
    fprintf(out, "%lld %lld %lld\n", (long long)now, (long long)(now - last), (long long)(cpu - last_cpu));
    fflush(out);
  }
  last = now;
  last_cpu = cpu_now();
  return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) static void start(void) {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = 0;
  const char* name = strrchr(exe, '/');
  const char* path = getenv("KESTRUNE_MAIN_LOOP_LOG");
  if (name == NULL || strcmp(name + 1, "kestrune-desktop") != 0 || path == NULL) return;
  out = fopen(path, "we");
  if (out == NULL) return;
  g_timeout_add_full(G_PRIORITY_HIGH, 2, tick, NULL, NULL);
}
