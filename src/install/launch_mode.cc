#include "install/launch_mode.h"

#include <vector>

#include "common/text.h"
#include "os/file_read.h"
#include "update/minisign.h"
#include "update/release.h"
#include "update/update_app.h"

namespace kestrune::install {

LaunchMode launch_mode_of(std::span<const std::string> arguments_after_program) {
  if (arguments_after_program.empty()) return LaunchMode::Normal;
  const std::string& first = arguments_after_program.front();
  if (first == "--finish-update") return LaunchMode::FinishUpdate;
  if (first == "--background-update") return LaunchMode::BackgroundUpdate;
  return LaunchMode::Normal;
}

LaunchMode launch_mode() {
  // The kernel keeps a command line far below this cap; an unreadable one is no mode.
  constexpr std::uint64_t kCommandLineCap = 4 * 1024 * 1024;
  auto read = os::read_regular_file("/proc/self/cmdline", kCommandLineCap, os::FinalLink::Follow);
  const std::string text = read ? std::move(*read) : std::string();
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    arguments.emplace_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (arguments.empty()) return LaunchMode::Normal;
  return launch_mode_of(std::span<const std::string>(arguments).subspan(1));
}

bool signed_updates_enabled(const nlohmann::json& plugin_settings) {
  if (!plugin_settings.is_object() || plugin_settings.empty()) return false;
  auto updater = plugin_settings.find("updater");
  if (updater == plugin_settings.end() || !updater->is_object()) return false;
  auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) return false;
  auto decoded = update::decode_base64(pubkey->get_ref<const std::string&>());
  // Invalid UTF-8 would read as replacement characters, which never match the key.
  if (!decoded || !is_utf8(*decoded)) return false;
  // The key the updater verifies releases with: the built-in one (a test build may
  // name its own, see update_app.h).
  const auto built_in = update::decode_base64(update::release_endpoint().key_text);
  return built_in && trim_white_space(*decoded) == trim_white_space(*built_in);
}

}  // namespace kestrune::install
