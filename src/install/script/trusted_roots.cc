#include "install/script/trusted_roots.h"

#include <cstdlib>
#include <string_view>

#include "install/files/updater_files.h"

namespace kestrune::install {

namespace {

// The maker's code-signing and time-stamping roots. None has been issued yet, so
// no program signature verifies in a release build.
constexpr std::string_view kCompiledRoots = "";

#ifdef KESTRUNE_TEST_BUILD
constexpr std::uint64_t kTestRootsLimit = 1 << 20;
#endif

}  // namespace

std::string trusted_signing_roots() {
  std::string roots(kCompiledRoots);
#ifdef KESTRUNE_TEST_BUILD
  if (const char* file = std::getenv("KESTRUNE_TEST_SIGNING_ROOTS"); file != nullptr && *file == '/') {
    if (auto extra = read_updater_file(file, kTestRootsLimit)) roots += *extra;
  }
#endif
  return roots;
}

}  // namespace kestrune::install
