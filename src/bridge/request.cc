/*
 * Turns a JSON value into one alternative of the Request variant, or into a refusal text. An
 * object names the kind in its `action` member and names fields by member name; an array holds the
 * action first and then the kind's fields in table order. kKinds gives each alternative, in
 * variant order, its action string, a display name and a FieldSpec table. Each FieldSpec's
 * function pointer parses one JSON value into a member of the alternative just made by kMakeKind.
 * Static assertions tie that table to the variant's size, to which alternatives are empty, and to
 * the limit kMostFields.
 */
#include "bridge/request.h"

#include "common/json_reader.h"

#include <array>
#include <span>
#include <type_traits>
#include <utility>

namespace kestrune::bridge {
namespace {

using nlohmann::json;
// The kind `Status` hides the success-or-text type of the same name here.
using Outcome = kestrune::Status;

// The position of a name here is its Agent value: read_enum casts the matched index to the
// enumeration and agent_name indexes back, so reordering changes which agent each name selects.
constexpr std::array<std::string_view, 8> kAgentNames = {
    "codex", "claude", "copilot", "cursor", "antigravity", "opencode", "hermes", "workbuddy"};
// Same scheme for Decision: `ask` reads as index 0 and `deny` as index 1.
constexpr std::array<std::string_view, 2> kDecisionNames = {"ask", "deny"};

// ---------------------------------------------------------------------------------------
// Texts of the refusals, in the wording the page expects: lower case, no final period.

std::string invalid_type(const json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <typename Names>
std::string one_of(const Names& names) {
  std::string out;
  if (names.size() > 2) out = "one of ";
  std::size_t i = 0;
  for (const std::string_view name : names) {
    // Two names give "`ask` or `deny`"; three or more get the "one of " prefix and commas, as "one
    // of `a`, `b`, `c`"; one name gives "`a`" and none gives an empty string.
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += "`";
    out += name;
    out += "`";
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Readers of one value by the field's type.

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

Result<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view expected) {
  // Parsed text gives non-negative integers as unsigned; a value built in code may hold
  // them as signed.
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    // Reached for both unsigned and non-negative signed storage, so the conversion never sees a
    // negative number.
    const auto number = value.get<std::uint64_t>();
    if (number > max) {
      // For example 300 read as u8 against max 0xff gives "invalid value: integer `300`, expected
      // u8".
      return fail("invalid value: integer `" + std::to_string(number) + "`, expected " + std::string(expected));
    }
    return number;
  }
  // Negative integers, and values wide_integer_digits accepts, are refused as a wrong value rather
  // than a wrong type.
  if (value.is_number_integer() || wide_integer_digits(value)) {
    return fail("invalid value: " + describe_json_value(value) + ", expected " + std::string(expected));
  }
  return fail(invalid_type(value, expected));
}

Result<std::string> read_text(const json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// A name of an enumeration: a string, or an object with the single member named after the
// value that holds null or an empty object.
template <typename E, std::size_t N>
Result<E> read_enum(const json& value, const std::array<std::string_view, N>& names) {
  std::string_view name;
  const json* unit = nullptr;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // An object must have exactly one member, so {} and {"ask": null, "deny": null} are both
    // refused here before any name is looked up.
    if (value.size() != 1) return fail("invalid value: map, expected map with a single key");
    name = value.begin().key();
    // The pointer refers into `value`, which outlives this call, and is checked only after the
    // name matches.
    unit = &value.begin().value();
  } else {
    return fail(invalid_type(value, "string or map"));
  }
  std::size_t index = 0;
  while (index < N && names[index] != name) ++index;
  // Unknown names are reported before a bad payload: for Decision, {"allow": 1} gives "unknown
  // variant `allow`, expected `ask` or `deny`".
  if (index == N) return fail("unknown variant `" + std::string(name) + "`, expected " + one_of(names));
  // The member's value must be null or an empty object, so {"deny": {}} reads as index 1 while
  // {"deny": 1} is refused as not a unit.
  if (unit != nullptr && !unit->is_null() && !(unit->is_object() && unit->empty())) {
    return fail(invalid_type(*unit, "unit"));
  }
  return static_cast<E>(index);
}

template <typename T>
Result<T> read_as(const json& value) {
  // Chosen at compile time from the member's type; only these seven types can appear as fields.
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    auto number = read_unsigned(value, 0xff, "u8");
    if (!number) return fail(number.error());
    // The narrowing cannot lose bits, since read_unsigned has already refused anything above 0xff.
    return static_cast<std::uint8_t>(*number);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return read_unsigned(value, UINT64_MAX, "u64");
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_text(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> texts;
    texts.reserve(value.size());
    // Stops at the first non-string element and returns its refusal unchanged, without the
    // element's position.
    for (const auto& element : value) {
      auto text = read_text(element);
      if (!text) return fail(text.error());
      texts.push_back(std::move(*text));
    }
    return texts;
  } else if constexpr (std::is_same_v<T, Agent>) {
    return read_enum<Agent>(value, kAgentNames);
  } else {
    // Any other field type stops compilation here rather than reaching a runtime path.
    static_assert(std::is_same_v<T, Decision>);
    return read_enum<Decision>(value, kDecisionNames);
  }
}

// ---------------------------------------------------------------------------------------
// The kinds and their fields.

struct FieldSpec {
  std::string_view name;
  bool required;             // object form: absence is refused
  bool default_in_sequence;  // sequence form: may be left off the end of the array
  // Parses one JSON value into the matching member of the request's current alternative, and
  // returns the refusal text on failure.
  Outcome (*read)(Request&, const json&);
};

struct KindSpec {
  // The identifier matched by read_action and returned by action_name.
  std::string_view action;
  std::string_view name;  // the kind's name in the sequence-form length texts
  // Field order is the element order of the sequence form and the order of names in the
  // unknown-field text.
  std::span<const FieldSpec> fields;
};

template <typename K, auto Member>
Outcome read_member(Request& request, const json& value) {
  // The request must already hold alternative K; read_object and read_sequence construct it from
  // the same kKinds index whose table supplies this reader.
  auto& field = std::get<K>(request).*Member;
  using T = std::remove_cvref_t<decltype(field)>;
  if constexpr (is_optional<T>::value) {
    // An explicit null resets the optional, which also lets a sequence fill an optional position
    // it has no value for.
    if (value.is_null()) {
      field.reset();
      return {};
    }
    auto read = read_as<typename T::value_type>(value);
    if (!read) return fail(read.error());
    field = std::move(*read);
  } else {
    auto read = read_as<T>(value);
    if (!read) return fail(read.error());
    field = std::move(*read);
  }
  return {};
}

// Presence of a field: required; optional (absent or null gives none; in the sequence
// form it still takes its place, possibly as null); defaulted (absent gives the default,
// also at the end of a sequence).
template <typename K, auto Member>
constexpr FieldSpec required(std::string_view name) {
  return {name, true, false, &read_member<K, Member>};
}
template <typename K, auto Member>
constexpr FieldSpec optional(std::string_view name) {
  return {name, false, false, &read_member<K, Member>};
}
template <typename K, auto Member>
constexpr FieldSpec defaulted(std::string_view name) {
  return {name, false, true, &read_member<K, Member>};
}

// Shared by every fieldless kind; fields_match_types checks that each such kind is an empty
// struct.
constexpr std::array<FieldSpec, 0> kNoFields{};

constexpr std::array kUsageSummary{required<UsageSummary, &UsageSummary::days>("days")};
constexpr std::array kPostureConfigure{
    required<PostureConfigure, &PostureConfigure::automatic>("automatic"),
    required<PostureConfigure, &PostureConfigure::scope>("scope")};
constexpr std::array kGuardrailsSummary{required<GuardrailsSummary, &GuardrailsSummary::days>("days")};
constexpr std::array kGuardrailsDenials{
    required<GuardrailsDenials, &GuardrailsDenials::days>("days"),
    required<GuardrailsDenials, &GuardrailsDenials::until>("until"),
    required<GuardrailsDenials, &GuardrailsDenials::cursor>("cursor"),
    optional<GuardrailsDenials, &GuardrailsDenials::review_version>("review_version"),
    optional<GuardrailsDenials, &GuardrailsDenials::decision>("decision")};
constexpr std::array kGuardrailsCheck{
    required<GuardrailsCheck, &GuardrailsCheck::id>("id"),
    required<GuardrailsCheck, &GuardrailsCheck::scope>("scope"),
    optional<GuardrailsCheck, &GuardrailsCheck::review_version>("review_version"),
    optional<GuardrailsCheck, &GuardrailsCheck::decision>("decision")};
constexpr std::array kGuardrailsReview{
    required<GuardrailsReview, &GuardrailsReview::id>("id"),
    required<GuardrailsReview, &GuardrailsReview::scope>("scope"),
    required<GuardrailsReview, &GuardrailsReview::label>("label"),
    required<GuardrailsReview, &GuardrailsReview::note>("note"),
    optional<GuardrailsReview, &GuardrailsReview::review_version>("review_version"),
    optional<GuardrailsReview, &GuardrailsReview::evidence_sha256>("evidence_sha256"),
    optional<GuardrailsReview, &GuardrailsReview::expected_revision>("expected_revision"),
    optional<GuardrailsReview, &GuardrailsReview::request_id>("request_id")};
constexpr std::array kGuardrailsConfigure{
    required<GuardrailsConfigure, &GuardrailsConfigure::agent>("agent"),
    required<GuardrailsConfigure, &GuardrailsConfigure::enabled>("enabled"),
    optional<GuardrailsConfigure, &GuardrailsConfigure::profile>("profile")};
constexpr std::array kGuardrailsConfiguration{
    required<GuardrailsConfiguration, &GuardrailsConfiguration::agent>("agent"),
    optional<GuardrailsConfiguration, &GuardrailsConfiguration::profile>("profile")};
constexpr std::array kAlertsReceived{
    required<AlertsReceived, &AlertsReceived::ids>("ids"),
    required<AlertsReceived, &AlertsReceived::scope>("scope")};
constexpr std::array kAlertsAcknowledge{
    required<AlertsAcknowledge, &AlertsAcknowledge::id>("id"),
    required<AlertsAcknowledge, &AlertsAcknowledge::scope>("scope")};
constexpr std::array kEnrollmentPreview{
    required<EnrollmentPreview, &EnrollmentPreview::link>("link"),
    optional<EnrollmentPreview, &EnrollmentPreview::ca_certificate>("ca_certificate"),
    required<EnrollmentPreview, &EnrollmentPreview::generation>("generation")};
constexpr std::array kEnrollmentConnect{
    required<EnrollmentConnect, &EnrollmentConnect::link>("link"),
    required<EnrollmentConnect, &EnrollmentConnect::tenant_id>("tenant_id"),
    optional<EnrollmentConnect, &EnrollmentConnect::ca_certificate>("ca_certificate")};
constexpr std::array kLocalRuntimeConnect{
    required<LocalRuntimeConnect, &LocalRuntimeConnect::password>("password")};
constexpr std::array kApiKeyConnect{required<ApiKeyConnect, &ApiKeyConnect::api_key>("api_key")};
// The proxy password may also be left off the end of a sequence, like the defaulted
// fields before it.
template <typename K>
constexpr std::array kProxyFields{
    required<K, &K::mode>("mode"), defaulted<K, &K::url>("url"),
    defaulted<K, &K::bypass>("bypass"), defaulted<K, &K::username>("username"),
    FieldSpec{"password", false, true, &read_member<K, &K::password>}};
constexpr std::array kDashboard{required<Dashboard, &Dashboard::server_url>("server_url")};
constexpr std::array kUpdateInstall{required<UpdateInstall, &UpdateInstall::version>("version")};
// delete_data is the kind's only field and may be dropped from a sequence, so ["desktop.trash"] is
// accepted.
constexpr std::array kTrash{defaulted<Trash, &Trash::delete_data>("delete_data")};

// In the order of the union.
constexpr std::array<KindSpec, 47> kKinds{{
    {"status", "Status", kNoFields},
    {"credits.summary", "CreditsSummary", kNoFields},
    {"free.usage", "FreeUsage", kNoFields},
    {"usage.summary", "UsageSummary", kUsageSummary},
    {"posture.summary", "PostureSummary", kNoFields},
    {"posture.configure", "PostureConfigure", kPostureConfigure},
    {"guardrails.summary", "GuardrailsSummary", kGuardrailsSummary},
    {"guardrails.denials", "GuardrailsDenials", kGuardrailsDenials},
    {"guardrails.check", "GuardrailsCheck", kGuardrailsCheck},
    {"guardrails.review", "GuardrailsReview", kGuardrailsReview},
    {"guardrails.configure", "GuardrailsConfigure", kGuardrailsConfigure},
    {"guardrails.configuration", "GuardrailsConfiguration", kGuardrailsConfiguration},
    {"alerts.list", "AlertsList", kNoFields},
    {"alerts.received", "AlertsReceived", kAlertsReceived},
    {"alerts.acknowledge", "AlertsAcknowledge", kAlertsAcknowledge},
    {"alerts.focus", "AlertsFocus", kNoFields},
    {"enrollment.preview", "EnrollmentPreview", kEnrollmentPreview},
    {"enrollment.preview.invalidate", "EnrollmentPreviewInvalidate", kNoFields},
    {"enrollment.connect", "EnrollmentConnect", kEnrollmentConnect},
    {"free.connect", "FreeConnect", kNoFields},
    {"google.start", "GoogleStart", kNoFields},
    {"google.poll", "GooglePoll", kNoFields},
    {"google.connect", "GoogleConnect", kNoFields},
    {"local-runtime.check", "LocalRuntimeCheck", kNoFields},
    {"local-runtime.docker-setup", "LocalRuntimeDockerSetup", kNoFields},
    {"local-runtime.prepare", "LocalRuntimePrepare", kNoFields},
    {"local-runtime.start", "LocalRuntimeStart", kNoFields},
    {"local-runtime.connect", "LocalRuntimeConnect", kLocalRuntimeConnect},
    {"local-runtime.credentials", "LocalRuntimeCredentials", kNoFields},
    {"api-key.connect", "ApiKeyConnect", kApiKeyConnect},
    {"proxy.status", "ProxyStatus", kNoFields},
    {"proxy.test", "ProxyTest", kProxyFields<ProxyTest>},
    {"proxy.save", "ProxySave", kProxyFields<ProxySave>},
    {"setup", "Setup", kNoFields},
    {"desktop.capabilities", "Capabilities", kNoFields},
    {"desktop.support", "Support", kNoFields},
    {"desktop.dashboard", "Dashboard", kDashboard},
    {"desktop.update.status", "UpdateStatus", kNoFields},
    {"desktop.update.check", "UpdateCheck", kNoFields},
    {"desktop.update.install", "UpdateInstall", kUpdateInstall},
    {"desktop.update.cancel", "UpdateCancel", kNoFields},
    {"desktop.remove", "Remove", kNoFields},
    {"desktop.resume", "Resume", kNoFields},
    {"desktop.trash", "Trash", kTrash},
    {"simulation.status", "SimulationStatus", kNoFields},
    {"simulation.start", "SimulationStart", kNoFields},
    {"simulation.stop", "SimulationStop", kNoFields},
}};
// A variant alternative without a row, or a row without an alternative, fails to compile here.
static_assert(kKinds.size() == std::variant_size_v<Request>);

// Every kind without fields in the table is an empty struct, and the reverse.
template <std::size_t... I>
consteval bool fields_match_types(std::index_sequence<I...>) {
  // Compares each row's emptiness with its alternative's, index by index, so a row shifted out of
  // variant order is caught where neighbouring kinds differ in this respect.
  return ((kKinds[I].fields.empty() == std::is_empty_v<std::variant_alternative_t<I, Request>>) && ...);
}
static_assert(fields_match_types(std::make_index_sequence<kKinds.size()>{}));

// Sizes the seen array in read_object_fields; kGuardrailsReview has eight fields and so sits at
// this limit.
constexpr std::size_t kMostFields = 8;
consteval bool fields_fit() {
  for (const auto& kind : kKinds) {
    if (kind.fields.size() > kMostFields) return false;
  }
  return true;
}
static_assert(fields_fit());

template <std::size_t I>
Request make_kind() {
  return Request(std::in_place_index<I>);
}

template <std::size_t... I>
constexpr auto kind_makers(std::index_sequence<I...>) {
  // std::in_place_index needs a constant, so one maker per index turns the runtime kind index from
  // read_action into a Request.
  return std::array<Request (*)(), sizeof...(I)>{&make_kind<I>...};
}
constexpr auto kMakeKind = kind_makers(std::make_index_sequence<kKinds.size()>{});

const std::string& all_action_names() {
  // Built on the first refusal of an unknown action and reused by later calls.
  static const std::string names = [] {
    std::array<std::string_view, kKinds.size()> actions;
    for (std::size_t i = 0; i < kKinds.size(); ++i) actions[i] = kKinds[i].action;
    // With 47 actions this yields "one of `status`, `credits.summary`, ..." in table order.
    return one_of(actions);
  }();
  return names;
}

// The `action` value: a string naming one kind.
Result<std::size_t> read_action(const json& value) {
  // A number, object or other non-string action is refused before any field is read.
  if (!value.is_string()) return fail(invalid_type(value, "variant identifier"));
  const auto& name = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i].action == name) return i;
  }
  return fail("unknown variant `" + name + "`, expected " + all_action_names());
}

