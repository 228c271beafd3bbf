// The release endpoint and updater key. Only a test build reads the environment.

#include <cstdlib>
#include <string>

#include "update/release.h"
#include "update/update_app.h"

namespace kestrune::update {

namespace {

#ifdef KESTRUNE_TEST_BUILD
std::optional<std::string> test_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}
#endif

}  // namespace

ReleaseEndpoint release_endpoint() {
  ReleaseEndpoint endpoint{std::string(kReleaseBase), std::string(kBuiltInKeyText), std::nullopt};
#ifdef KESTRUNE_TEST_BUILD
  if (auto base = test_setting("KESTRUNE_TEST_RELEASE_URL")) endpoint.release_base = *base;
  if (auto key = test_setting("KESTRUNE_TEST_UPDATER_KEY")) endpoint.key_text = *key;
  if (auto ca = test_setting("KESTRUNE_TEST_CA_FILE")) endpoint.extra_ca = std::filesystem::path(*ca);
#endif
  return endpoint;
}

std::filesystem::path update_tools_root() {
#ifdef KESTRUNE_TEST_BUILD
  if (auto root = test_setting("KESTRUNE_TEST_TOOLS_ROOT"); root && root->starts_with("/")) return *root;
#endif
  return "/";
}

nlohmann::json updater_plugin_settings() {
#ifdef KESTRUNE_TEST_BUILD
  if (auto key = test_setting("KESTRUNE_TEST_UPDATER_KEY")) return {{"updater", {{"pubkey", *key}}}};
#endif
  return nlohmann::json::object();
}

std::string manifest_url(const ReleaseEndpoint& endpoint) { return endpoint.release_base + "/rollout-v2.json"; }

}  // namespace kestrune::update
