// The sensor's YAML configuration file, as the hook reads it: the loopback listener and
// the local token.

#include "fuzz/fuzz.h"
#include "hook/json_text.h"
#include "hook/sensor_config.h"

using namespace kestrune::hook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(kestrune::fuzz::text_of(data, size));
  if (!is_valid_utf8(text)) return 0;  // the hook refuses the file before parsing it
  auto config = parse_sensor_config(text);
  if (!config) return 0;
  FUZZ_CHECK(config->listener.port != 0);
  for (unsigned char c : config->token) FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  return 0;
}
