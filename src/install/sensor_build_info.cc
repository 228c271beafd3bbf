#include "install/sensor_build_info.h"

#include <chrono>

#include "os/child_runner.h"
#include "os/process.h"

namespace kestrune::install {

namespace {

constexpr auto kBuildInfoLimit = std::chrono::seconds(60);
constexpr std::size_t kBuildInfoCap = 0x4000;

}  // namespace

nlohmann::json read_sensor_build_info(const std::filesystem::path& executable) {
  os::SpawnOptions options;
  options.program = executable.string();
  options.args = {"build-info"};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Null;
  auto child = os::spawn(options);
  if (!child) {
    return nullptr;
  }
  auto output = os::collect_child_output(*child, kBuildInfoLimit, kBuildInfoCap);
  if (!output || output->exit_code != 0) {
    return nullptr;
  }
  // White space may surround the document; nothing else may (not even a byte-order
  // mark, which the parser would otherwise skip).
  if (output->bytes.starts_with("\xEF\xBB\xBF")) {
    return nullptr;
  }
  auto value = nlohmann::json::parse(output->bytes, nullptr, false);
  if (value.is_discarded()) {
    return nullptr;
  }
  return value;
}

}  // namespace kestrune::install