std::string field_list(const KindSpec& kind) {
  std::vector<std::string_view> names;
  for (const auto& field : kind.fields) names.push_back(field.name);
  // For example kUsageSummary gives "`days`" and kGuardrailsConfiguration gives "`agent` or
  // `profile`".
  return one_of(names);
}

using Members = std::vector<std::pair<const std::string*, const json*>>;

Outcome read_object_fields(Request& request, const KindSpec& kind, const Members& members) {
  // Indexed by position in kind.fields, not by member order, so the final pass can find required
  // fields that were never seen.
  std::array<bool, kMostFields> seen{};
  for (const auto& [name, value] : members) {
    std::size_t index = 0;
    while (index < kind.fields.size() && kind.fields[index].name != *name) ++index;
    if (index == kind.fields.size()) {
      // Fieldless kinds refuse any member besides `action` with this distinct wording.
      if (kind.fields.empty()) return fail("unknown field `" + *name + "`, there are no fields");
      return fail("unknown field `" + *name + "`, expected " + field_list(kind));
    }
    // A parsed JSON object holds each name once; kept for objects built otherwise.
    if (seen[index]) return fail("duplicate field `" + *name + "`");
    seen[index] = true;
    // The first field that fails to parse ends the read; members after it are not examined.
    if (auto read = kind.fields[index].read(request, *value); !read) return read;
  }
  // Missing required fields are reported only after every given member has parsed, so an unknown
  // or badly typed field is reported ahead of a missing one.
  for (std::size_t index = 0; index < kind.fields.size(); ++index) {
    if (!seen[index] && kind.fields[index].required) {
      return fail("missing field `" + std::string(kind.fields[index].name) + "`");
    }
  }
  return {};
}

