/*
 * Runs the sensor executable once with `build-info`, its standard output piped and its other
 * streams on the null device, and turns what it printed into JSON; every failure gives JSON null,
 * so callers compare the result instead of handling an error.
 */
#include "install/service/sensor_build_info.h"

#include <chrono>

#include "common/json_reader.h"
#include "os/child_runner.h"
#include "os/process.h"

namespace kestrune::install {

namespace {

constexpr auto kBuildInfoLimit = std::chrono::seconds(60);
constexpr std::size_t kBuildInfoCap = 0x4000;

}  // namespace

nlohmann::json read_sensor_build_info(const std::filesystem::path& executable, int program_fd) {
  os::SpawnOptions options;
  options.program = executable.string();
  options.program_fd = program_fd;
  options.args = {"build-info"};
  options.stdin_mode = os::Stdio::Null;
  options.stdout_mode = os::Stdio::Pipe;
  options.stderr_mode = os::Stdio::Null;
  options.ends_with_program = true;
  auto child = os::spawn(options);
  if (!child) {
    return nullptr;
  }
  auto output = os::collect_child_output(*child, kBuildInfoLimit, kBuildInfoCap);
  // A nonzero exit discards the output even when it is well-formed JSON.
  if (!output || output->exit_code != 0) {
    return nullptr;
  }
  // White space may surround the document; nothing else may.
  auto value = read_json(output->bytes);
  if (!value) {
    return nullptr;
  }
  return std::move(*value);
}

}  // namespace kestrune::install
