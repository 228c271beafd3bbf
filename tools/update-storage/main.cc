// update-storage: a developer's look at the private update storage.
//
//   update-storage status       prints the chosen update directory
//   update-storage lock <name>  takes the lock file <name> in it and holds it until
//                               the process is killed
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "install/locks.h"
#include "install/update_dir.h"

namespace {

int usage() {
  std::fputs("usage: update-storage status | update-storage lock <name>\n", stderr);
  return 2;
}

int report_failure(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestrune::install;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "status" && argc == 2) {
    auto dir = update_dir();
    if (!dir) return report_failure(dir.error());
    std::printf("%s\n", dir->c_str());
    return 0;
  }
  if (command == "lock" && argc == 3 && plain_file_name(argv[2])) {
    auto dir = update_dir();
    if (!dir) return report_failure(dir.error());
    auto lock = open_lock_file(*dir, argv[2]);
    if (!lock) return report_failure(lock.error());
    std::printf("Holding %s in %s until stopped.\n", argv[2], dir->c_str());
    std::fflush(stdout);
    for (;;) pause();
  }
  return usage();
}
