/*
 * Decides whether the bundled sensor executable may be used. It takes the sensor's path under the
 * resource directory and refuses a link in its last component. It then reads the sensor's build
 * information and accepts the path only when the reported version equals this program's version
 * and that version parses as a release. Nothing is kept between calls, so every call checks again.
 */
#include "app/sensor_identity.h"

#include "bridge/sensor_path.h"
#include "common/build_info.h"
#include "os/links.h"
#include "os/paths.h"
#include "update/version.h"

namespace kestrune::app {

Status ensure_not_symlink(const std::filesystem::path& path) {
  if (os::entry_is_link(path)) {
    return fail("The sensor installation path must not be a symbolic link.");
  }
  return {};
}

Result<std::filesystem::path> verified_sensor_in(const Result<std::filesystem::path>& resource_dir,
                                                 std::string_view own_version) {
  if (!resource_dir) {
    return fail(resource_dir.error());
  }
  const auto path = bridge::sensor_path_in(*resource_dir);
  // The link check comes first, so build information is never read through a linked executable.
  if (auto safe = ensure_not_symlink(path); !safe) {
    return fail(safe.error());
  }
  const std::string own(own_version);
  const nlohmann::json info = read_sensor_build_info(path);
  // Each test guards the next: get_ref needs a string. A null reply, a bare string or a reply
  // without a version fails here.
  const bool same_version = info.is_object() && info.contains("version") && info["version"].is_string() &&
                            info["version"].get_ref<const std::string&>() == own;
  // The whole build record goes to the version parser, so matching the version text alone is not
  // enough.
  if (same_version && update::parse_release_version(own, info).has_value()) {
    return path;
  }
  return fail("The bundled sensor does not match Kestrune " + own + ". Reinstall this app.");
}

Result<std::filesystem::path> verified_bundled_sensor() {
  return verified_sensor_in(os::resource_dir(), app_version());
}

}  // namespace kestrune::app