std::string elements(std::size_t count) {
  // 1 gives "1 element"; 0 and 5 give "0 elements" and "5 elements".
  return std::to_string(count) + (count == 1 ? " element" : " elements");
}

Outcome read_sequence_fields(Request& request, const KindSpec& kind, const json& array) {
  // Counts elements after the action; read_sequence refuses an empty array first, so this cannot
  // wrap below zero.
  const std::size_t given = array.size() - 1;
  const std::size_t count = kind.fields.size();
  for (std::size_t index = 0; index < count; ++index) {
    const auto& field = kind.fields[index];
    // A short array is accepted only while every remaining field may be defaulted: ["proxy.test",
    // "x"] fills mode and leaves the other four, but ["proxy.test"] gives "invalid length 0,
    // expected struct variant Request::ProxyTest with 5 elements".
    if (index < given) {
      if (auto read = field.read(request, array[index + 1]); !read) return read;
    } else if (!field.default_in_sequence) {
      return fail("invalid length " + std::to_string(index) + ", expected struct variant Request::" +
                  std::string(kind.name) + " with " + elements(count));
    }
  }
  // Extra elements are refused after the fields are read: if 7 parses as days, ["usage.summary",
  // 7, 8] gives "invalid length 2, expected 1 element in sequence".
  if (given > count) {
    return fail("invalid length " + std::to_string(given) + ", expected " + elements(count) + " in sequence");
  }
  return {};
}

