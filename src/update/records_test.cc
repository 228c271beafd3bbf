/*
 * Exercises the record readers and writers through JSON text. Each reading case either gives the
 * expected record or expects refusal. The writing case checks the exact text and that it reads
 * back to the same state, mark included. kRelease and sample_release describe the same release,
 * one as object text and one as a struct, so pending cases can compare against it. A final table
 * checks json_equal in both argument orders.
 */
#include "update/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrune::update {
namespace {

using nlohmann::json;

constexpr const char* kRelease =
    R"({"version":"2026.1.15+0a1b2c3","build":{"version":"2026.1.15+0a1b2c3"},)"
    R"("filename":"f.exe","sha256":"ab","metadata":"bWV0YQ==","metadata_signature":"c2ln",)"
    R"("signature":"c2ln","layout":2})";

Release sample_release() {
  return Release{"2026.1.15+0a1b2c3", json{{"version", "2026.1.15+0a1b2c3"}}, "f.exe", "ab",
                 "bWV0YQ==", "c2ln", "c2ln", 2};
}

// Wraps a pending value in a state object with state ready. A case can end its pending text with a
// worker_failed member, which then lands in the state object.
std::string with_pending(const std::string& pending) {
  return R"({"state":"ready","pending":)" + pending + "}";
}

TEST(UpdateRecords, ReadState) {
  struct Case {
    std::string text;
    std::function<void(State&)> expect;  // nullptr: refused
  };
  // This change does nothing, so the read state must equal a default State.
  auto same = [](State&) {};
  // The later of two duplicate keys wins, unknown members are skipped, and an array-form state
  // fills its members by position. The refused cases cover non-containers, null text members,
  // floats, out-of-range numbers, a nine-element state array and pending or release records of the
  // wrong shape.
  const std::vector<Case> cases = {
      {"{}", same},
      {"[]", same},
      {R"({"pending":null,"error":null,"total_bytes":null,"check_health":{}})", same},
      {R"({"check_health":{"unreachable_since":null}})", same},
      {R"({"state":"idle","unknown":[1,2],"latest":"1.2"})",
       [](State& s) { s.state = "idle", s.latest = "1.2"; }},
      {R"({"state":"a","state":"b"})", [](State& s) { s.state = "b"; }},
      {R"({"downloaded_bytes":18446744073709551615})",
       [](State& s) { s.downloaded_bytes = 18446744073709551615u; }},
      {R"({"check_health":[7],"attempted_at":0,"error":"down"})",
       [](State& s) {
         // The array [7] fills check_health's only member, and attempted_at 0 counts as a value,
         // not as absence.
         s.check_health.unreachable_since = 7, s.attempted_at = 0, s.error = "down";
       }},
      {R"(["x","y","e",1,2,3,[4],null])",
       [](State& s) {
         // The eight positions fill state, latest, error, the three counters, check_health and
         // pending; the trailing null means no pending.
         s.state = "x", s.latest = "y", s.error = "e", s.downloaded_bytes = 1,
         s.total_bytes = 2, s.attempted_at = 3, s.check_health.unreachable_since = 4;
       }},
      {R"(["x"])", [](State& s) { s.state = "x"; }},
      {with_pending(std::string("{\"release\":") + kRelease +
                    R"(,"previous":null,"reopen_window":true})"),
       [](State& s) {
         s.state = "ready";
         // install_started and manual were absent, so both read as false.
         s.pending = Pending{sample_release(), nullptr, true, false, false};
       }},
      {with_pending(std::string("[") + kRelease + R"(,{"version":"1"},false,true,true])"),
       [](State& s) {
         s.state = "ready";
         // An array-form pending with all five elements: previous holds an object, followed by the
         // three flags in order.
         s.pending = Pending{sample_release(), json{{"version", "1"}}, false, true, true};
       }},
      // The worker's failure mark is the state's member beside `pending`, kept only
      // with a pending release and only when true; any other value marks nothing.
      {with_pending(std::string("{\"release\":") + kRelease +
                    R"(,"previous":null,"reopen_window":false},"worker_failed":true)"),
       [](State& s) {
         s.state = "ready";
         s.pending = Pending{sample_release(), nullptr, false, false, false, true};
       }},
      {with_pending(std::string("[") + kRelease + R"(,null,false],"worker_failed":true)"),
       [](State& s) {
         s.state = "ready";
         // The mark applies the same way when pending is an array. Its three elements leave the
         // two optional flags false.
         s.pending = Pending{sample_release(), nullptr, false, false, false, true};
       }},
      {with_pending(std::string("[") + kRelease + R"(,null,false],"worker_failed":1)"),
       [](State& s) {
         s.state = "ready";
         s.pending = Pending{sample_release(), nullptr, false};
       }},
      {R"({"state":"ready","pending":null,"worker_failed":true})", [](State& s) { s.state = "ready"; }},
      // Inside `pending` it is a member of another name, skipped like any other.
      {with_pending(std::string("{\"release\":") + kRelease +
                    R"(,"previous":null,"reopen_window":false,"worker_failed":true})"),
       [](State& s) {
         s.state = "ready";
         s.pending = Pending{sample_release(), nullptr, false};
       }},
      {with_pending(std::string("{\"release\":") + kRelease +
                    R"(,"previous":1,"reopen_window":true,"worker_failed":null})"),
       [](State& s) {
         s.state = "ready";
         // A null worker_failed inside pending is skipped as well, and previous may be a bare
         // number.
         s.pending = Pending{sample_release(), 1, true};
       }},
      {with_pending(
           R"({"release":["v",null,"f","s","m","ms","sig"],"previous":[],"reopen_window":false})"),
       [](State& s) {
         s.state = "ready";
         // A seven-element release array leaves layout at its default 0 and keeps build as null.
         s.pending = Pending{Release{"v", nullptr, "f", "s", "m", "ms", "sig", 0}, json::array(),
                             false};
       }},
      // Refused values.
      {"null", nullptr},
      {"\"state\"", nullptr},
      {"7", nullptr},
      {"true", nullptr},
      {R"({"check_health":null})", nullptr},
      {R"({"state":null})", nullptr},
      {R"({"latest":null})", nullptr},
      {R"({"state":1})", nullptr},
      {R"({"error":false})", nullptr},
      {R"({"downloaded_bytes":-1})", nullptr},
      {R"({"downloaded_bytes":1.5})", nullptr},
      {R"({"downloaded_bytes":1.0})", nullptr},
      {R"({"downloaded_bytes":1e3})", nullptr},
      {R"({"total_bytes":18446744073709551616})", nullptr},
      {R"({"check_health":{"unreachable_since":"now"}})", nullptr},
      {R"({"check_health":[1,2]})", nullptr},
      {R"(["","",null,null,null,null,{},null,null])", nullptr},
      {with_pending(std::string("{\"release\":") + kRelease + R"(,"previous":null})"), nullptr},
      {with_pending(std::string("[") + kRelease + ",null]"), nullptr},
      {with_pending(std::string("{\"release\":") + kRelease +
                    R"(,"previous":1,"reopen_window":true,"manual":null})"),
       nullptr},
      // A `Pending` array holds 3 to 5 elements.
      {with_pending(std::string("[") + kRelease + R"(,1,true,false,false,false])"), nullptr},
      {with_pending(std::string("[") + kRelease + R"(,1,true,false,false,true])"), nullptr},
      {with_pending(std::string("[") + kRelease + R"(,1,true,false,false,false,false])"), nullptr},
      {with_pending(R"({"release":null,"previous":1,"reopen_window":true})"), nullptr},
      {with_pending(
           R"({"release":["v",null,"f","s","m","ms","sig",null],"previous":1,"reopen_window":true})"),
       nullptr},
      {with_pending(
           R"({"release":["v","f","s","m","ms","sig"],"previous":1,"reopen_window":true})"),
       nullptr},
      {with_pending(
           R"({"release":{"version":"v","filename":"f","sha256":"s","metadata":"m",)"
           R"("metadata_signature":"ms","signature":"sig"},"previous":1,"reopen_window":true})"),
       nullptr},
  };
  for (const auto& c : cases) {
    const auto state = read_state(json::parse(c.text));
    if (!c.expect) {
      EXPECT_FALSE(state) << c.text;
      continue;
    }
    // Expected values start from a default State, and the case's lambda sets only the members that
    // differ.
    State expected;
    c.expect(expected);
    ASSERT_TRUE(state) << c.text;
    EXPECT_EQ(*state, expected) << c.text;
  }
}

TEST(UpdateRecords, ReadPolicyAndInstallation) {
  struct Case {
    std::string text;
    std::optional<RawPolicy> expected;
  };
  // Steps may be objects or [after_hours, percent] pairs, with percent up to 255. An extra member,
  // a percent of 256, a one-element step, a null flag, a non-array steps value or a missing member
  // each refuses the policy.
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"starts_at":"t","paused":false,"steps":[]})",
       RawPolicy{1, "t", false, {}}},
      {R"([2,"t",true,[{"after_hours":0,"percent":101},[24,255]]])",
       RawPolicy{2, "t", true, {{0, 101}, {24, 255}}}},
      {R"({"schema_version":1,"starts_at":"t","paused":false,"steps":[],"note":1})", std::nullopt},
      {R"({"schema_version":1,"starts_at":"t","paused":false,"steps":[{"after_hours":0,"percent":1,"x":0}]})",
       std::nullopt},
      {R"({"schema_version":1,"starts_at":"t","paused":false,"steps":[[0,256]]})", std::nullopt},
      {R"({"schema_version":1,"starts_at":"t","paused":false,"steps":[[0]]})", std::nullopt},
      {R"({"schema_version":1,"starts_at":"t","paused":null,"steps":[]})", std::nullopt},
      {R"({"schema_version":1,"starts_at":"t","paused":false,"steps":{}})", std::nullopt},
      {R"({"schema_version":1,"starts_at":"t","paused":false})", std::nullopt},
      {R"([1,"t",false])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto policy = read_raw_policy(json::parse(c.text));
    EXPECT_EQ(policy ? std::optional(*policy) : std::nullopt, c.expected) << c.text;
  }

  const Installation both{"/opt/k/kestrune-desktop.exe", "/u/update/worker.exe"};
  // The installation reader is not strict, so the extra x member is skipped, unlike in a policy.
  EXPECT_EQ(read_installation(json::parse(R"({"worker":"/u/update/worker.exe","x":1,)"
                                          R"("executable":"/opt/k/kestrune-desktop.exe"})")),
            both);
  EXPECT_EQ(read_installation(json::parse(R"(["/opt/k/kestrune-desktop.exe","/u/update/worker.exe"])")),
            both);
  // Refused cases: worker missing or null, too few or too many array elements, and a path that is
  // not a string.
  for (const char* text : {R"({"executable":"/a"})", R"({"executable":"/a","worker":null})",
                           R"(["/a"])", R"(["/a","/b","/c"])", R"({"executable":1,"worker":"/b"})"}) {
    EXPECT_FALSE(read_installation(json::parse(text))) << text;
  }
}

