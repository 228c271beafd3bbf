#pragma once

// What one update run needs of the program around it: the release endpoint and
// key, the compiled-in build information, the clock, the sensor (for the proxy)
// and the operations of the update installation. `default_update_app` wires the
// real ones; tools and tests wire their own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::update {

// Where releases come from and which key signs them.
struct ReleaseEndpoint {
  std::string release_base;  // HTTPS origin followed by "/kestrune"
  std::string key_text;      // base64 of the updater's minisign public key text
  // A further trusted root for the release server (test builds only).
  std::optional<std::filesystem::path> extra_ca;
};

// The compiled-in endpoint and key. A test build lets KESTRUNE_TEST_RELEASE_URL,
// KESTRUNE_TEST_UPDATER_KEY and KESTRUNE_TEST_CA_FILE replace them.
ReleaseEndpoint release_endpoint();

// How often the windowed program's background updater runs a pass, and how long the
// update worker waits for a windowed program to end. A test build lets
// KESTRUNE_TEST_UPDATE_PASS_MS and KESTRUNE_TEST_WINDOW_WAIT_MS shorten them.
struct UpdateTiming {
  std::chrono::milliseconds pass_period = std::chrono::seconds(300);
  std::chrono::milliseconds window_wait = std::chrono::seconds(10);
};
UpdateTiming update_timing();

// The folder below which the update script finds its shell and tools: "/". A test
// build lets an absolute KESTRUNE_TEST_TOOLS_ROOT replace it (a stand-in scheduler).
std::filesystem::path update_tools_root();

// The updater's entry of the plugin settings, `{"updater": {"pubkey": …}}`, or an empty
// object: the product build configures none, so its signed updates stay off. A test
// build that names KESTRUNE_TEST_UPDATER_KEY configures that key, which is then also
// the key the updater verifies with (see `release_endpoint`).
nlohmann::json updater_plugin_settings();

// The rollout manifest below the release base.
std::string manifest_url(const ReleaseEndpoint& endpoint);

struct UpdateApp {
  ReleaseEndpoint endpoint;
  // The compiled-in build information text.
  std::string build_info_text;
  // Unix seconds now (0 before 1970).
  std::function<std::int64_t()> now;
  // The sensor executable, asked for the proxy of the release server.
  std::function<Result<std::filesystem::path>()> sensor_path;
  // The whole release check's time limit.
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  // `operation.lock` wait before the installation ID is read (automatic runs).
  std::chrono::nanoseconds operation_lock_wait = std::chrono::seconds(180);
  // The installation ID in the update directory (read or created).
  std::function<Result<std::string>(const std::filesystem::path& update_dir)> installation_id;
  // The update script's `signature` check of the staged installer, open for reading.
  std::function<Status(int installer_fd)> check_installer_signature;
};

// The real program's wiring.
UpdateApp default_update_app();

// Unix seconds of the system clock, 0 when it reads a time before 1970.
std::int64_t unix_now();

}  // namespace kestrune::update