Result<Request> read_object(const json& object) {
  std::optional<std::size_t> kind;
  Members members;
  members.reserve(object.size());
  // nlohmann keeps object members sorted by byte order of their names.
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The action is read wherever it sorts among the members, and its refusal comes before any
    // field refusal.
    if (it.key() == "action") {
      auto action = read_action(it.value());
      if (!action) return fail(action.error());
      kind = *action;
    } else {
      // Pointers into `object` stay valid because it outlives the field pass below.
      members.emplace_back(&it.key(), &it.value());
    }
  }
  // An object with fields but no action, such as {"days": 7}, is refused here.
  if (!kind) return fail("missing field `action`");
  // The alternative is made only now, since its type depends on the action.
  Request request = kMakeKind[*kind]();
  if (auto read = read_object_fields(request, kKinds[*kind], members); !read) return fail(read.error());
  return request;
}

Result<Request> read_sequence(const json& array) {
  // An empty array gets the same text as an object without `action`.
  if (array.empty()) return fail("missing field `action`");
  auto kind = read_action(array[0]);
  if (!kind) return fail(kind.error());
  Request request = kMakeKind[*kind]();
  if (auto read = read_sequence_fields(request, kKinds[*kind], array); !read) return fail(read.error());
  return request;
}

}  // namespace

