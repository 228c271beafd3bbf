/*
 * Checks the page-request reader by feeding JSON texts through `outcome_of_text` and comparing its
 * whole outcome line: "OK " plus the bridge line when the request is read and built, or "ERR "
 * plus the refusal text. Refusals come from two stages, and the cases mix them. Form texts such as
 * "missing field `days`" come from `read_request`, while texts such as "Choose 1, 7, 14, or 30
 * days." show a value the reader took and the later meaning check refused. The last two tests call
 * `read_request` and `read_request_argument` directly, to see fields that never reach a bridge
 * line and the command-layer prefix.
 */
#include "bridge/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/request_test_support.h"

namespace kestrune::bridge {
namespace {

using nlohmann::json;
using testing::outcome_of_text;

// One case holds the exact input text and the exact outcome line. The comparison is whole-string,
// so a change in any refusal wording, member order or escape in the bridge line breaks a case.
struct RequestCase {
  std::string_view input;     // the page's `request` value, JSON text
  std::string_view expected;  // "OK " + bridge line, or "ERR " + text
};

// Runs every case even after a mismatch, since EXPECT_EQ does not stop the loop; SCOPED_TRACE
// attaches the input text, so a failure names the case that caused it.
void expect_request_cases(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome_of_text(c.input), c.expected);
  }
}

// The 47 wire names, in the order of the `Request` alternatives, as every unknown-action refusal
// lists them. A kind added to the variant must appear here at the same place, or each
// unknown-variant case fails.
constexpr std::string_view kAllActions =
    "one of `status`, `credits.summary`, `free.usage`, `usage.summary`, `posture.summary`, "
    "`posture.configure`, `guardrails.summary`, `guardrails.denials`, `guardrails.check`, "
    "`guardrails.review`, `guardrails.configure`, `guardrails.configuration`, `alerts.list`, "
    "`alerts.received`, `alerts.acknowledge`, `alerts.focus`, `enrollment.preview`, "
    "`enrollment.preview.invalidate`, `enrollment.connect`, `free.connect`, `google.start`, "
    "`google.poll`, `google.connect`, `local-runtime.check`, `local-runtime.docker-setup`, "
    "`local-runtime.prepare`, `local-runtime.start`, `local-runtime.connect`, "
    "`local-runtime.credentials`, `api-key.connect`, `proxy.status`, `proxy.test`, `proxy.save`, "
    "`setup`, `desktop.capabilities`, `desktop.support`, `desktop.dashboard`, "
    "`desktop.update.status`, `desktop.update.check`, `desktop.update.install`, "
    "`desktop.update.cancel`, `desktop.remove`, `desktop.resume`, `desktop.trash`, "
    "`simulation.status`, `simulation.start`, `simulation.stop`";

