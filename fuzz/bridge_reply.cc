// The one JSON document a `desktop-bridge` child prints, judged with its exit code (the
// first input byte: 0, or a failure).

#include "bridge/bridge_call.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  kestrune::os::ChildOutput output;
  output.exit_code = data[0] % 2;
  output.bytes = std::string(kestrune::fuzz::text_of(data + 1, size - 1));
  auto result = kestrune::bridge::judge_bridge_reply(output);
  if (result) FUZZ_CHECK(output.exit_code == 0);
  return 0;
}
