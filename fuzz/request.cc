// A page request: the arguments of a `sensor_request` invocation as the shell reads
// them from the page, the request reader, and the validation that builds the line
// written to the sensor.

#include "bridge/bridge_request.h"
#include "bridge/request.h"
#include "fuzz/fuzz.h"
#include "fuzz/outside_json.h"

using namespace kestrune::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = kestrune::fuzz::page_json(kestrune::fuzz::text_of(data, size));
  if (!value) return 0;
  // The input both as the whole arguments object and as the request inside one.
  auto as_arguments = read_request_argument(*value);
  auto request = read_request_argument(nlohmann::json{{"request", *value}});
  if (as_arguments) (void)build_sensor_request(*as_arguments);
  if (!request) {
    FUZZ_CHECK(!request.error().empty());
    return 0;
  }
  FUZZ_CHECK(!action_name(*request).empty());
  auto built = build_sensor_request(*request);
  if (!built) return 0;
  const std::string line = bridge_request_line(*built);
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  FUZZ_CHECK(nlohmann::json::parse(line, nullptr, false) == *built);
  return 0;
}