// Covers the outer value and the `action` member. Any JSON value other than an object or an array
// is refused by its type before anything else. A missing `action` is reported even when other
// members are malformed, as in {"days":"x","zone":1}. Names match exactly, so "STATUS" and "
// status" are unknown. Fieldless kinds refuse any extra member, whichever side of `action` it
// sorts on. The `desktop.trash` lines put `delete_data` beside `action`, not in `params`. An
// absent `delete_data` defaults to false, while null is refused rather than treated as absent.
TEST(ReadRequest, WholeValueAndAction) {
  // The unknown-variant texts share the full name list; only the quoted name differs, and it keeps
  // its case and leading space exactly as sent.
  const std::string unknown_upper = "ERR unknown variant `STATUS`, expected " + std::string(kAllActions);
  const std::string unknown_blank = "ERR unknown variant ` status`, expected " + std::string(kAllActions);
  const std::string unknown_before_member = "ERR unknown variant `nope`, expected " + std::string(kAllActions);
  expect_request_cases({
      {R"(null)", "ERR invalid type: null, expected internally tagged enum Request"},
      {R"(7)", "ERR invalid type: integer `7`, expected internally tagged enum Request"},
      {R"(-2.5)", "ERR invalid type: floating point `-2.5`, expected internally tagged enum Request"},
      {R"("status")", R"(ERR invalid type: string "status", expected internally tagged enum Request)"},
      {R"(false)", "ERR invalid type: boolean `false`, expected internally tagged enum Request"},
      {R"({})", "ERR missing field `action`"},
      {R"({"days":"x","zone":1})", "ERR missing field `action`"},
      {R"({"action":7})", "ERR invalid type: integer `7`, expected variant identifier"},
      {R"({"action":null})", "ERR invalid type: null, expected variant identifier"},
      {R"({"action":["status"]})", "ERR invalid type: sequence, expected variant identifier"},
      {R"({"action":{"status":null}})", "ERR invalid type: map, expected variant identifier"},
      {R"({"action":"STATUS"})", unknown_upper},
      {R"({"action":" status"})", unknown_blank},
      // `action` is judged before every other member, wherever it sorts.
      {R"({"a":"b","action":"nope"})", unknown_before_member},
      {R"({"aa":1,"action":5})", "ERR invalid type: integer `5`, expected variant identifier"},
      {R"({"action":"status"})", R"(OK {"action":"status"})"},
      {R"({"action":"status","extra":1})", "ERR unknown field `extra`, there are no fields"},
      {R"({"a":1,"action":"status"})", "ERR unknown field `a`, there are no fields"},
      {R"({"action":"desktop.trash"})", R"(OK {"action":"desktop.trash","delete_data":false})"},
      {R"({"action":"desktop.trash","delete_data":true})", R"(OK {"action":"desktop.trash","delete_data":true})"},
      {R"({"action":"desktop.trash","delete_data":null})", "ERR invalid type: null, expected a boolean"},
      {R"({"action":"desktop.trash","delete_data":1})", "ERR invalid type: integer `1`, expected a boolean"},
  });
}

// Integer widths and number forms. A `u8` field takes 0 to 255 at read time, so 0, 5, 255 and -0
// pass the reader and are refused by the meaning check, while 256 and -1 fail in the reader. Any
// fraction or exponent makes a floating-point number, refused even when integral: `7.0`, and `1e2`
// echoed as `100.0`. The echo writes 1e15 in full but keeps 1e16 and 1e-7 in exponent form.
// Integers past 64 bits keep their digits and are judged as integers: against the field's width,
// or as a type error for a text field.
TEST(ReadRequest, UnsignedRangesAndNumberForms) {
  // The `generation` cases read at 0 and at the 64-bit maximum, yet the bridge line of
  // `enrollment.preview` carries only `link`. The value itself is checked here only through its
  // refusals, and later by reading the field.
  expect_request_cases({
      {R"({"action":"usage.summary","days":7})", R"(OK {"action":"usage.summary","params":{"days":7}})"},
      // Read, then refused for meaning: the reader took these.
      {R"({"action":"usage.summary","days":5})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"usage.summary","days":0})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"usage.summary","days":255})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"usage.summary","days":-0})", "ERR Choose 1, 7, 14, or 30 days."},
      {R"({"action":"usage.summary","days":256})", "ERR invalid value: integer `256`, expected u8"},
      {R"({"action":"usage.summary","days":300})", "ERR invalid value: integer `300`, expected u8"},
      {R"({"action":"usage.summary","days":-1})", "ERR invalid value: integer `-1`, expected u8"},
      {R"({"action":"usage.summary","days":7.0})", "ERR invalid type: floating point `7.0`, expected u8"},
      {R"({"action":"usage.summary","days":1e2})", "ERR invalid type: floating point `100.0`, expected u8"},
      {R"({"action":"usage.summary","days":0.5})", "ERR invalid type: floating point `0.5`, expected u8"},
      {R"({"action":"usage.summary","days":"7"})", R"(ERR invalid type: string "7", expected u8)"},
      {R"({"action":"usage.summary","days":true})", "ERR invalid type: boolean `true`, expected u8"},
      {R"({"action":"usage.summary","days":null})", "ERR invalid type: null, expected u8"},
      {R"({"action":"usage.summary","days":[7]})", "ERR invalid type: sequence, expected u8"},
      {R"({"action":"usage.summary","days":{"n":7}})", "ERR invalid type: map, expected u8"},
      {R"({"action":"enrollment.preview","generation":18446744073709551615,"link":"l"})",
       R"(OK {"action":"enrollment.preview","params":{"link":"l"}})"},
      {R"({"action":"enrollment.preview","generation":0,"link":"l"})",
       R"(OK {"action":"enrollment.preview","params":{"link":"l"}})"},
      // Integers beyond the 64-bit ranges are still integers: only a fraction or an
      // exponent makes a number floating point.
      {R"({"action":"enrollment.preview","generation":18446744073709551616,"link":"l"})",
       "ERR invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"action":"enrollment.preview","generation":-9223372036854775809,"link":"l"})",
       "ERR invalid value: integer `-9223372036854775809`, expected u64"},
      {R"({"action":"usage.summary","days":18446744073709551616})",
       "ERR invalid value: integer `18446744073709551616`, expected u8"},
      {R"({"action":"usage.summary","days":-100000000000000000000})",
       "ERR invalid value: integer `-100000000000000000000`, expected u8"},
      {R"({"action":"alerts.acknowledge","id":18446744073709551616,"scope":"s"})",
       "ERR invalid type: integer `18446744073709551616`, expected a string"},
      {R"({"action":"enrollment.preview","generation":-9223372036854775808,"link":"l"})",
       "ERR invalid value: integer `-9223372036854775808`, expected u64"},
      {R"({"action":"enrollment.preview","generation":-1,"link":"l"})",
       "ERR invalid value: integer `-1`, expected u64"},
      {R"({"action":"enrollment.preview","generation":1.0,"link":"l"})",
       "ERR invalid type: floating point `1.0`, expected u64"},
      {R"({"action":"enrollment.preview","generation":1e-7,"link":"l"})",
       "ERR invalid type: floating point `1e-7`, expected u64"},
      {R"({"action":"enrollment.preview","generation":0.00012,"link":"l"})",
       "ERR invalid type: floating point `0.00012`, expected u64"},
      {R"({"action":"enrollment.preview","generation":1e16,"link":"l"})",
       "ERR invalid type: floating point `1e16`, expected u64"},
      {R"({"action":"enrollment.preview","generation":1e15,"link":"l"})",
       "ERR invalid type: floating point `1000000000000000.0`, expected u64"},
      {R"({"action":"enrollment.preview","generation":-0.0,"link":"l"})",
       "ERR invalid type: floating point `-0.0`, expected u64"},
      {R"({"action":"enrollment.preview","generation":1.5e300,"link":"l"})",
       "ERR invalid type: floating point `1.5e300`, expected u64"},
      {R"({"action":"enrollment.preview","generation":"1","link":"l"})",
       R"(ERR invalid type: string "1", expected u64)"},
  });
}

