// The updater's records from outside: the update state file `desktop-update.json` read
// from the update directory as the program reads it, the installation record and the
// signed release record. Whatever reads as a record must write and read back as the
// same record.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz/fuzz.h"
#include "fuzz/outside_json.h"
#include "install/service/update_state.h"
#include "update/records.h"

using namespace kestrune::update;
using kestrune::fuzz::outside_json;

namespace {

// A private update directory for this process, removed at exit.
const std::filesystem::path& update_dir() {
  static const std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(update_dir()); });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

void state_file(std::string_view text) {
  {
    std::ofstream out(update_dir() / kestrune::install::kUpdateStateFile, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto state = kestrune::install::load_update_state(update_dir());
  if (!state) return;
  (void)kestrune::install::update_status_json(*state);
  auto saved = kestrune::install::save_update_state(update_dir(), *state);
  if (!saved) {
    FUZZ_CHECK(saved.error() == kestrune::install::kStateTooLargeText);
    return;
  }
  auto again = kestrune::install::load_update_state(update_dir());
  FUZZ_CHECK(again && *again == *state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kestrune::fuzz::text_of(data, size);
  state_file(text);
  auto value = outside_json(text);
  if (!value) return 0;
  if (auto release = read_release(*value)) {
    auto again = outside_json(write_release(*release));
    FUZZ_CHECK(again && read_release(*again) == *release);
  }
  if (auto installation = read_installation(*value)) {
    if (auto text = write_installation(*installation)) {
      auto again = outside_json(*text);
      FUZZ_CHECK(again && read_installation(*again) == *installation);
    }
  }
  (void)read_raw_policy(*value);
  return 0;
}
