/*
 * Forms the sensor executable's path below the resource directory, failing only when that
 * directory cannot be resolved.
 */
#include "bridge/sensor_path.h"

#include "os/links.h"
#include "os/paths.h"

namespace kestrune::bridge {

std::filesystem::path sensor_path_in(const std::filesystem::path& resource_dir) {
  const auto runtime = resource_dir / "runtime";
  // A dangling `runtime` link counts as absent, but a plain file named `runtime` is still chosen.
  const auto folder = os::entry_exists_followed(runtime) ? runtime : resource_dir / "sensor";
  const auto preferred = folder / "kestrune.exe";
  // A dangling `kestrune.exe` link still counts, because the link itself is not followed.
  return os::entry_exists_nofollow(preferred) ? preferred : folder / "kestrune-sensor.exe";
}

Result<std::filesystem::path> bundled_sensor_path() {
  auto resources = os::resource_dir();
  if (!resources) {
    return fail(resources.error());
  }
  return sensor_path_in(*resources);
}

}  // namespace kestrune::bridge