// std::array::at throws std::out_of_range for a value outside the name table instead of reading
// past it.
std::string_view agent_name(Agent agent) { return kAgentNames.at(static_cast<std::size_t>(agent)); }

std::string_view decision_name(Decision decision) {
  return kDecisionNames.at(static_cast<std::size_t>(decision));
}

// Valid because kKinds rows follow the variant's alternative order.
std::string_view action_name(const Request& request) { return kKinds[request.index()].action; }

Result<Request> read_request(const json& value) {
  if (value.is_object()) return read_object(value);
  if (value.is_array()) return read_sequence(value);
  // Strings, numbers, booleans and null are neither form and are refused.
  return fail(invalid_type(value, "internally tagged enum Request"));
}

Result<Request> read_request_argument(const json& arguments) {
  const std::string prefix = "invalid args `request` for command `sensor_request`: ";
  // A non-object argument set and an object lacking `request` get the same refusal.
  if (!arguments.is_object()) return fail(prefix + "command sensor_request missing required key request");
  const auto found = arguments.find("request");
  if (found == arguments.end()) return fail(prefix + "command sensor_request missing required key request");
  auto request = read_request(*found);
  // Every inner refusal keeps its own text behind the shared command prefix.
  if (!request) return fail(prefix + request.error());
  return request;
}

// A fixed refusal for a request sent as a binary payload; the text never depends on the payload.
std::string request_argument_bytes_refusal() {
  return "invalid args `request` for command `sensor_request`: command sensor_request expected a "
         "value for key request but the IPC call used a bytes payload";
}

}  // namespace kestrune::bridge