TEST(ReadRequest, TextsListsAndNames) {
  // Agent names are lower-case only. They may also come as a one-member object whose value is null
  // or an empty object; an empty object, any other value or a capitalized key is refused.
  // `profile`, `decision`, `review_version`, `password` and `ca_certificate` accept null as
  // absent, but `url`, `username` and `bypass` refuse it. The `proxy.test` bridge lines show that
  // mode "direct" carries only `mode`, while "manual" also carries the defaulted `bypass` and
  // `username`.
  expect_request_cases({
      {R"({"action":"alerts.received","ids":"x","scope":""})", R"(ERR invalid type: string "x", expected a sequence)"},
      {R"({"action":"alerts.received","ids":null,"scope":""})", "ERR invalid type: null, expected a sequence"},
      {R"({"action":"alerts.received","ids":["a",1],"scope":""})", "ERR invalid type: integer `1`, expected a string"},
      {R"({"action":"alerts.received","ids":[],"scope":""})", "ERR Invalid alert receipt."},
      {R"({"action":"api-key.connect","api_key":""})", "ERR Enter a valid Marrowgate API key."},
      {R"({"action":"api-key.connect","api_key":7})", "ERR invalid type: integer `7`, expected a string"},
      {R"({"action":"api-key.connect","api_key":"a\"b\\c\n\t\r\u0000\u0001\u007f\u0085\u00e9"})",
       "OK {\"action\":\"api-key.connect\",\"params\":{\"api_key\":"
       "\"a\\\"b\\\\c\\n\\t\\r\\u0000\\u0001\x7F\xC2\x85\xC3\xA9\"}}"},
      {R"({"action":"usage.summary","days":"a\"b\\c\n\t\r\u0000\u0001\u007f\u0085\u00e9"})",
       "ERR invalid type: string \"a\\\"b\\\\c\\n\\t\\r\\0\\u{1}\\u{7f}\\u{85}\xC3\xA9\", expected u8"},
      {R"({"action":"guardrails.configuration","agent":"Codex"})",
       "ERR unknown variant `Codex`, expected one of `codex`, `claude`, `copilot`, `cursor`, "
       "`antigravity`, `opencode`, `hermes`, `workbuddy`"},
      {R"({"action":"guardrails.configuration","agent":1})", "ERR invalid type: integer `1`, expected string or map"},
      {R"({"action":"guardrails.configuration","agent":null})", "ERR invalid type: null, expected string or map"},
      {R"({"action":"guardrails.configuration","agent":"workbuddy"})",
       R"(OK {"action":"guardrails.configuration","params":{"agent":"workbuddy"}})"},
      // The single-member object form of a name.
      {R"({"action":"guardrails.configuration","agent":{"hermes":null}})",
       R"(OK {"action":"guardrails.configuration","params":{"agent":"hermes"}})"},
      {R"({"action":"guardrails.configuration","agent":{"hermes":{}}})",
       R"(OK {"action":"guardrails.configuration","params":{"agent":"hermes"}})"},
      {R"({"action":"guardrails.configuration","agent":{"hermes":1}})", "ERR invalid type: integer `1`, expected unit"},
      {R"({"action":"guardrails.configuration","agent":{}})", "ERR invalid value: map, expected map with a single key"},
      {R"({"action":"guardrails.configuration","agent":{"Hermes":null}})",
       "ERR unknown variant `Hermes`, expected one of `codex`, `claude`, `copilot`, `cursor`, "
       "`antigravity`, `opencode`, `hermes`, `workbuddy`"},
      {R"({"action":"guardrails.configuration","agent":"codex","profile":null})",
       R"(OK {"action":"guardrails.configuration","params":{"agent":"codex"}})"},
      {R"({"action":"guardrails.configuration","agent":"codex","profile":false})",
       "ERR invalid type: boolean `false`, expected a string"},
      {R"({"action":"guardrails.denials","cursor":"","days":1,"decision":"Ask","until":""})",
       "ERR unknown variant `Ask`, expected `ask` or `deny`"},
      {R"({"action":"guardrails.denials","cursor":"","days":1,"decision":null,"until":""})",
       R"(OK {"action":"guardrails.denials","params":{"cursor":"","days":1,"until":""}})"},
      {R"({"action":"guardrails.denials","cursor":"","days":1,"review_version":null,"until":""})",
       R"(OK {"action":"guardrails.denials","params":{"cursor":"","days":1,"until":""}})"},
      {R"({"action":"proxy.test","mode":"direct"})", R"(OK {"action":"proxy.test","params":{"mode":"direct"}})"},
      {R"({"action":"proxy.test","mode":"manual","password":null,"url":"http://p"})",
       R"(OK {"action":"proxy.test","params":{"bypass":[],"mode":"manual","url":"http://p","username":""}})"},
      {R"({"action":"proxy.test","mode":"manual","url":null})", "ERR invalid type: null, expected a string"},
      {R"({"action":"proxy.test","mode":"manual","username":null})", "ERR invalid type: null, expected a string"},
      {R"({"action":"proxy.test","bypass":null,"mode":"manual"})", "ERR invalid type: null, expected a sequence"},
      {R"({"action":"proxy.test","bypass":"a","mode":"manual"})", R"(ERR invalid type: string "a", expected a sequence)"},
      {R"({"action":"proxy.test","mode":null})", "ERR invalid type: null, expected a string"},
      {R"({"action":"enrollment.preview","ca_certificate":null,"generation":1,"link":"l"})",
       R"(OK {"action":"enrollment.preview","params":{"link":"l"}})"},
      {R"({"action":"enrollment.preview","ca_certificate":1,"generation":1,"link":"l"})",
       "ERR invalid type: integer `1`, expected a string"},
  });
}

