/*
 * Validates each kind of page request and turns it into the JSON object that the sensor's bridge
 * child reads. build_sensor_request looks up the action name, and std::visit picks the build
 * overload for the request's active kind. Each overload checks its fields in a fixed order and
 * returns either an {action, params} object or the fixed text of the first check that fails. Kinds
 * without fields share one template, kinds the desktop program answers return a refusal text, and
 * the enrollment and proxy kinds use the exported helpers build_enrollment_params and
 * build_proxy_params. bridge_request_line then turns a built request into the single line written
 * to the child.
 */
#include "bridge/bridge_request.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "common/text.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;

// Accepts ASCII hex digits in either case, so upper-case UUID and scope texts pass, such as a
// scope of 64 'F's; texts are sent as given, never case-folded.
bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 64 hex digits: the scope of posture, alert and guardrail items, and evidence digests.
bool is_scope_text(std::string_view text) {
  // The length is checked before any scan, so a 65-digit text fails at once.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

bool all_uuid_texts(const std::vector<std::string>& texts) {
  // An empty list passes here; the alert receipt builder rejects an empty list separately.
  return std::all_of(texts.begin(), texts.end(), [](const std::string& t) { return is_uuid_text(t); });
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking with 0xc0 and comparing with
// 0x80 picks them out.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// Unicode scalar values in a UTF-8 text.
std::size_t character_count(std::string_view text) {
  // Counts every byte that is not a continuation byte. For "é" (C3 A9) only C3 counts, giving 1,
  // and a four-byte emoji also gives 1. Malformed input is not rejected: each stray lead byte
  // counts once.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// True when anything survives trimming, so a link of only tabs or blanks counts as empty even
// though its size is nonzero.
bool has_visible_text(std::string_view text) { return !trim_white_space(text).empty(); }

BridgeRequest action_only(std::string_view action) { return json{{"action", action}}; }

BridgeRequest with_params(std::string_view action, json params) {
  return json{{"action", action}, {"params", std::move(params)}};
}

// ---------------------------------------------------------------------------------------
// One builder per kind; the kinds without parameters that go to the sensor share one.

template <typename K>
Result<BridgeRequest> build(const K&, std::string_view action) {
  // Overload resolution prefers the exact non-template overloads below, so only kinds without
  // their own builder land here. The assert stops a kind that gains fields from having them
  // silently dropped.
  static_assert(std::is_empty_v<K>, "a kind with fields needs its own builder");
  return action_only(action);
}

Result<BridgeRequest> build(const UsageSummary& r, std::string_view action) {
  // Only these four day counts are accepted; 0, 2 and 31 all fail with the same text.
  if (r.days != 1 && r.days != 7 && r.days != 14 && r.days != 30) return fail("Choose 1, 7, 14, or 30 days.");
  return with_params(action, {{"days", r.days}});
}

Result<BridgeRequest> build(const PostureConfigure& r, std::string_view action) {
  if (!is_scope_text(r.scope)) return fail("Invalid Posture connection scope.");
  return with_params(action, {{"automatic", r.automatic}, {"scope", r.scope}});
}

Result<BridgeRequest> build(const GuardrailsSummary& r, std::string_view action) {
  if (r.days != 1 && r.days != 30) return fail("Choose 1 or 30 days.");
  return with_params(action, {{"days", r.days}});
}

Result<BridgeRequest> build(const GuardrailsDenials& r, std::string_view action) {
  // All three window checks share one text and run before the version check, so days 7 with
  // review_version 2 reports the window. The limits are in bytes: 128 two-byte characters fill the
  // 256-byte cursor exactly.
  if ((r.days != 1 && r.days != 30) || r.until.size() > 64 || r.cursor.size() > 256) {
    return fail("Invalid denial window.");
  }
  if (r.review_version && *r.review_version != 1) return fail("Unsupported review version.");
  json params{{"days", r.days}, {"until", r.until}, {"cursor", r.cursor}};
  // The literal 1 is safe here because the version was just checked; an absent version leaves the
  // key out entirely.
  if (r.review_version) params["review_version"] = 1;
  if (r.decision) params["decision"] = decision_name(*r.decision);
  return with_params(action, std::move(params));
}

Result<BridgeRequest> build(const GuardrailsCheck& r, std::string_view action) {
  // Identity is checked before version, so a bad id together with review_version 2 reports the
  // identity text.
  if (!is_uuid_text(r.id) || !is_scope_text(r.scope)) return fail("Invalid check identity.");
  if (r.review_version && *r.review_version != 1) return fail("Unsupported review version.");
  json params{{"id", r.id}, {"scope", r.scope}};
  if (r.review_version) params["review_version"] = 1;
  if (r.decision) params["decision"] = decision_name(*r.decision);
  return with_params(action, std::move(params));
}

Result<BridgeRequest> build(const GuardrailsReview& r, std::string_view action) {
  // Comparing the optional with 1 is false when it is empty, so version_one holds only for a
  // present version of exactly 1.
  const bool version_one = r.review_version == std::uint8_t{1};
  // Labels match exactly and by case. insufficient_context needs version 1, so without a version,
  // or with version 2, it fails with the general text rather than the version text.
  const bool label_ok = r.label == "correct_denial" || r.label == "false_positive" ||
                        (r.label == "insufficient_context" && version_one);
  // The note limit counts characters, not bytes: 2000 four-byte characters (8000 bytes) pass, and
  // 2001 characters fail. An embedded NUL byte is refused at any length.
  const bool note_ok = character_count(r.note) <= 2000 && r.note.find('\0') == std::string::npos;
  if (!is_uuid_text(r.id) || !is_scope_text(r.scope) || !label_ok || !note_ok) {
    return fail("Invalid check review.");
  }
  json params{{"id", r.id}, {"scope", r.scope}, {"label", r.label}, {"note", r.note}};
  // Version 1 needs all three evidence fields, present and well formed. With no version, none of
  // them may appear, so a stray evidence field fails as an unsupported version. expected_revision
  // only has to be present, and 0 is accepted.
  if (r.review_version) {
    if (!version_one) return fail("Unsupported review version.");
    if (!r.evidence_sha256 || !is_scope_text(*r.evidence_sha256) || !r.expected_revision ||
        !r.request_id || !is_uuid_text(*r.request_id)) {
      return fail("Invalid review evidence.");
    }
    params["review_version"] = 1;
    params["evidence_sha256"] = *r.evidence_sha256;
    params["expected_revision"] = *r.expected_revision;
    params["request_id"] = *r.request_id;
  } else if (r.evidence_sha256 || r.expected_revision || r.request_id) {
    return fail("Unsupported review version.");
  }
  return with_params(action, std::move(params));
}

Result<BridgeRequest> build(const GuardrailsConfigure& r, std::string_view action) {
  json params{{"agent", agent_name(r.agent)}, {"enabled", r.enabled}};
  if (r.profile) params["profile"] = *r.profile;
  return with_params(action, std::move(params));
}

Result<BridgeRequest> build(const GuardrailsConfiguration& r, std::string_view action) {
  json params{{"agent", agent_name(r.agent)}};
  if (r.profile) params["profile"] = *r.profile;
  return with_params(action, std::move(params));
}

Result<BridgeRequest> build(const AlertsReceived& r, std::string_view action) {
  // Accepts 1 to 100 ids, each a UUID text, with a 64-digit scope; duplicates are not checked.
  // Every failure shares one text.
  if (r.ids.empty() || r.ids.size() > 100 || !all_uuid_texts(r.ids) || !is_scope_text(r.scope)) {
    return fail("Invalid alert receipt.");
  }
  return with_params(action, {{"ids", r.ids}, {"scope", r.scope}});
}

Result<BridgeRequest> build(const AlertsAcknowledge& r, std::string_view action) {
  if (!is_uuid_text(r.id) || !is_scope_text(r.scope)) return fail("Invalid alert receipt.");
  return with_params(action, {{"id", r.id}, {"scope", r.scope}});
}

Result<BridgeRequest> build(const EnrollmentPreview& r, std::string_view action) {
  // The generation is the desktop program's own; it is not sent.
  auto params = build_enrollment_params(r.link, r.ca_certificate);
  if (!params) return fail(params.error());
  return with_params(action, std::move(*params));
}

Result<BridgeRequest> build(const EnrollmentConnect& r, std::string_view action) {
  auto params = build_enrollment_params(r.link, r.ca_certificate);
  if (!params) return fail(params.error());
  // Only the byte length is checked, so any 36-byte text passes, while 36 characters that take 37
  // bytes fail. The link and certificate checks run first, so their texts win when both are bad.
  if (r.tenant_id.size() != 36) return fail("Preview the organization before connecting.");
  (*params)["tenant_id"] = r.tenant_id;
  return with_params(action, std::move(*params));
}

Result<BridgeRequest> build(const LocalRuntimeConnect& r, std::string_view action) {
  // The password is neither trimmed nor checked for content. 513 two-byte characters (1026 bytes)
  // fail.
  if (r.password.size() > 1024) return fail("Enter a valid local administrator password.");
  return with_params(action, {{"password", r.password}});
}

Result<BridgeRequest> build(const ApiKeyConnect& r, std::string_view action) {
  // The limit applies after trimming, so 256 key bytes wrapped in blanks pass, and the trimmed key
  // is what gets sent.
  const auto key = trim_white_space(r.api_key);
  if (key.empty() || key.size() > 256) return fail("Enter a valid Marrowgate API key.");
  return with_params(action, {{"api_key", key}});
}

Result<BridgeRequest> build(const ProxyTest& r, std::string_view action) {
  return build_proxy_params(action, r.mode, r.url, r.bypass, r.username, r.password);
}

Result<BridgeRequest> build(const ProxySave& r, std::string_view action) {
  return build_proxy_params(action, r.mode, r.url, r.bypass, r.username, r.password);
}

// The page's setup kind goes out under the fixed action desktop.update.setup, whatever name was
// looked up.
Result<BridgeRequest> build(const Setup&, std::string_view) { return action_only("desktop.update.setup"); }

// delete_data sits beside action rather than inside a params object.
Result<BridgeRequest> build(const Trash& r, std::string_view action) {
  return json{{"action", action}, {"delete_data", r.delete_data}};
}

// Kinds the desktop program answers itself; reaching the builder is a fault of the caller.
Result<BridgeRequest> build(const AlertsFocus&, std::string_view) {
  return fail("Alert focus must be handled by the desktop app.");
}
Result<BridgeRequest> build(const EnrollmentPreviewInvalidate&, std::string_view) {
  return fail("Preview cancellation must be handled by the desktop app.");
}
Result<BridgeRequest> build(const Support&, std::string_view) {
  return fail("Support must be handled by the desktop app.");
}
Result<BridgeRequest> build(const Dashboard&, std::string_view) {
  return fail("Dashboard links must be handled by the desktop app.");
}
Result<BridgeRequest> build(const UpdateStatus&, std::string_view) {
  return fail("Update status must be handled by the desktop app.");
}
Result<BridgeRequest> build(const UpdateCheck&, std::string_view) {
  return fail("Updates must be handled by the desktop app.");
}
Result<BridgeRequest> build(const UpdateInstall&, std::string_view) {
  return fail("Updates must be handled by the desktop app.");
}
Result<BridgeRequest> build(const UpdateCancel&, std::string_view) {
  return fail("Updates must be handled by the desktop app.");
}
Result<BridgeRequest> build(const SimulationStart&, std::string_view) {
  // Both simulation kinds that change state are refused, while simulation.status falls to the
  // parameterless template and is built.
  return fail("Device simulation is unavailable in this build.");
}
Result<BridgeRequest> build(const SimulationStop&, std::string_view) {
  return fail("Device simulation is unavailable in this build.");
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // These are the hyphen places of the 8-4-4-4-12 grouping. A hyphen anywhere else fails the hex
    // check, and so does a missing one.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

Result<nlohmann::json> build_enrollment_params(const std::string& link,
                                               const std::optional<std::string>& ca_certificate) {
  // The emptiness test trims but the size test does not, so 8192 bytes plus one trailing blank
  // fail; the link is stored untrimmed.
  if (!has_visible_text(link) || link.size() > 8192) {
    return fail("Paste an enrollment link of at most 8192 bytes.");
  }
  json params{{"link", link}};
  if (ca_certificate) {
    const auto& pem = *ca_certificate;
    // Every byte must be below 0x80, which also rules out any multi-byte UTF-8 character such as
    // é.
    const bool ascii = std::all_of(pem.begin(), pem.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A certificate that is given but empty fails rather than being left out.
    if (pem.empty() || pem.size() > 32768 || !ascii) {
      return fail("Choose an ASCII PEM certificate file of at most 32 KiB.");
    }
    params["ca_certificate"] = pem;
  }
  return params;
}

Result<BridgeRequest> build_proxy_params(std::string_view action, const std::string& mode,
                                         const std::string& url,
                                         const std::vector<std::string>& bypass,
                                         const std::string& username,
                                         const std::optional<std::string>& password) {
  // Direct mode ignores every other field, even values manual mode would refuse, such as an empty
  // bypass entry or an empty password.
  if (mode == "direct") return with_params(action, {{"mode", "direct"}});
  // The mode must match exactly, so "Manual", "direct " and an empty mode all fail.
  if (mode != "manual") return fail("Enter valid proxy settings.");
  // Size is measured before trimming and visibility after it, so a 2047-byte URL wrapped in two
  // blanks (2049 bytes) fails.
  const bool url_ok = has_visible_text(url) && url.size() <= 2048;
  const bool bypass_ok = bypass.size() <= 64 && std::all_of(bypass.begin(), bypass.end(), [](const std::string& entry) {
                           return !entry.empty() && entry.size() <= 255;
                         });
  const bool username_ok = username.size() <= 256;
  const bool password_ok = !password || (!password->empty() && password->size() <= 1024);
  if (!url_ok || !bypass_ok || !username_ok || !password_ok) return fail("Enter valid proxy settings.");
  // The URL and username are sent trimmed, while bypass entries and the password are sent exactly
  // as given.
  json params{{"mode", "manual"},
              {"url", trim_white_space(url)},
              {"bypass", bypass},
              {"username", trim_white_space(username)}};
  if (password) params["password"] = *password;
  return with_params(action, std::move(params));
}

Result<BridgeRequest> build_sensor_request(const Request& request) {
  const auto action = action_name(request);
  return std::visit([action](const auto& kind) { return build(kind, action); }, request);
}

// dump with indent -1 gives one compact line, and ensure_ascii false writes non-ASCII as raw
// UTF-8. The replace handler substitutes invalid UTF-8 instead of throwing. Keys come out sorted
// because the json object is a map.
std::string bridge_request_line(const BridgeRequest& request) {
  // Texts read from the page are valid UTF-8; replacing keeps a hand-built request from
  // throwing here.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrune::bridge
