// kestrune-desktop: the setup and health console.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/build_info_json.h"

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (first == "--update-build-info") {
    const std::string line = kestrune::build_info_json().dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  std::puts("kestrune-desktop: the window is not built into this version yet.");
  return 0;
}
