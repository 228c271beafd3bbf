// The release endpoint and updater key. Only a test build reads the environment.

#include <chrono>
#include <cstdlib>
#include <string>

#include "update/release.h"
#include "update/update_app.h"

namespace kestrune::update {

namespace {

#ifdef KESTRUNE_TEST_BUILD
// An unset variable and an empty one are both treated as absent.
std::optional<std::string> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace

ReleaseEndpoint release_endpoint() {
  // Defaults to the built-in base and key with no extra CA file; only a test build overrides them
  // from the environment.
  ReleaseEndpoint endpoint{std::string(kReleaseBase), std::string(kBuiltInKeyText), std::nullopt};
#ifdef KESTRUNE_TEST_BUILD
  if (auto base = test_setting("KESTRUNE_TEST_RELEASE_URL")) endpoint.release_base = *base;
  if (auto key = test_setting("KESTRUNE_TEST_UPDATER_KEY")) endpoint.key_text = *key;
  if (auto ca = test_setting("KESTRUNE_TEST_CA_FILE")) endpoint.extra_ca = std::filesystem::path(*ca);
#endif
  return endpoint;
}

UpdateTiming update_timing() {
  UpdateTiming timing;
#ifdef KESTRUNE_TEST_BUILD
  const auto milliseconds = [](const char* name) -> std::optional<std::chrono::milliseconds> {
    auto text = test_setting(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    // The whole text must be a base-10 number above zero; "10ms", "0" or "-5" leave the default in
    // place.
    const long long value = std::strtoll(text->c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || value <= 0) return std::nullopt;
    return std::chrono::milliseconds(value);
  };
  if (auto pass = milliseconds("KESTRUNE_TEST_UPDATE_PASS_MS")) timing.pass_period = *pass;
  if (auto wait = milliseconds("KESTRUNE_TEST_WINDOW_WAIT_MS")) timing.window_wait = *wait;
#endif
  return timing;
}

std::filesystem::path update_tools_root() {
#ifdef KESTRUNE_TEST_BUILD
  // Only an absolute path (starting with '/') is taken; anything else falls back to "/".
  if (auto root = test_setting("KESTRUNE_TEST_TOOLS_ROOT"); root && root->starts_with("/")) return *root;
#endif
  return "/";
}

nlohmann::json updater_plugin_settings() {
#ifdef KESTRUNE_TEST_BUILD
  // Outside a test build, and in a test build without the variable, the settings are an empty
  // object.
  if (auto key = test_setting("KESTRUNE_TEST_UPDATER_KEY")) return {{"updater", {{"pubkey", *key}}}};
#endif
  return nlohmann::json::object();
}

// The rollout manifest lives directly under the release base.
std::string manifest_url(const ReleaseEndpoint& endpoint) { return endpoint.release_base + "/rollout-v2.json"; }

std::int64_t unix_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before the epoch reads as 0.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace kestrune::update