TEST(UpdateRecords, WriteAndReadBack) {
  // An empty object reads as the default state, and writing that state spells out every member,
  // using null for empty values.
  EXPECT_EQ(write_state(*read_state(json::object())),
            R"({"state":"","latest":"","error":null,"downloaded_bytes":null,"total_bytes":null,)"
            R"("attempted_at":null,"check_health":{"unreachable_since":null},"pending":null})");

  State full;
  full.state = "ready";
  full.latest = "2026.1.15+0a1b2c3";
  full.error = "quote \" and \n line";
  // The largest uint64 and a total of zero test both ends of the counter range; zero must be
  // written as 0, not null.
  full.downloaded_bytes = 18446744073709551615u;
  full.total_bytes = 0;
  full.attempted_at = 1768471200;
  full.check_health.unreachable_since = 5;
  // previous has unsorted keys, a float 1.0, an exponent float, a negative integer and a non-ASCII
  // escape, to check that the output is sorted and keeps number kinds.
  full.pending = Pending{sample_release(),
                         json::parse(R"({"z":1,"a":{"y":1.0,"b":[1e3,-2,"\u00e9"]}})"), true,
                         true, false, true};
  const std::string text = write_state(full);
  EXPECT_TRUE(text.ends_with(R"("manual":false},"worker_failed":true})")) << text;
  // What is written reads under the records' own rules: `pending` holds its own members
  // only, in their order (its array form is a valid `Pending`), and the state without
  // the mark beside it is the same state unmarked.
  const json written = json::parse(text);
  std::vector<std::string> names;
  // ordered_json keeps members in the order they were written, which json would sort, so names
  // records the writer's order.
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  const auto in_order = nlohmann::ordered_json::parse(text);
  for (const auto& [name, value] : in_order["pending"].items()) {
    names.push_back(name);
    members.push_back(value);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"release", "previous", "reopen_window", "install_started", "manual"}));
  // Pending's members, taken as a five-element array, read back in position form with no mark.
  const auto as_array = read_pending(json::parse(members.dump()));
  ASSERT_TRUE(as_array);
  EXPECT_FALSE(as_array->worker_failed);
  json unmarked = written;
  // Removing only the mark must give the same state with worker_failed false.
  unmarked.erase("worker_failed");
  State expected_unmarked = full;
  expected_unmarked.pending->worker_failed = false;
  EXPECT_EQ(read_state(unmarked).value(), expected_unmarked);
  // Writing the unmarked state must equal the marked text with the mark's suffix cut and the
  // state's closing brace put back.
  EXPECT_EQ(write_state(expected_unmarked), text.substr(0, text.size() - std::string(R"(,"worker_failed":true})").size()) + "}");
  // Keys are sorted at every depth, 1e3 is written as 1000.0 so it stays a float, and é is written
  // as raw UTF-8 rather than escaped.
  EXPECT_NE(text.find(R"("previous":{"a":{"b":[1000.0,-2,"é"],"y":1.0},"z":1})"),
            std::string::npos)
      << text;
  // The first space in the text must be the one right after quote in the error text, because all
  // other output is compact.
  EXPECT_EQ(text.find(' '), text.find("quote") + 5) << "only the error text holds a space";
  const auto back = read_state(json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  EXPECT_EQ(write_state(*back), text);

  // A float that came back as an integer would make the records differ.
  State changed = full;
  // Putting the integer 1 where the float 1.0 was makes previous unequal under json_equal.
  changed.pending->previous["a"]["y"] = 1;
  EXPECT_FALSE(*back == changed);

  EXPECT_EQ(write_installation({"/opt/k/kestrune-desktop.exe", "/u/w.exe"}).value(),
            R"({"executable":"/opt/k/kestrune-desktop.exe","worker":"/u/w.exe"})");
  // A path holding the byte 0xFF is not valid UTF-8, so writing the installation fails.
  EXPECT_FALSE(write_installation({"/opt/k/\xff.exe", "/u/w.exe"}));
}

