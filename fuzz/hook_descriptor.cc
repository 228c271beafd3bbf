// The hook descriptor file, as the hook reads it before a run: one JSON document with
// the timeout, the agent and event names and the sensor configuration path.

#include "fuzz/fuzz.h"
#include "hook/descriptor.h"
#include "hook/sensor_config.h"

using namespace kestrune::hook;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto descriptor = read_json(kestrune::fuzz::text_of(data, size));
  if (!descriptor) return 0;
  // A process started in 2026: any accepted timeout lies after it.
  const u128 started = u128(1'796'000'000) * 1'000'000'000;
  if (auto deadline = descriptor_deadline(*descriptor, started)) FUZZ_CHECK(*deadline > started);
  auto agent = descriptor_string(*descriptor, "agent");
  auto event = descriptor_string(*descriptor, "event");
  if (agent && event) (void)check_identity(*agent, *event);
  (void)choose_config_path(*descriptor, std::nullopt);
  (void)choose_config_path(*descriptor, std::string("/etc/kestrune/sensor.yaml"));
  // What the hook hands on (the descriptor goes nowhere else; the agent's event and the
  // managed command's output go through the same reader) must stay pure ASCII JSON.
  for (unsigned char c : write_ascii_json(*descriptor)) FUZZ_CHECK(c >= 0x20 && c < 0x80);
  return 0;
}
