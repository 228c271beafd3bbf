// The message a later launch sends to the running instance over its socket.

#include "fuzz/fuzz.h"
#include "shell/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto launch = kestrune::shell::read_launch(std::string(kestrune::fuzz::text_of(data, size)));
  if (!launch) return 0;
  // What the launch hands over reads back the same.
  auto again = kestrune::shell::read_launch(nlohmann::json{{"args", launch->args}, {"cwd", launch->cwd}}.dump());
  FUZZ_CHECK(again && again->args == launch->args && again->cwd == launch->cwd);
  return 0;
}
