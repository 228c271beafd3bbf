#pragma once

// Turning a page request into the bridge request that a `desktop-bridge` (or the usage
// helper's) child of the sensor executable receives, validating every value on the way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/request.h"
#include "common/result.h"

namespace kestrune::bridge {

// {"action": <sensor action>, "params": {...}} (params only for kinds with parameters;
// `desktop.trash` carries `delete_data` beside `action`). A map: written with sorted keys.
using BridgeRequest = nlohmann::json;

// Validates the request and builds its bridge request, or gives the fixed English text of
// the first failing check ("Choose 1, 7, 14, or 30 days.", "Invalid check review.", ...).
// Kinds the desktop program answers itself are refused with their own text ("Updates must
// be handled by the desktop app.", ...); `desktop.capabilities` and `simulation.status`
// are built and answered later without the sensor. No side effects.
Result<BridgeRequest> build_sensor_request(const Request& request);

// The bridge request of `proxy.test` / `proxy.save` (`action` is that name), or
// "Enter valid proxy settings.".
Result<BridgeRequest> build_proxy_params(std::string_view action, const std::string& mode,
                                         const std::string& url,
                                         const std::vector<std::string>& bypass,
                                         const std::string& username,
                                         const std::optional<std::string>& password);

// The `params` object of an enrollment request: `link` and, when given,
// `ca_certificate`; or "Paste an enrollment link of at most 8192 bytes." /
// "Choose an ASCII PEM certificate file of at most 32 KiB.".
Result<nlohmann::json> build_enrollment_params(const std::string& link,
                                               const std::optional<std::string>& ca_certificate);

// 36 bytes: hyphens at 8, 13, 18 and 23, hex digits (either case) elsewhere.
bool is_uuid_text(std::string_view text);

// The bridge request as the one compact line written to the child (keys sorted, no line
// feed). Never fails.
std::string bridge_request_line(const BridgeRequest& request);

}  // namespace kestrune::bridge
