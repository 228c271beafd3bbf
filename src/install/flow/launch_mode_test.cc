/*
 * Table-driven tests of the two launch decisions. `launch_mode_of` must select a mode only from an
 * exact, case-sensitive match of the first argument, and later arguments never count.
 * `signed_updates_enabled` must accept a settings object only when `updater.pubkey` decodes, after
 * trimming, to the built-in key. The key variants are all built from the decoded built-in key and
 * then encoded again, so the cases differ only in white space, one byte, Base64 form or the shape
 * of the JSON. Each failing case prints its arguments or name.
 */
#include "install/flow/launch_mode.h"

#include <sodium.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/minisign.h"
#include "update/release.h"

namespace kestrune::install {
namespace {

std::string base64(std::string_view bytes) { return update::encode_base64(bytes); }

// Wraps any JSON value, a number included, as `{"updater": {"pubkey": ...}}`, the shape the
// enabling cases need.
nlohmann::json settings_with_key(nlohmann::json pubkey) { return {{"updater", {{"pubkey", std::move(pubkey)}}}}; }

TEST(LaunchMode, OnlyTheExactFirstArgumentSelectsAMode) {
  struct Case {
    std::vector<std::string> arguments;
    LaunchMode expected;
  };
  // Trailing blanks, other casing, an empty first argument and an unknown switch all fall back to
  // Normal.
  const Case cases[] = {
      {{}, LaunchMode::Normal},
      {{"--finish-update"}, LaunchMode::FinishUpdate},
      {{"--background-update"}, LaunchMode::BackgroundUpdate},
      {{"--finish-update", "--background-update"}, LaunchMode::FinishUpdate},
      {{"--FINISH-UPDATE"}, LaunchMode::Normal},
      {{"--finish-update "}, LaunchMode::Normal},
      {{"", "--finish-update"}, LaunchMode::Normal},
      {{"--update-worker"}, LaunchMode::Normal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch_mode_of(c.arguments), c.expected) << ::testing::PrintToString(c.arguments);
  }
  // This test program was started without a mode switch.
  EXPECT_EQ(launch_mode(), LaunchMode::Normal);
}

TEST(SignedUpdates, OnlyTheBuiltInKeyEnablesThem) {
  // libsodium returns a negative value only on failure; 1 (already initialised) is as good as 0.
  ASSERT_GE(sodium_init(), 0);
  // `value()` throws if the built-in key text is not valid Base64, which fails the test before any
  // case runs.
  const std::string key = update::decode_base64(update::kBuiltInKeyText).value();
  std::string other_id = key;
  // Flipping the lowest bit changes one byte and leaves the text encodable, so only the comparison
  // with the built-in key can reject it.
  other_id[other_id.find("RW") + 3] ^= 1;  // a byte of the key ID
  struct Case {
    const char* name;
    nlohmann::json settings;
    bool expected;
  };
  // The accepted variants differ only by white space that trimming removes. The rejected ones
  // either change the key's content or cannot be decoded by a strict standard decoder.
  const Case cases[] = {
      {"the built-in key", settings_with_key(base64(key)), true},
      {"with another line end", settings_with_key(base64(key + "\n")), true},
      {"with leading blanks", settings_with_key(base64("  \t" + key)), true},
      {"without its final line end", settings_with_key(base64(key.substr(0, key.size() - 2))), true},
      {"with a leading no-break space", settings_with_key(base64("\xC2\xA0" + key)), true},
      {"another key id", settings_with_key(base64(other_id)), false},
      {"only the key line", settings_with_key(base64(key.substr(key.find("RW")))), false},
      {"missing padding", settings_with_key(base64(key).substr(0, base64(key).find('='))), false},
      {"not base64", settings_with_key("not base64!"), false},
      {"base64 with line breaks", settings_with_key(base64(key).insert(40, "\n")), false},
      {"not UTF-8", settings_with_key(base64("\xFF" + key)), false},
      {"a number", settings_with_key(42), false},
      {"no pubkey", nlohmann::json{{"updater", nlohmann::json::object()}}, false},
      {"updater not an object", nlohmann::json{{"updater", base64(key)}}, false},
      {"another plugin", nlohmann::json{{"shell", {{"pubkey", base64(key)}}}}, false},
      {"empty settings", nlohmann::json::object(), false},
      {"no settings", nlohmann::json(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(signed_updates_enabled(c.settings), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::install