// Byte order puts upper-case names first, so "Zeta" beats "alpha", and "aaa" beats "automatic".
// "tenant_id" is judged before "zone", so its type error wins. The unknown-field text lists the
// kind's fields in field order: "there are no fields" for none, "expected `days`" for one, "`a` or
// `b`" for two, and "one of ..." for more. A bad present member wins over a missing one, as with
// `cursor`:7. Optional fields such as `ca_certificate` or `review_version` are never reported
// missing.
TEST(ReadRequest, ReportingOrder) {
  expect_request_cases({
      // The first offending member in byte order of names decides; missing fields after.
      {R"({"action":"status","zeta":1,"alpha":2})", "ERR unknown field `alpha`, there are no fields"},
      {R"({"action":"status","Zeta":1,"alpha":2})", "ERR unknown field `Zeta`, there are no fields"},
      {R"({"action":"usage.summary","x":1})", "ERR unknown field `x`, expected `days`"},
      {R"({"action":"posture.configure","aaa":1,"automatic":"yes"})",
       "ERR unknown field `aaa`, expected `automatic` or `scope`"},
      {R"({"action":"posture.configure","automatic":"yes","zzz":1})",
       R"(ERR invalid type: string "yes", expected a boolean)"},
      {R"({"action":"enrollment.connect","link":"l","tenant_id":5,"zone":1})",
       "ERR invalid type: integer `5`, expected a string"},
      {R"({"action":"enrollment.connect","zone":1})",
       "ERR unknown field `zone`, expected one of `link`, `tenant_id`, `ca_certificate`"},
      {R"({"action":"guardrails.review","x":1})",
       "ERR unknown field `x`, expected one of `id`, `scope`, `label`, `note`, `review_version`, "
       "`evidence_sha256`, `expected_revision`, `request_id`"},
      {R"({"action":"proxy.save","Mode":"direct"})",
       "ERR unknown field `Mode`, expected one of `mode`, `url`, `bypass`, `username`, `password`"},
      {R"({"action":"guardrails.denials"})", "ERR missing field `days`"},
      {R"({"action":"guardrails.denials","days":1})", "ERR missing field `until`"},
      {R"({"action":"guardrails.denials","days":1,"until":""})", "ERR missing field `cursor`"},
      {R"({"action":"guardrails.denials","cursor":7})", "ERR invalid type: integer `7`, expected a string"},
      {R"({"action":"enrollment.preview"})", "ERR missing field `link`"},
      {R"({"action":"enrollment.preview","link":"l"})", "ERR missing field `generation`"},
      {R"({"action":"enrollment.connect","link":"l"})", "ERR missing field `tenant_id`"},
      {R"({"action":"guardrails.configure","enabled":true})", "ERR missing field `agent`"},
      {R"({"action":"guardrails.configure","agent":"codex"})", "ERR missing field `enabled`"},
      {R"({"action":"desktop.dashboard"})", "ERR missing field `server_url`"},
      {R"({"action":"desktop.update.install"})", "ERR missing field `version`"},
      {R"({"action":"local-runtime.connect"})", "ERR missing field `password`"},
      {R"({"action":"api-key.connect"})", "ERR missing field `api_key`"},
      {R"({"action":"proxy.test"})", "ERR missing field `mode`"},
      {R"({"action":"alerts.received","scope":""})", "ERR missing field `ids`"},
      {R"({"action":"guardrails.review","id":"i","label":"l","note":"n"})", "ERR missing field `scope`"},
  });
}

