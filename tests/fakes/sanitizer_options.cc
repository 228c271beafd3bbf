// Linked into every stand-in for an outside program in the sanitizer build. The tests
// start these stand-ins over a thousand times; each start keeps the address and
// undefined-behaviour checks, but the leak scan at exit, which costs more than the rest
// of a start, is left to our own programs: a stand-in's leak tells nothing about them.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "detect_leaks=0";
}
