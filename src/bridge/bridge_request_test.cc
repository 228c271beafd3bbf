/*
 * Checks build_sensor_request against expected results in the form "OK " plus the bridge line, or
 * "ERR " plus the failure text. Table tests write each request and its expected line as JSON text
 * with $-placeholders, which expand swaps for fixed UUID, scope and digest texts, so long
 * identifiers stay out of the rows. expect_cases expands both sides and compares them. The tests
 * cover every kind, each value check with its text, the review's version and evidence rules,
 * white-space trimming, byte and character limits at and just past each bound, exact large
 * integers, and the UUID shape check.
 */
#include "bridge/bridge_request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/request_test_support.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;
using testing::outcome_of;
using testing::outcome_of_text;

// One fixed UUID text in lower case and in upper case; both must pass is_uuid_text and appear
// unchanged in the built line.
constexpr std::string_view kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kUuidUpper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
// Two 64-character scopes, one mixing letters and digits and one all upper case, so both hex cases
// are exercised.
const std::string kScope = std::string(32, 'a') + std::string(32, '0');
const std::string kScopeUpper = std::string(64, 'F');
// 64 hex digits for evidence_sha256. Appending any character, as "$Dx" does, makes it 65 long and
// invalid.
const std::string kDigest = std::string(63, '9') + "b";

// $U, $V, $S, $T and $D stand for a UUID text, the same in upper case, a scope text, one
// in upper case, and an evidence digest.
std::string expand(std::string_view text) {
  // Builds the output one character or one placeholder at a time, so any text without '$' comes
  // back unchanged.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '$' as the last character has nothing after it and is copied as is.
    if (text[i] == '$' && i + 1 < text.size()) {
      // The index moves onto the letter. A known letter appends its text and continue skips the
      // copy below. An unknown follower appends the '$' and breaks, and then the follower itself
      // is copied. So "$" followed by a quote stays "$", which is how a one-character scope is
      // written.
      switch (text[++i]) {
        case 'U': out += kUuid; continue;
        case 'V': out += kUuidUpper; continue;
        case 'S': out += kScope; continue;
        case 'T': out += kScopeUpper; continue;
        case 'D': out += kDigest; continue;
        default: out += '$'; break;
      }
    }
    out += text[i];
  }
  return out;
}

// One table row. Both fields are expanded before comparing, so placeholders may appear in either.
struct Case {
  std::string_view input;     // the page's request, JSON text with placeholders
  std::string_view expected;  // "OK " + bridge line, or "ERR " + text, with placeholders
};

// EXPECT rather than ASSERT lets every row run after a failure, so one run reports all the broken
// rows.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto input = expand(c.input);
    // The expanded input is attached to any failure message, so the row that broke is named.
    SCOPED_TRACE(input);
    EXPECT_EQ(outcome_of_text(input), expand(c.expected));
  }
}