// The array form: the first element is the action, and the rest fill fields in declaration order.
// An empty array reports the missing `action`. A wrong element type is reported before the length,
// as in ["usage.summary","x",8]. Too few elements give "struct variant Request::<Kind> with N
// elements", N counting every field; too many give "expected N elements in sequence". `proxy.save`
// accepts 1 to 5 elements and `desktop.trash` 0 or 1. `guardrails.denials`, `guardrails.configure`
// and `enrollment.preview` need every slot, with null in unused optional ones.
TEST(ReadRequest, SequenceForm) {
  // `posture.configure` refuses a missing `scope` even though it is a plain text member, so which
  // kinds take a shorter tail is fixed per kind, as these cases show. `desktop.update.install`
  // with a version is read and then refused for meaning.
  expect_request_cases({
      {R"([])", "ERR missing field `action`"},
      {R"([7])", "ERR invalid type: integer `7`, expected variant identifier"},
      {R"(["Status"])", "ERR unknown variant `Status`, expected " + std::string(kAllActions)},
      {R"(["status"])", R"(OK {"action":"status"})"},
      {R"(["desktop.support",1])", "ERR invalid length 1, expected 0 elements in sequence"},
      {R"(["simulation.status",null,null])", "ERR invalid length 2, expected 0 elements in sequence"},
      {R"(["usage.summary"])", "ERR invalid length 0, expected struct variant Request::UsageSummary with 1 element"},
      {R"(["usage.summary",7])", R"(OK {"action":"usage.summary","params":{"days":7}})"},
      {R"(["usage.summary",7,8])", "ERR invalid length 2, expected 1 element in sequence"},
      {R"(["usage.summary","x",8])", R"(ERR invalid type: string "x", expected u8)"},
      {R"(["usage.summary",300])", "ERR invalid value: integer `300`, expected u8"},
      {R"(["enrollment.preview","l",null])",
       "ERR invalid length 2, expected struct variant Request::EnrollmentPreview with 3 elements"},
      {R"(["enrollment.preview","l"])",
       "ERR invalid length 1, expected struct variant Request::EnrollmentPreview with 3 elements"},
      {R"(["enrollment.preview","l",null,3])", R"(OK {"action":"enrollment.preview","params":{"link":"l"}})"},
      {R"(["enrollment.connect","l","t"])",
       "ERR invalid length 2, expected struct variant Request::EnrollmentConnect with 3 elements"},
      {R"(["local-runtime.connect"])",
       "ERR invalid length 0, expected struct variant Request::LocalRuntimeConnect with 1 element"},
      {R"(["api-key.connect"])", "ERR invalid length 0, expected struct variant Request::ApiKeyConnect with 1 element"},
      {R"(["desktop.dashboard"])", "ERR invalid length 0, expected struct variant Request::Dashboard with 1 element"},
      {R"(["proxy.test"])", "ERR invalid length 0, expected struct variant Request::ProxyTest with 5 elements"},
      {R"(["proxy.save"])", "ERR invalid length 0, expected struct variant Request::ProxySave with 5 elements"},
      {R"(["proxy.save","direct"])", R"(OK {"action":"proxy.save","params":{"mode":"direct"}})"},
      {R"(["proxy.save","manual","http://p"])",
       R"(OK {"action":"proxy.save","params":{"bypass":[],"mode":"manual","url":"http://p","username":""}})"},
      {R"(["proxy.save","manual","http://p",["b"],"u","pw"])",
       R"(OK {"action":"proxy.save","params":{"bypass":["b"],"mode":"manual","password":"pw","url":"http://p","username":"u"}})"},
      {R"(["proxy.save","manual","http://p",["b"],"u","pw",1])", "ERR invalid length 6, expected 5 elements in sequence"},
      {R"(["proxy.save","manual",null])", "ERR invalid type: null, expected a string"},
      {R"(["desktop.trash"])", R"(OK {"action":"desktop.trash","delete_data":false})"},
      {R"(["desktop.trash",true])", R"(OK {"action":"desktop.trash","delete_data":true})"},
      {R"(["desktop.trash",true,1])", "ERR invalid length 2, expected 1 element in sequence"},
      // Optional fields keep their place in a sequence (null gives none).
      {R"(["guardrails.denials",1,"",""])",
       "ERR invalid length 3, expected struct variant Request::GuardrailsDenials with 5 elements"},
      {R"(["guardrails.denials",1,"","",null,null])",
       R"(OK {"action":"guardrails.denials","params":{"cursor":"","days":1,"until":""}})"},
      {R"(["guardrails.denials",30,"u","c",1,"deny"])",
       R"(OK {"action":"guardrails.denials","params":{"cursor":"c","days":30,"decision":"deny","review_version":1,"until":"u"}})"},
      {R"(["guardrails.configure","claude",true,null])",
       R"(OK {"action":"guardrails.configure","params":{"agent":"claude","enabled":true}})"},
      {R"(["guardrails.configure","claude",true])",
       "ERR invalid length 2, expected struct variant Request::GuardrailsConfigure with 3 elements"},
      {R"(["posture.configure",true])",
       "ERR invalid length 1, expected struct variant Request::PostureConfigure with 2 elements"},
      {R"(["guardrails.review","i","s","l","n",null,null,null])",
       "ERR invalid length 7, expected struct variant Request::GuardrailsReview with 8 elements"},
      {R"(["desktop.update.install"])",
       "ERR invalid length 0, expected struct variant Request::UpdateInstall with 1 element"},
      {R"(["desktop.update.install","1.2.3"])", "ERR Updates must be handled by the desktop app."},
  });
}

// The kinds the desktop program answers itself never reach a bridge line; their fields
// are what the command uses.
TEST(ReadRequest, KeepsFieldsOfLocallyAnsweredKinds) {
  // `server_url` keeps its surrounding spaces: the reader does no trimming.
  auto dashboard = read_request(json::parse(R"({"action":"desktop.dashboard","server_url":" https://x "})"));
  ASSERT_TRUE(dashboard.has_value());
  EXPECT_EQ(std::get<Dashboard>(*dashboard).server_url, " https://x ");

  // An empty version is read in the sequence form; no emptiness rule applies at read time.
  auto install = read_request(json::parse(R"(["desktop.update.install",""])"));
  ASSERT_TRUE(install.has_value());
  EXPECT_EQ(std::get<UpdateInstall>(*install).version, "");

  // The largest 64-bit generation survives reading in full, which no bridge line shows. A missing
  // `ca_certificate` stays absent rather than becoming an empty text.
  auto preview =
      read_request(json::parse(R"({"action":"enrollment.preview","generation":18446744073709551615,"link":"l"})"));
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(std::get<EnrollmentPreview>(*preview).generation, UINT64_MAX);
  EXPECT_FALSE(std::get<EnrollmentPreview>(*preview).ca_certificate.has_value());
  EXPECT_EQ(action_name(*preview), "enrollment.preview");

  auto focus = read_request(json::parse(R"({"action":"alerts.focus"})"));
  ASSERT_TRUE(focus.has_value());
  EXPECT_TRUE(std::holds_alternative<AlertsFocus>(*focus));
  // `alerts.focus` has no fields, so a member whose value is null is still an unknown field; null
  // counts as absent only for declared optional fields.
  EXPECT_EQ(read_request(json::parse(R"({"action":"alerts.focus","x":null})")).error(),
            "unknown field `x`, there are no fields");
}

// The arguments object may carry other keys, and they are ignored. Only the exact key `request` is
// looked up, so "Request" counts as absent. A missing key yields the lookup's own text, while a
// present key hands its value to the reader; both texts follow the same prefix. An empty expected
// text marks a case that must read.
TEST(ReadRequestArgument, RefusalsCarryTheCommandLayerPrefix) {
  const std::string prefix = "invalid args `request` for command `sensor_request`: ";
  struct ArgumentCase {
    std::string_view arguments;
    std::string expected;  // empty: read
  };
  const std::vector<ArgumentCase> cases = {
      {R"({"request":{"action":"status"},"gate":1,"app":2,"onProgress":null})", ""},
      {R"({"request":{"action":"usage.summary"}})", prefix + "missing field `days`"},
      {R"({"request":null})", prefix + "invalid type: null, expected internally tagged enum Request"},
      {R"({"request":{"action":"nope"}})", prefix + "unknown variant `nope`, expected " + std::string(kAllActions)},
      {R"({})", prefix + "command sensor_request missing required key request"},
      {R"({"Request":{"action":"status"}})", prefix + "command sensor_request missing required key request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    auto read = read_request_argument(json::parse(c.arguments));
    // On success the compared text is empty, so an unexpected success shows as an empty string
    // against the expected refusal, and an unexpected refusal shows its text.
    EXPECT_EQ(read.has_value() ? std::string() : read.error(), c.expected);
  }
  // The bytes refusal is a fixed text under the same prefix and takes no input.
  EXPECT_EQ(request_argument_bytes_refusal(),
            prefix + "command sensor_request expected a value for key request but the IPC call used a bytes payload");
}

}  // namespace
}  // namespace kestrune::bridge
