// A stand-in for the desktop program that crashes in its own code at once, before it
// says anything: the display-loss trials must fail it.
#include <csignal>

int main() {
  std::raise(SIGSEGV);
  return 0;
}