// One row per request kind. Parameterless kinds pass through with only their action, kinds with
// fields gain a params object with sorted keys, and kinds the desktop program answers come back as
// their refusal text.
TEST(BuildSensorRequest, EveryKind) {
  // In these rows the enrollment preview keeps its link's blanks and drops generation, and the API
  // key is trimmed. The proxy URL and username are trimmed while the password is not, and direct
  // proxy mode drops every other field. Setup becomes desktop.update.setup, trash puts delete_data
  // beside action, and expected_revision keeps the largest 64-bit unsigned value exactly.
  expect_cases({
      {R"({"action":"status"})", R"(OK {"action":"status"})"},
      {R"({"action":"credits.summary"})", R"(OK {"action":"credits.summary"})"},
      {R"({"action":"free.usage"})", R"(OK {"action":"free.usage"})"},
      {R"({"action":"usage.summary","days":14})", R"(OK {"action":"usage.summary","params":{"days":14}})"},
      {R"({"action":"posture.summary"})", R"(OK {"action":"posture.summary"})"},
      {R"({"action":"posture.configure","automatic":true,"scope":"$S"})",
       R"(OK {"action":"posture.configure","params":{"automatic":true,"scope":"$S"}})"},
      {R"({"action":"guardrails.summary","days":30})", R"(OK {"action":"guardrails.summary","params":{"days":30}})"},
      {R"({"action":"guardrails.denials","days":1,"until":"2026-12-01T00:00:00Z","cursor":"","decision":"ask"})",
       R"(OK {"action":"guardrails.denials","params":{"cursor":"","days":1,"decision":"ask","until":"2026-12-01T00:00:00Z"}})"},
      {R"({"action":"guardrails.check","id":"$U","scope":"$S","review_version":1,"decision":"deny"})",
       R"(OK {"action":"guardrails.check","params":{"decision":"deny","id":"$U","review_version":1,"scope":"$S"}})"},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"insufficient_context","note":"",
           "review_version":1,"evidence_sha256":"$D","expected_revision":18446744073709551615,"request_id":"$V"})",
       R"(OK {"action":"guardrails.review","params":{"evidence_sha256":"$D","expected_revision":18446744073709551615,"id":"$U","label":"insufficient_context","note":"","request_id":"$V","review_version":1,"scope":"$S"}})"},
      {R"({"action":"guardrails.configure","agent":"antigravity","enabled":false,"profile":"strict"})",
       R"(OK {"action":"guardrails.configure","params":{"agent":"antigravity","enabled":false,"profile":"strict"}})"},
      {R"({"action":"guardrails.configuration","agent":"opencode"})",
       R"(OK {"action":"guardrails.configuration","params":{"agent":"opencode"}})"},
      {R"({"action":"alerts.list"})", R"(OK {"action":"alerts.list"})"},
      {R"({"action":"alerts.received","ids":["$U","$V"],"scope":"$T"})",
       R"(OK {"action":"alerts.received","params":{"ids":["$U","$V"],"scope":"$T"}})"},
      {R"({"action":"alerts.acknowledge","id":"$U","scope":"$S"})",
       R"(OK {"action":"alerts.acknowledge","params":{"id":"$U","scope":"$S"}})"},
      {R"({"action":"alerts.focus"})", "ERR Alert focus must be handled by the desktop app."},
      {R"({"action":"enrollment.preview","link":" https://e.test/j?t=1 ","ca_certificate":"-----BEGIN CERTIFICATE-----\n","generation":4})",
       R"(OK {"action":"enrollment.preview","params":{"ca_certificate":"-----BEGIN CERTIFICATE-----\n","link":" https://e.test/j?t=1 "}})"},
      {R"({"action":"enrollment.preview.invalidate"})", "ERR Preview cancellation must be handled by the desktop app."},
      {R"({"action":"enrollment.connect","link":"https://e.test/j","tenant_id":"$U"})",
       R"(OK {"action":"enrollment.connect","params":{"link":"https://e.test/j","tenant_id":"$U"}})"},
      {R"({"action":"free.connect"})", R"(OK {"action":"free.connect"})"},
      {R"({"action":"google.start"})", R"(OK {"action":"google.start"})"},
      {R"({"action":"google.poll"})", R"(OK {"action":"google.poll"})"},
      {R"({"action":"google.connect"})", R"(OK {"action":"google.connect"})"},
      {R"({"action":"local-runtime.check"})", R"(OK {"action":"local-runtime.check"})"},
      {R"({"action":"local-runtime.docker-setup"})", R"(OK {"action":"local-runtime.docker-setup"})"},
      {R"({"action":"local-runtime.prepare"})", R"(OK {"action":"local-runtime.prepare"})"},
      {R"({"action":"local-runtime.start"})", R"(OK {"action":"local-runtime.start"})"},
      {R"({"action":"local-runtime.connect","password":" p w "})",
       R"(OK {"action":"local-runtime.connect","params":{"password":" p w "}})"},
      {R"({"action":"local-runtime.credentials"})", R"(OK {"action":"local-runtime.credentials"})"},
      {R"({"action":"api-key.connect","api_key":"  mg_key\n"})", R"(OK {"action":"api-key.connect","params":{"api_key":"mg_key"}})"},
      {R"({"action":"proxy.status"})", R"(OK {"action":"proxy.status"})"},
      {R"({"action":"proxy.test","mode":"manual","url":" http://proxy:3128 ","bypass":["localhost","*.corp"],"username":" me ","password":" secret "})",
       R"(OK {"action":"proxy.test","params":{"bypass":["localhost","*.corp"],"mode":"manual","password":" secret ","url":"http://proxy:3128","username":"me"}})"},
      {R"({"action":"proxy.save","mode":"direct","url":"","bypass":[""],"username":"","password":""})",
       R"(OK {"action":"proxy.save","params":{"mode":"direct"}})"},
      {R"({"action":"setup"})", R"(OK {"action":"desktop.update.setup"})"},
      {R"({"action":"desktop.capabilities"})", R"(OK {"action":"desktop.capabilities"})"},
      {R"({"action":"desktop.support"})", "ERR Support must be handled by the desktop app."},
      {R"({"action":"desktop.dashboard","server_url":"https://d.test"})", "ERR Dashboard links must be handled by the desktop app."},
      {R"({"action":"desktop.update.status"})", "ERR Update status must be handled by the desktop app."},
      {R"({"action":"desktop.update.check"})", "ERR Updates must be handled by the desktop app."},
      {R"({"action":"desktop.update.install","version":"2026.12.1"})", "ERR Updates must be handled by the desktop app."},
      {R"({"action":"desktop.update.cancel"})", "ERR Updates must be handled by the desktop app."},
      {R"({"action":"desktop.remove"})", R"(OK {"action":"desktop.remove"})"},
      {R"({"action":"desktop.resume"})", R"(OK {"action":"desktop.resume"})"},
      {R"({"action":"desktop.trash","delete_data":true})", R"(OK {"action":"desktop.trash","delete_data":true})"},
      {R"({"action":"simulation.status"})", R"(OK {"action":"simulation.status"})"},
      {R"({"action":"simulation.start"})", "ERR Device simulation is unavailable in this build."},
      {R"({"action":"simulation.stop"})", "ERR Device simulation is unavailable in this build."},
  });
}

// Each value check at the edges of its accepted set, with the exact text it reports. Several rows
// pair two bad fields to show which check runs first.
TEST(BuildSensorRequest, ValueChecksAndTheirTexts) {
  // Usage accepts days 1 but guardrails summary refuses 7. A 65-character scope, made with "$Sa"
  // or "g$S", fails. A check with a bad id and version 2 reports the identity, not the version. A
  // 36-byte tenant_id that is not a UUID is still built. A connect with a blank link reports the
  // link although tenant_id is empty. A proxy test with an empty username is built, and its line
  // shows an empty bypass list although the request gave none.
  expect_cases({
      {R"({"action":"usage.summary","days":1})", R"(OK {"action":"usage.summary","params":{"days":1}})"},
      {R"({"action":"usage.summary","days":0})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"usage.summary","days":2})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"usage.summary","days":31})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"guardrails.summary","days":7})", "ERR Choose 1 or 30 days."},
      {R"({"action":"posture.configure","automatic":false,"scope":"$T"})",
       R"(OK {"action":"posture.configure","params":{"automatic":false,"scope":"$T"}})"},
      {R"({"action":"posture.configure","automatic":false,"scope":"$Sa"})", "ERR Invalid Posture connection scope."},
      {R"({"action":"posture.configure","automatic":false,"scope":"g$S"})", "ERR Invalid Posture connection scope."},
      // Denial window: the day count has its own text here; the version check comes second.
      {R"({"action":"guardrails.denials","days":7,"until":"","cursor":""})", "ERR Invalid denial window."},
      {R"({"action":"guardrails.denials","days":7,"until":"","cursor":"","review_version":2})", "ERR Invalid denial window."},
      {R"({"action":"guardrails.denials","days":30,"until":"","cursor":"","review_version":2})", "ERR Unsupported review version."},
      {R"({"action":"guardrails.denials","days":30,"until":"","cursor":"","review_version":0})", "ERR Unsupported review version."},
      {R"({"action":"guardrails.check","id":"$V","scope":"$T"})",
       R"(OK {"action":"guardrails.check","params":{"id":"$V","scope":"$T"}})"},
      {R"({"action":"guardrails.check","id":"0f8fad5bd-9cb-469f-a165-70867728950e","scope":"$S"})", "ERR Invalid check identity."},
      {R"({"action":"guardrails.check","id":"0f8fad5b-d9cb-469f-a165-70867728950g","scope":"$S"})", "ERR Invalid check identity."},
      {R"({"action":"guardrails.check","id":"$U ","scope":"$S"})", "ERR Invalid check identity."},
      {R"({"action":"guardrails.check","id":"$U","scope":"$S0"})", "ERR Invalid check identity."},
      {R"({"action":"guardrails.check","id":"$U","scope":"$S","review_version":2})", "ERR Unsupported review version."},
      {R"({"action":"guardrails.check","id":"bad","scope":"$S","review_version":2})", "ERR Invalid check identity."},
      {R"({"action":"alerts.received","ids":[],"scope":"$S"})", "ERR Invalid alert receipt."},
      {R"({"action":"alerts.received","ids":["$U","x"],"scope":"$S"})", "ERR Invalid alert receipt."},
      {R"({"action":"alerts.received","ids":["$U"],"scope":""})", "ERR Invalid alert receipt."},
      {R"({"action":"alerts.acknowledge","id":"","scope":"$S"})", "ERR Invalid alert receipt."},
      {R"({"action":"alerts.acknowledge","id":"$U","scope":"$Sx"})", "ERR Invalid alert receipt."},
      {R"({"action":"enrollment.preview","link":" \t ","generation":1})", "ERR Paste an enrollment link of at most 8192 bytes."},
      {R"({"action":"enrollment.preview","link":"","generation":1})", "ERR Paste an enrollment link of at most 8192 bytes."},
      {R"({"action":"enrollment.preview","link":"l","ca_certificate":"","generation":1})",
       "ERR Choose an ASCII PEM certificate file of at most 32 KiB."},
      {R"({"action":"enrollment.preview","link":"l","ca_certificate":"caf\u00e9","generation":1})",
       "ERR Choose an ASCII PEM certificate file of at most 32 KiB."},
      {R"({"action":"enrollment.connect","link":"l","tenant_id":"$U","ca_certificate":"pem"})",
       R"(OK {"action":"enrollment.connect","params":{"ca_certificate":"pem","link":"l","tenant_id":"$U"}})"},
      {R"({"action":"enrollment.connect","link":"l","tenant_id":"not a uuid but thirty-six bytes long"})",
       R"(OK {"action":"enrollment.connect","params":{"link":"l","tenant_id":"not a uuid but thirty-six bytes long"}})"},
      {R"({"action":"enrollment.connect","link":"l","tenant_id":"0f8fad5b-d9cb-469f-a165-70867728950"})",
       "ERR Preview the organization before connecting."},
      {R"({"action":"enrollment.connect","link":" ","tenant_id":""})", "ERR Paste an enrollment link of at most 8192 bytes."},
      {R"({"action":"enrollment.connect","link":"l","ca_certificate":"","tenant_id":""})",
       "ERR Choose an ASCII PEM certificate file of at most 32 KiB."},
      {R"({"action":"api-key.connect","api_key":" \n\t "})", "ERR Enter a valid Marrowgate API key."},
      {R"({"action":"proxy.save","mode":"Manual","url":"http://p"})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.save","mode":"direct "})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.save","mode":""})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.save","mode":"manual"})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.save","mode":"manual","url":"  "})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.save","mode":"manual","url":"http://p","bypass":["a",""]})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.save","mode":"manual","url":"http://p","password":""})", "ERR Enter valid proxy settings."},
      {R"({"action":"proxy.test","mode":"manual","url":"http://p","username":""})",
       R"(OK {"action":"proxy.test","params":{"bypass":[],"mode":"manual","url":"http://p","username":""}})"},
  });
}

// Review rules covered here: the accepted labels, the note, the identity, and how review_version
// pairs with its three evidence fields.
TEST(BuildSensorRequest, CheckReview) {
  // A null expected_revision without a version is built as if absent. insufficient_context fails
  // with the general text both without a version and with version 2. A version of 0 or 2 reports
  // an unsupported version, and so does any single evidence field without a version. Version 1
  // with an evidence field missing, a 65-digit digest or a 37-byte request id reports the evidence
  // text. The request id may be upper case, as the EveryKind row shows.
  expect_cases({
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"ok"})",
       R"(OK {"action":"guardrails.review","params":{"id":"$U","label":"correct_denial","note":"ok","scope":"$S"}})"},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"false_positive","note":"","expected_revision":null})",
       R"(OK {"action":"guardrails.review","params":{"id":"$U","label":"false_positive","note":"","scope":"$S"}})"},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"false_positive","note":"",
           "review_version":1,"evidence_sha256":"$D","expected_revision":0,"request_id":"$U"})",
       R"(OK {"action":"guardrails.review","params":{"evidence_sha256":"$D","expected_revision":0,"id":"$U","label":"false_positive","note":"","request_id":"$U","review_version":1,"scope":"$S"}})"},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"insufficient_context","note":""})",
       "ERR Invalid check review."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"insufficient_context","note":"","review_version":2})",
       "ERR Invalid check review."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"Correct_denial","note":""})", "ERR Invalid check review."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"","note":""})", "ERR Invalid check review."},
      {R"({"action":"guardrails.review","id":"x","scope":"$S","label":"correct_denial","note":""})", "ERR Invalid check review."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$","label":"correct_denial","note":""})", "ERR Invalid check review."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"a\u0000b"})", "ERR Invalid check review."},
      // Version given but not 1.
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":0})",
       "ERR Unsupported review version."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":2,
           "evidence_sha256":"$D","expected_revision":1,"request_id":"$U"})",
       "ERR Unsupported review version."},
      // Evidence without a version.
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","expected_revision":3})",
       "ERR Unsupported review version."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","request_id":"$U"})",
       "ERR Unsupported review version."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","evidence_sha256":"x"})",
       "ERR Unsupported review version."},
      // Version 1 with incomplete or malformed evidence.
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":1})",
       "ERR Invalid review evidence."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":1,
           "evidence_sha256":"$D","request_id":"$U"})",
       "ERR Invalid review evidence."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":1,
           "evidence_sha256":"$Dx","expected_revision":1,"request_id":"$U"})",
       "ERR Invalid review evidence."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":1,
           "evidence_sha256":"$D","expected_revision":1,"request_id":"$U-"})",
       "ERR Invalid review evidence."},
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"","review_version":1,
           "evidence_sha256":"$D","expected_revision":1})",
       "ERR Invalid review evidence."},
  });
}

