// The preferences file `desktop-preferences.json`.

#include "app/preferences.h"
#include "fuzz/fuzz.h"

using namespace kestrune::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto preferences = parse_preferences(kestrune::fuzz::text_of(data, size));
  // Input the parser refuses ends the run without a finding; only accepted preferences go on to
  // the round trip.
  if (!preferences) return 0;
  auto again = parse_preferences(preferences_bytes(*preferences));
  // Only show_in_menu_bar is compared: the written bytes must parse again and keep that setting.
  FUZZ_CHECK(again && again->show_in_menu_bar == preferences->show_in_menu_bar);
  return 0;
}
