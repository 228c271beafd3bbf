#pragma once

// The page's request model: the 47 kinds the web interface can send through the
// `sensor_request` command, and the reader that turns the command's JSON argument
// `request` into one of them.
//
// The reader judges form only (which kind, which members, JSON types, integer widths);
// what the values mean is checked by `build_sensor_request` (bridge_request.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace kestrune::bridge {

// The agent whose guardrails are configured, in declaration order of the wire names.
enum class Agent { Codex, Claude, Copilot, Cursor, Antigravity, Opencode, Hermes, Workbuddy };

// Which guardrail decisions a denial list or a check concerns.
enum class Decision { Ask, Deny };

// Wire names: "codex" ... "workbuddy"; "ask", "deny".
std::string_view agent_name(Agent agent);
std::string_view decision_name(Decision decision);

// The kinds, in the order of the union. Fields keep the order the page's sequence form
// and the reader's texts use. std::optional marks a field that may be absent or null;
// a field with a default (false, empty text, empty list) is a plain member.
struct Status {};
struct CreditsSummary {};
struct FreeUsage {};
struct UsageSummary {
  std::uint8_t days = 0;
};
struct PostureSummary {};
struct PostureConfigure {
  bool automatic = false;
  std::string scope;
};
struct GuardrailsSummary {
  std::uint8_t days = 0;
};
struct GuardrailsDenials {
  std::uint8_t days = 0;
  std::string until;
  std::string cursor;
  std::optional<std::uint8_t> review_version;
  std::optional<Decision> decision;
};
struct GuardrailsCheck {
  std::string id;
  std::string scope;
  std::optional<std::uint8_t> review_version;
  std::optional<Decision> decision;
};
struct GuardrailsReview {
  std::string id;
  std::string scope;
  std::string label;
  std::string note;
  std::optional<std::uint8_t> review_version;
  std::optional<std::string> evidence_sha256;
  std::optional<std::uint64_t> expected_revision;
  std::optional<std::string> request_id;
};
struct GuardrailsConfigure {
  Agent agent = Agent::Codex;
  bool enabled = false;
  std::optional<std::string> profile;
};
struct GuardrailsConfiguration {
  Agent agent = Agent::Codex;
  std::optional<std::string> profile;
};
struct AlertsList {};
struct AlertsReceived {
  std::vector<std::string> ids;
  std::string scope;
};
struct AlertsAcknowledge {
  std::string id;
  std::string scope;
};
struct AlertsFocus {};
struct EnrollmentPreview {
  std::string link;
  std::optional<std::string> ca_certificate;
  std::uint64_t generation = 0;
};
struct EnrollmentPreviewInvalidate {};
struct EnrollmentConnect {
  std::string link;
  std::string tenant_id;
  std::optional<std::string> ca_certificate;
};
struct FreeConnect {};
struct GoogleStart {};
struct GooglePoll {};
struct GoogleConnect {};
struct LocalRuntimeCheck {};
struct LocalRuntimeDockerSetup {};
struct LocalRuntimePrepare {};
struct LocalRuntimeStart {};
struct LocalRuntimeConnect {
  std::string password;
};
struct LocalRuntimeCredentials {};
struct ApiKeyConnect {
  std::string api_key;
};
struct ProxyStatus {};
struct ProxyTest {
  std::string mode;
  std::string url;
  std::vector<std::string> bypass;
  std::string username;
  std::optional<std::string> password;
};
struct ProxySave {
  std::string mode;
  std::string url;
  std::vector<std::string> bypass;
  std::string username;
  std::optional<std::string> password;
};
struct Setup {};
struct Capabilities {};
struct Support {};
struct Dashboard {
  std::string server_url;
};
struct UpdateStatus {};
struct UpdateCheck {};
struct UpdateInstall {
  std::string version;
};
struct UpdateCancel {};
struct Remove {};
struct Resume {};
struct Trash {
  bool delete_data = false;
};
struct SimulationStatus {};
struct SimulationStart {};
struct SimulationStop {};

// One request of the page. The alternative's index is the kind's fixed place. (Inside this
// namespace the kind `Status` hides kestrune::Status; name that one in full.)
using Request = std::variant<
    Status, CreditsSummary, FreeUsage, UsageSummary, PostureSummary, PostureConfigure,
    GuardrailsSummary, GuardrailsDenials, GuardrailsCheck, GuardrailsReview,
    GuardrailsConfigure, GuardrailsConfiguration, AlertsList, AlertsReceived,
    AlertsAcknowledge, AlertsFocus, EnrollmentPreview, EnrollmentPreviewInvalidate,
    EnrollmentConnect, FreeConnect, GoogleStart, GooglePoll, GoogleConnect,
    LocalRuntimeCheck, LocalRuntimeDockerSetup, LocalRuntimePrepare, LocalRuntimeStart,
    LocalRuntimeConnect, LocalRuntimeCredentials, ApiKeyConnect, ProxyStatus, ProxyTest,
    ProxySave, Setup, Capabilities, Support, Dashboard, UpdateStatus, UpdateCheck,
    UpdateInstall, UpdateCancel, Remove, Resume, Trash, SimulationStatus, SimulationStart,
    SimulationStop>;

// The page's action name of the request's kind ("status", "usage.summary", "setup", ...).
std::string_view action_name(const Request& request);

// Reads the JSON value of the argument `request`.
//
// Object form: {"action": <name>, <fields>...}. Sequence form: [<name>, <fields in
// order>...]. A refusal is the lower-case reader text the page sees after the command
// layer's prefix, e.g. "missing field `days`" or
// "invalid value: integer `300`, expected u8". Members are judged in ascending byte order
// of their names (`action` first whatever its place); missing fields after that, in
// field order. No side effects.
Result<Request> read_request(const nlohmann::json& value);

// Decodes the `request` argument out of the arguments object of a `sensor_request`
// invocation, as the command layer does before the command body runs. A refusal is the
// whole text the page receives: "invalid args `request` for command `sensor_request`: "
// followed by the lookup's text (absent key) or the reader's text.
Result<Request> read_request_argument(const nlohmann::json& arguments);

// The refusal of a `sensor_request` invocation that carried raw bytes instead of a JSON
// arguments object.
std::string request_argument_bytes_refusal();

}  // namespace kestrune::bridge