// White space is the Unicode White_Space set; other invisible characters are kept.
TEST(BuildSensorRequest, UnicodeTrimming) {
  // The first row wraps a key in many different white-space characters, and all of them are
  // removed. Trimming touches only the ends: a no-break space inside the key is kept. Zero-width
  // space, byte-order mark and U+180E count as non-white and survive even at the ends. Expected
  // lines here hold raw UTF-8 bytes because the line is written without ASCII escaping. A link
  // keeps its leading ideographic space and its newline, since only its emptiness is tested after
  // trimming. Proxy bypass entries and the password keep their blanks.
  expect_cases({
      {R"({"action":"api-key.connect","api_key":"\u3000\u00a0\t\n\u000b\u000c\r\u2028\u0085key\u2029\u202f\u205f\u1680\u2000\u200a "})",
       R"(OK {"action":"api-key.connect","params":{"api_key":"key"}})"},
      {R"({"action":"api-key.connect","api_key":"\u200bk\u00a0y\ufeff"})",
       "OK {\"action\":\"api-key.connect\",\"params\":{\"api_key\":\"\xE2\x80\x8Bk\xC2\xA0y\xEF\xBB\xBF\"}}"},
      {R"({"action":"api-key.connect","api_key":"\u180ekey"})",
       "OK {\"action\":\"api-key.connect\",\"params\":{\"api_key\":\"\xE1\xA0\x8Ekey\"}}"},
      {R"({"action":"api-key.connect","api_key":"\u3000\u2003\u00a0"})", "ERR Enter a valid Marrowgate API key."},
      {R"({"action":"enrollment.preview","link":"\u3000\u0085","generation":1})", "ERR Paste an enrollment link of at most 8192 bytes."},
      {R"({"action":"enrollment.preview","link":"\u3000x\n","generation":1})",
       "OK {\"action\":\"enrollment.preview\",\"params\":{\"link\":\"\xE3\x80\x80x\\n\"}}"},
      {R"({"action":"proxy.save","mode":"manual","url":" \u3000http://p\u2003 ","username":"\u00a0me\u00a0","password":" pw ","bypass":[" b "]})",
       R"(OK {"action":"proxy.save","params":{"bypass":[" b "],"mode":"manual","password":" pw ","url":"http://p","username":"me"}})"},
      {R"({"action":"proxy.save","mode":"manual","url":"\u2028\u2029"})", "ERR Enter valid proxy settings."},
  });
}

// Concatenates piece the given number of times. It builds texts whose byte count differs from
// their character count.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Repeats one UUID count times. Duplicates are accepted, since ids are checked only for shape and
// number.
std::vector<std::string> uuids(std::size_t count) { return std::vector<std::string>(count, std::string(kUuid)); }

// Limits are in bytes unless they say characters; "OK" means built.
TEST(BuildSensorRequest, ByteAndCharacterLimits) {
  const std::string e_acute = "\xC3\xA9";     // 2 bytes, 1 character
  const std::string smile = "\xF0\x9F\x98\x80";  // 4 bytes, 1 character
  // Each helper builds a complete request of one limited kind, so only the field under test can
  // fail.
  const auto review = [&](const std::string& note) {
    return json{{"action", "guardrails.review"}, {"id", kUuid}, {"scope", kScope}, {"label", "correct_denial"}, {"note", note}};
  };
  const auto denials = [](const std::string& until, const std::string& cursor) {
    return json{{"action", "guardrails.denials"}, {"days", 1}, {"until", until}, {"cursor", cursor}};
  };
  // ca_certificate is added only when given, so the link limit can be tested on its own.
  const auto preview = [](const std::string& link, std::optional<std::string> pem = std::nullopt) {
    json request{{"action", "enrollment.preview"}, {"link", link}, {"generation", 1}};
    if (pem) request["ca_certificate"] = *pem;
    return request;
  };
  // update replaces the default keys with the given fields, so one call can change the URL or add
  // bypass, username or password.
  const auto manual = [](json fields) {
    json request{{"action", "proxy.test"}, {"mode", "manual"}, {"url", "http://p"}};
    request.update(fields);
    return request;
  };
  // Rows hold built json requests rather than text, so byte-exact strings need no escaping; what
  // names the row in a failure trace.
  struct LimitCase {
    std::string_view what;
    json request;
    std::string_view expected;
  };
  // Worked byte counts: 128 é fill the 256-byte cursor, and 129 make 258. 18 é make a 36-byte
  // tenant id, while é plus 35 ASCII bytes is 36 characters but 37 bytes. 513 é make 1026 bytes,
  // over the 1024-byte password limit, and 129 é make 258 bytes, over the 256-byte key limit. 1999
  // é plus two letters is 2001 note characters. Where size is measured before trimming, one blank
  // past a limit fails, while the API key is trimmed first.
  const std::vector<LimitCase> cases = {
      {"until 64, cursor 256", denials(std::string(64, 'u'), std::string(256, 'c')), "OK"},
      {"until 65", denials(std::string(65, 'u'), ""), "Invalid denial window."},
      {"cursor 257", denials("", std::string(257, 'c')), "Invalid denial window."},
      {"cursor 128 two-byte characters", denials("", repeat(e_acute, 128)), "OK"},
      {"cursor 129 two-byte characters", denials("", repeat(e_acute, 129)), "Invalid denial window."},
      {"note 2000 two-byte characters", review(repeat(e_acute, 2000)), "OK"},
      {"note 2000 four-byte characters", review(repeat(smile, 2000)), "OK"},
      {"note 2001 characters", review(repeat(e_acute, 1999) + "ab"), "Invalid check review."},
      {"ids 100", json{{"action", "alerts.received"}, {"ids", uuids(100)}, {"scope", kScope}}, "OK"},
      {"ids 101", json{{"action", "alerts.received"}, {"ids", uuids(101)}, {"scope", kScope}}, "Invalid alert receipt."},
      {"link 8192", preview(std::string(8192, 'l')), "OK"},
      {"link 8193", preview(std::string(8193, 'l')), "Paste an enrollment link of at most 8192 bytes."},
      {"link 4096 two-byte characters", preview(repeat(e_acute, 4096)), "OK"},
      {"link 8192 bytes plus a blank", preview(std::string(8192, 'l') + " "), "Paste an enrollment link of at most 8192 bytes."},
      {"certificate 32768", preview("l", std::string(32768, 'c')), "OK"},
      {"certificate 32769", preview("l", std::string(32769, 'c')), "Choose an ASCII PEM certificate file of at most 32 KiB."},
      {"tenant 18 two-byte characters", json{{"action", "enrollment.connect"}, {"link", "l"}, {"tenant_id", repeat(e_acute, 18)}}, "OK"},
      {"tenant 36 characters of 37 bytes",
       json{{"action", "enrollment.connect"}, {"link", "l"}, {"tenant_id", e_acute + std::string(35, 't')}},
       "Preview the organization before connecting."},
      {"local password 1024", json{{"action", "local-runtime.connect"}, {"password", std::string(1024, 'p')}}, "OK"},
      {"local password 1025", json{{"action", "local-runtime.connect"}, {"password", std::string(1025, 'p')}},
       "Enter a valid local administrator password."},
      {"local password 513 two-byte characters", json{{"action", "local-runtime.connect"}, {"password", repeat(e_acute, 513)}},
       "Enter a valid local administrator password."},
      {"api key 256 inside blanks", json{{"action", "api-key.connect"}, {"api_key", " " + std::string(256, 'k') + " "}}, "OK"},
      {"api key 257", json{{"action", "api-key.connect"}, {"api_key", std::string(257, 'k')}}, "Enter a valid Marrowgate API key."},
      {"api key 129 two-byte characters", json{{"action", "api-key.connect"}, {"api_key", repeat(e_acute, 129)}},
       "Enter a valid Marrowgate API key."},
      {"proxy url 2048", manual({{"url", std::string(2048, 'u')}}), "OK"},
      {"proxy url 2047 plus blanks", manual({{"url", " " + std::string(2047, 'u') + " "}}), "Enter valid proxy settings."},
      {"bypass 64 entries of 255", manual({{"bypass", std::vector<std::string>(64, std::string(255, 'b'))}}), "OK"},
      {"bypass 65 entries", manual({{"bypass", std::vector<std::string>(65, "b")}}), "Enter valid proxy settings."},
      {"bypass entry 256", manual({{"bypass", {std::string(256, 'b')}}}), "Enter valid proxy settings."},
      {"username 256", manual({{"username", std::string(256, 'n')}}), "OK"},
      {"username 257", manual({{"username", std::string(257, 'n')}}), "Enter valid proxy settings."},
      {"username 255 plus blanks", manual({{"username", " " + std::string(255, 'n') + " "}}), "Enter valid proxy settings."},
      {"proxy password 1024", manual({{"password", std::string(1024, 'p')}}), "OK"},
      {"proxy password 1025", manual({{"password", std::string(1025, 'p')}}), "Enter valid proxy settings."},
  };
  // Built rows are checked only for the "OK " prefix, since their full lines would be very long;
  // refused rows must match the exact text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // outcome_of takes the request as json, unlike the text form the tables use.
    const auto outcome = outcome_of(c.request);
    if (c.expected == "OK") {
      // rfind from position 0 matches only at the start, so this tests for the "OK " prefix. On
      // failure only the first 200 characters are printed.
      EXPECT_EQ(outcome.rfind("OK ", 0), 0u) << outcome.substr(0, 200);
    } else {
      // A refused row must report exactly this text, which also pins which of several checks fires
      // first.
      EXPECT_EQ(outcome, "ERR " + std::string(c.expected));
    }
  }
}

