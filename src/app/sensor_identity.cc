#include "app/sensor_identity.h"
#include "common/json_reader.h"

#include <chrono>

#include "bridge/sensor_path.h"
#include "common/build_info.h"
#include "os/child_runner.h"
#include "os/links.h"
#include "os/paths.h"
#include "os/process.h"
#include "update/version.h"

namespace kestrune::app {
namespace {

constexpr auto kBuildInfoLimit = std::chrono::seconds(60);
constexpr std::size_t kBuildInfoCap = 0x4000;

}  // namespace

Status ensure_not_symlink(const std::filesystem::path& path) {
  if (os::entry_is_link(path)) {
    return fail("The sensor installation path must not be a symbolic link.");
  }
  return {};
}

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
  // White space may surround the document; nothing else may.
  auto value = read_json(output->bytes);
  if (!value) {
    return nullptr;
  }
  return std::move(*value);
}

Result<std::filesystem::path> verified_sensor_in(const Result<std::filesystem::path>& resource_dir,
                                                 std::string_view own_version) {
  if (!resource_dir) {
    return fail(resource_dir.error());
  }
  const auto path = bridge::sensor_path_in(*resource_dir);
  if (auto safe = ensure_not_symlink(path); !safe) {
    return fail(safe.error());
  }
  const std::string own(own_version);
  const nlohmann::json info = read_sensor_build_info(path);
  const bool same_version = info.is_object() && info.contains("version") && info["version"].is_string() &&
                            info["version"].get_ref<const std::string&>() == own;
  if (same_version && update::parse_release_version(own, info).has_value()) {
    return path;
  }
  return fail("The bundled sensor does not match Kestrune " + own + ". Reinstall this app.");
}

Result<std::filesystem::path> verified_bundled_sensor() {
  return verified_sensor_in(os::resource_dir(), app_version());
}

}  // namespace kestrune::app
