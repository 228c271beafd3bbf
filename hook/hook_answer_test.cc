// What a run gives back: the answer taken from a reply, the exit status, the name of its
// receipt, and the version line.
#include <gtest/gtest.h>

#include <string>

#include "hook/answer.h"
#include "hook/hook_main.h"
#include "hook/receipt.h"

namespace kestrune::hook {
namespace {

TEST(HookAnswer, ReplyToOutput) {
  struct Case {
    std::string reply;
    std::string answer_or_error;
    bool ok;
  } cases[] = {
      {R"({"output":{"b":1,"a":"é"}})", R"({"a":"\u00e9","b":1})", true},
      {R"({"output":{"s":"😀\n"}})", R"({"s":"\ud83d\ude00\n"})", true},
      {R"({"output":{"z":{"y":[{"b":true,"a":null}]},"a":-1}})", R"({"a":-1,"z":{"y":[{"a":null,"b":true}]}})", true},
      {"{\"output\":{\"c\":\"\\u0001\\u0008\\t\\f\\r\\u001f\\u007f/\\\"\\\\\"}}",
       "{\"c\":\"\\u0001\\b\\t\\f\\r\\u001f\x7f/\\\"\\\\\"}", true},
      {R"({"output":{"n":[18446744073709551615,-5,0.1,1e21,2.5e-7,100.0]}})",
       R"({"n":[18446744073709551615,-5,0.1,1e21,2.5e-7,100]})", true},
      // The shortest text that reads back: no "+", no leading zeros in the exponent, and
      // the exponent form only where it is shorter.
      {R"({"output":{"n":[1e300,1.5e-7,-1e-300,1000.0,123456.0,0.001,1.7976931348623157e308,5e-324,1e-5]}})",
       R"({"n":[1e300,1.5e-7,-1e-300,1e3,123456,1e-3,1.7976931348623157e308,5e-324,1e-5]})", true},
      {R"({"output":{"k":1,"k":2}})", R"({"k":2})", true},
      {R"({"output":{}})", "", true},
      {R"({"failed":false,"output":{"a":1}})", R"({"a":1})", true},
      {R"({"claude_code":{"a":1}})", R"({"a":1})", true},
      {R"({"output":{"a":1},"claude_code":{"b":1}})", R"({"a":1})", true},
      {R"({"failed":true,"output":{"a":1}})", "unavailable hook response", false},
      {R"({"failed":null,"output":{"a":1}})", "unavailable hook response", false},
      {R"({"failed":"no","output":{"a":1}})", "unavailable hook response", false},
      {R"({"failed":0,"output":{"a":1}})", "unavailable hook response", false},
      {R"([])", "unavailable hook response", false},
      {R"({})", "missing output", false},
      {R"({"output":null,"claude_code":{"a":1}})", "invalid output", false},
      {R"({"output":[]})", "invalid output", false},
  };
  // One expected string is compared with the answer on success and with the error text on failure.
  for (const auto& c : cases) {
    auto got = reply_to_output(c.reply);
    EXPECT_EQ(got.has_value(), c.ok) << c.reply;
    EXPECT_EQ(got ? *got : got.error(), c.answer_or_error) << c.reply;
  }
  EXPECT_FALSE(reply_to_output("not json").has_value());
}

// run_status checks the deadline first, then the outcome, then the write. At now 1000 with
// deadline 1000 the status is 124 and nothing is written, and an empty answer counts as answered
// without calling write.
TEST(HookAnswer, RunStatus) {
  const u128 deadline = 1000;
  struct Case {
    Result<std::string> outcome;
    u128 now;
    bool write_ok;
    int status;
    std::string written;
  } cases[] = {
      {std::string("{\"a\":1}"), 999, true, 0, "{\"a\":1}"},
      {std::string(""), 999, true, 0, ""},
      {std::string("{\"a\":1}"), 999, false, 1, "{\"a\":1}"},
      {fail("hook HTTP error"), 999, true, 1, ""},
      {std::string("{\"a\":1}"), 1000, true, 124, ""},  // exactly at the deadline
      {fail("managed hook failed"), 5000, true, 124, ""},
  };
  for (const auto& c : cases) {
    std::string written;
    // written stays empty whenever the status is decided before write would be called, and the
    // cases check that.
    int status = run_status(c.outcome, c.now, deadline, [&](const std::string& a) {
      written += a;
      return c.write_ok;
    });
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(written, c.written);
  }
}

// Receipt names join the agent, event, time, status, execution ID and "agent" with dots. With a
// 134-letter event the length is 11+1+134+1+10+1+3+1+32+1+5 = 200, which still passes, and one
// letter more fails.
TEST(HookReceipt, NamesAndTheirLimits) {
  EXPECT_EQ(receipt_name("claude", "PreToolUse", 1800000000, 0, "0123456789abcdef0123456789abcdef"),
            "claude.PreToolUse.1800000000.0.0123456789abcdef0123456789abcdef.agent");
  EXPECT_EQ(receipt_json("/r/ü\"", "a.b"), R"({"directory":"/r/\u00fc\"","name":"a.b"})");
  const std::string id(32, 'a');
  EXPECT_TRUE(is_valid_receipt_name(receipt_name("antigravity", std::string(134, 'E'), 1800000000, 124, id)));
  EXPECT_EQ(receipt_name("antigravity", std::string(134, 'E'), 1800000000, 124, id).size(), 200u);
  EXPECT_FALSE(is_valid_receipt_name(receipt_name("antigravity", std::string(135, 'E'), 1800000000, 124, id)));
  for (std::string bad : {"a-b.agent", "a_b.agent", "a/b", "a b", "a\xC3\xA9"}) EXPECT_FALSE(is_valid_receipt_name(bad)) << bad;
}

// version_line gives "kestrune " plus the version string and a newline. It gives an empty string
// for text that is not JSON, for a non-object, and for a version that is not a string.
TEST(HookMain, VersionLine) {
  EXPECT_EQ(version_line(R"({"version": "2026.11.12+6ec31af", "desktop_edition": "standard"})"),
            "kestrune 2026.11.12+6ec31af\n");
  EXPECT_EQ(version_line(R"({"version": 7})"), "");
  EXPECT_EQ(version_line("[]"), "");
  EXPECT_EQ(version_line("not json"), "");
}

}  // namespace
}  // namespace kestrune::hook
