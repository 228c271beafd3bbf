#pragma once

// The release-server check: one GET of the rollout manifest, the release that the
// server offers to this program, the proxy that the sensor names for it, and the
// server's reachability in the caller's state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "update/cancel_flag.h"
#include "update/records.h"
#include "update/release.h"
#include "update/semver.h"
#include "update/update_app.h"

namespace kestrune::update {

inline constexpr std::string_view kEndpointInvalidText = "The update endpoint is invalid.";
inline constexpr std::string_view kCannotInitializeText = "Cannot initialize signed updates.";
inline constexpr std::string_view kServerUnreachableText =
    "Cannot check the release server. The current app was kept.";
inline constexpr std::string_view kUnreadableReleaseText =
    "Cannot read the release information. The current app was kept.";

// The platform entry of the manifest that this program takes.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";
// The largest manifest the check reads.
inline constexpr std::size_t kManifestLimit = 1 << 20;

// What the running program compares candidates with.
struct OfferReference {
  std::optional<SemanticVersion> version;  // nothing when the own version is not one
  std::int64_t published = 0;              // `publication_timestamp`, 0 when unusable
};

OfferReference offer_reference(std::string_view own_version, const nlohmann::json& build_info);

// True when the candidate release is offered: another version (build metadata
// included), with build metadata, and dated strictly after the running build.
bool is_release_offered(const OfferReference& reference, const SemanticVersion& candidate,
                        const std::optional<std::string>& pub_date);

// The proxy named by a `proxy.route` reply's data: its `proxy` string when that is
// an http or https URL (scheme in any case). Nothing otherwise.
std::optional<std::string> proxy_from_route(const nlohmann::json& data);

// Asks the sensor for the proxy of `url`; every failure gives no proxy.
std::optional<std::string> lookup_update_proxy(const UpdateApp& app, std::string_view url);

// No update (nothing), the offered update, or one of the failure texts above.
using CheckResult = Result<std::optional<OfferedUpdate>>;

// Checks the release server once. `state`.check_health is kept up to date (in
// memory); nothing is saved. With a cancel flag, a cancellation before or during
// the check gives "The update was cancelled.".
CheckResult check_release_server(const UpdateApp& app, const nlohmann::json& build_info, State& state,
                                 const CancelFlag* cancel);

// Reads the manifest as the check does: the offered release's version, date and
// platform entry, or "Cannot read the release information…".
Result<OfferedUpdate> read_offered_update(std::string_view body);

}  // namespace kestrune::update