TEST(UpdateRecords, JsonEqualityKeepsNumberKinds) {
  struct Case {
    json a;
    json b;
    bool equal;
  };
  // 1e3 and 1000.0 are both floats and equal, while 1 and 1.0 differ. -1 and 2^64-1 share a bit
  // pattern yet differ. A missing or renamed key, null against an empty object, and a string
  // against a number also differ.
  const std::vector<Case> cases = {
      {json::parse("1"), json(1), true},
      {json::parse("1"), json::parse("1.0"), false},
      {json::parse("1e3"), json::parse("1000.0"), true},
      {json::parse("-1"), json::parse("18446744073709551615"), false},
      {json::parse("[1,{\"a\":2}]"), json::parse("[1,{\"a\":2}]"), true},
      {json::parse("[1,{\"a\":2}]"), json::parse("[1,{\"a\":2.0}]"), false},
      {json::parse("{\"a\":1}"), json::parse("{\"a\":1,\"b\":1}"), false},
      {json::parse("{\"a\":1}"), json::parse("{\"b\":1}"), false},
      {nullptr, json::object(), false},
      {"1", 1, false},
  };
  // Each pair is checked in both orders, because branches such as the one where only one side is
  // stored unsigned are not symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
    EXPECT_EQ(json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
  }
}

}  // namespace
}  // namespace kestrune::update
