/*
 * Routes calls through the program's real router, on an app built with a default BridgeApp as
 * managed state. Each call builds an invocation whose responder fulfils a promise, then blocks on
 * the future until the command answers, whichever thread it runs on. The tests check that argument
 * decoding failures are reported before the window check and that names must match exactly. They
 * also check fit_window against a window that does not exist and the wording describe_json_value
 * gives to each kind of JSON value.
 */
#include "app/command_router.h"

#include <gtest/gtest.h>

#include "common/json_reader.h"

#include <future>
#include <limits>

#include "app/command_args.h"
#include "app/sensor_request_command.h"
#include "bridge/bridge_app.h"

namespace kestrune::app {
namespace {

using Json = nlohmann::json;

// One answer from the responder: its ok flag and its success or error text.
struct Answer {
  bool ok;
  std::string text;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::Builder builder;
    builder.manage(std::make_shared<bridge::BridgeApp>());
    auto built = builder.build(shell::ShellConfig{});
    // A failed build stops the fixture here, before app_ or handler_ is used.
    ASSERT_TRUE(std::holds_alternative<shell::App>(built));
    app_ = std::get<shell::App>(built);
    handler_ = invoke_handler(program_commands());
  }

  // Routes one call as the shell does after the access check and waits for the answer.
  std::optional<Answer> call(std::string command, Json args, std::string label = "main", bool bytes = false) {
    // The promise is shared because the responder callback may run on a pool thread and must keep
    // it alive after being copied.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Invocation inv;
    inv.command = std::move(command);
    inv.args = std::move(args);
    inv.bytes_payload = bytes;
    inv.window = shell::Window{label, nullptr};
    inv.responder = shell::Responder::with_callback(
        [promise](bool ok, std::string text) { promise->set_value(Answer{ok, std::move(text)}); });
    // Only the exact string "__CHANNEL__:1" counts as a channel; any other value, such as 5, is
    // not one.
    inv.channel_from = [](const Json& v) -> std::optional<shell::Channel> {
      if (v == "__CHANNEL__:1") return shell::Channel();
      return std::nullopt;
    };
    // An unrouted name means nothing will ever answer, so the call returns nothing instead of
    // waiting forever.
    if (!handler_(app_, inv)) return std::nullopt;
    // Blocks until the command answers; a command that never answered would hang the test.
    return future.get();
  }

  shell::App app_;
  shell::InvokeHandler handler_;
};

TEST_F(RouterTest, DecodingFailuresComeBeforeTheWindowCheck) {
  const std::string request_prefix = "invalid args `request` for command `sensor_request`: ";
  struct Case {
    std::string command;
    Json args;
    std::string label;
    bool bytes;
    std::string error;
  };
  // The "300" case with label "other" shows a type error winning over the window check; the "Main"
  // case shows extra keys are ignored and the label match is case-sensitive.
  const Case cases[] = {
      {"fit_window", Json::object(), "main", false,
       "invalid args `height` for command `fit_window`: command fit_window missing required key height"},
      {"fit_window", {{"height", nullptr}}, "main", false,
       "invalid args `height` for command `fit_window`: invalid type: null, expected f64"},
      {"fit_window", {{"height", "300"}}, "other", false,
       "invalid args `height` for command `fit_window`: invalid type: string \"300\", expected f64"},
      {"fit_window", Json::object(), "main", true,
       "invalid args `height` for command `fit_window`: command fit_window expected a value for key height but "
       "the IPC call used a bytes payload"},
      {"fit_window", {{"height", 300}}, "other", false, "Unknown application window."},
      {"fit_window", {{"height", 300}, {"window", "main"}, {"app", 1}}, "Main", false, "Unknown application window."},
      {"sensor_request", Json::object(), "other", false,
       request_prefix + "command sensor_request missing required key request"},
      {"sensor_request", {{"request", 7}}, "main", false,
       request_prefix + "invalid type: integer `7`, expected internally tagged enum Request"},
      {"sensor_request", {{"request", {{"days", 7}}}}, "main", false, request_prefix + "missing field `action`"},
      {"sensor_request", {{"request", {{"action", "status"}}}, {"onProgress", 5}}, "main", false,
       "invalid args `onProgress` for command `sensor_request`: invalid type: integer `5`, expected a channel"},
      {"sensor_request", {{"request", {{"action", "status"}}}, {"gate", 1}}, "other", false,
       "Unknown application window."},
      {"sensor_request", {{"request", {{"action", "status"}}}, {"onProgress", "__CHANNEL__:1"}}, "other", false,
       "Unknown application window."},
  };
  for (const auto& c : cases) {
    // Labels any failure with the command and its arguments, since the cases share one loop.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto answer = call(c.command, c.args, c.label, c.bytes);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->text, c.error);
  }
}

TEST_F(RouterTest, UnknownNamesAreNotRouted) {
  // Each name differs from a real command: by letter case, by being unknown, by plugin-style form,
  // or by being empty.
  for (std::string name : {"Fit_window", "menu_bar_other", "plugin:notification|notify", ""})
    EXPECT_FALSE(call(name, Json::object()).has_value()) << name;
}

TEST_F(RouterTest, FitWindowWithoutAWindowCannotResize) {
  // Every window query fails for a window that does not exist: no move, and the resize
  // itself fails.
  auto answer = call("fit_window", {{"height", 300}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Cannot resize the window.");
  // Infinity passes f64 decoding, since it is a JSON number built in code, and is rejected by the
  // command body with its own message.
  auto infinite = call("fit_window", {{"height", std::numeric_limits<double>::infinity()}});
  ASSERT_TRUE(infinite);
  EXPECT_EQ(infinite->text, "Invalid window height.");
}

TEST(CommandArgs, ValuesAreDescribedAsTheReaderNamesThem) {
  const std::pair<Json, std::string> cases[] = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {-7, "integer `-7`"},
      {18446744073709551615ULL, "integer `18446744073709551615`"},
      {7.0, "floating point `7.0`"},
      {0.5, "floating point `0.5`"},
      {1e100, "floating point `1e100`"},
      // Only values built in code hold these.
      {std::numeric_limits<double>::quiet_NaN(), "floating point `NaN`"},
      {-std::numeric_limits<double>::infinity(), "floating point `-inf`"},
      {"a\"b\\c\n\x01", "string \"a\\\"b\\\\c\\n\\u{1}\""},
      {Json::array(), "sequence"},
      {Json::object(), "map"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(describe_json_value(value), text) << value.dump();

  // The page's messages keep integers too wide for 64 bits as integers.
  const auto wide = read_json(R"([18446744073709551616,"x"])", {.keep_wide_integers = true});
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(describe_json_value((*wide)[0]), "integer `18446744073709551616`");
  EXPECT_EQ(read_string((*wide)[0]).error(), "invalid type: integer `18446744073709551616`, expected a string");
  // read_f64 turns the wide integer into its nearest double; value_or(0) makes a failure show up
  // as a mismatch.
  EXPECT_EQ(read_f64((*wide)[0]).value_or(0), 18446744073709551616.0);
}

}  // namespace
}  // namespace kestrune::app