// 9007199254740993 is one more than 2^53, past the range where a double holds every integer. The
// row shows the value passes through as an exact unsigned integer.
TEST(BuildSensorRequest, UnsignedNumbersStayExact) {
  expect_cases({
      {R"({"action":"guardrails.review","id":"$U","scope":"$S","label":"correct_denial","note":"",
           "review_version":1,"evidence_sha256":"$D","expected_revision":9007199254740993,"request_id":"$U"})",
       R"(OK {"action":"guardrails.review","params":{"evidence_sha256":"$D","expected_revision":9007199254740993,"id":"$U","label":"correct_denial","note":"","request_id":"$U","review_version":1,"scope":"$S"}})"},
  });
}

// Only the shape is tested, so an all-zero text passes like any other.
TEST(IsUuidText, Shapes) {
  EXPECT_TRUE(is_uuid_text(kUuid));
  EXPECT_TRUE(is_uuid_text(kUuidUpper));
  EXPECT_TRUE(is_uuid_text("00000000-0000-0000-0000-000000000000"));
  // 35 bytes: the length check fails before any character is read.
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950e0"));
  // The hyphen has moved one place to the right, so a digit sits at index 8.
  EXPECT_FALSE(is_uuid_text("0f8fad5bd-9cb-469f-a165-70867728950e"));
  // 36 bytes with hyphens in place, but braces are not hex digits.
  EXPECT_FALSE(is_uuid_text("{f8fad5b-d9cb-469f-a165-70867728950}"));
  // 36 bytes, but the last is a lone UTF-8 lead byte rather than a hex digit.
  EXPECT_FALSE(is_uuid_text("0f8fad5b-d9cb-469f-a165-70867728950\xC3"));
}

}  // namespace
}  // namespace kestrune::bridge
