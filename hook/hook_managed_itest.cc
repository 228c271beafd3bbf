// Managed mode as a real process: the handles, arguments, environment and input the
// command gets, and how its output and exit decide the answer and status.
#include "hook/hook_itest_support.h"

namespace hook_itest {
namespace {

TEST_F(HookManagedFixture, ChildrenHoldOnlyTheStandardHandles) {
  auto sorted = [](std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    return items;
  };
  const std::vector<std::string> standard = {"0", "1", "2"};
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);

  // The agent passes the hook a descriptor of its own (6): the managed command never
  // sees it.
  write_file(output, "{}");
  auto r = hook(managed({kCommand}), {.env = env(), .input = kEvent, .extra_fd = pipe_fds[1], .extra_fd_as = 6});
  EXPECT_EQ(r.out, "{}");
  EXPECT_EQ(sorted(recorded("fds")), standard);
  EXPECT_EQ(receipt_status(), "0");

  // Nor does a detached process (as the report process is started), whatever the
  // starting process holds open.
  for (const char* name : {"fds", "stdin"}) fs::remove(record / name);
  const int leaked = fcntl(pipe_fds[1], F_DUPFD, 10);  // without close-on-exec
  ASSERT_GE(leaked, 10);
  ::setenv("HOOK_COMMAND_RECORD", record.c_str(), 1);
  // The program is handed over open, as the hook holds its own file; that descriptor is
  // not the child's either.
  const int program = open(kCommand.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(program, 0);
  const auto started = kestrune::hook::platform::start_detached(program, {kCommand}, tmp.path.string());
  ::unsetenv("HOOK_COMMAND_RECORD");
  close(program);
  close(leaked);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(kestrune::testing::wait_for_file(record / "stdin", [&] { return fs::exists(record / "stdin"); }));
  EXPECT_EQ(sorted(recorded("fds")), standard);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(HookManagedFixture, CommandGetsArgumentsEnvironmentAndInput) {
  const std::string printed = "{\"z\": 1, \"a\": \"caf\xC3\xA9\"}\n";
  write_file(output, printed);
  std::vector<std::string> args = {kCommand, "a b", "", "q\"uote", "back\\slash"};
  auto r = hook(managed(args, 7), {.env = env({"EXTRA=kept"}), .input = kEvent});
  EXPECT_EQ(r.out, printed);  // byte for byte: spacing, order, non-ASCII, line feed
  EXPECT_EQ(r.err, "");        // the command's standard error goes nowhere
  EXPECT_EQ(recorded("argv"), args);
  EXPECT_EQ(read_file(record / "stdin"), kEvent);

  std::map<std::string, std::string> vars;
  for (const auto& kv : recorded("env")) vars[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  EXPECT_EQ(vars["KESTRUNE_HOOK_WRAPPED"], "1");
  EXPECT_EQ(vars["KESTRUNE_HOOK_TIMEOUT_OWNER"], "agent");
  EXPECT_EQ(vars["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(vars["KESTRUNE_MANAGED_BRIDGE"], "yes");
  EXPECT_EQ(vars["EXTRA"], "kept");
  EXPECT_EQ(std::stoull(vars["KESTRUNE_HOOK_DEADLINE_NS"]) - std::stoull(vars["KESTRUNE_HOOK_STARTED_NS"]), 7'000'000'000ull);
  auto now_ns = static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch()).count());
  EXPECT_LE(std::stoull(vars["KESTRUNE_HOOK_STARTED_NS"]), now_ns);
  EXPECT_GT(std::stoull(vars["KESTRUNE_HOOK_STARTED_NS"]), now_ns - 60'000'000'000ull);

  auto parts = receipt();
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[3], "0");
  EXPECT_EQ(parts[4], vars["KESTRUNE_HOOK_EXECUTION_ID"]);
}

TEST_F(HookManagedFixture, OutputAndExitDecideAnswerAndStatus) {
  struct Case {
    std::string name;
    std::string printed;
    std::vector<std::string> extra_env;
    int seconds;
    std::string out;
    std::string status;
  } cases[] = {
      {"empty object passes", "{}", {}, 30, "{}", "0"},
      {"nothing printed", "", {}, 30, "", "0"},
      {"only white space", " \n", {}, 30, "", "1"},
      {"an array", "[1]", {}, 30, "", "1"},
      {"not JSON", "{\"a\":", {}, 30, "", "1"},
      {"valid object, exit 2", "{\"a\":1}", {"HOOK_COMMAND_EXIT=2"}, 30, "", "1"},
      {"more than 4 MiB", "", {"HOOK_COMMAND_FLOOD=4194305", "HOOK_COMMAND_SLEEP_MS=60000"}, 30, "", "1"},
      {"finishes after the deadline", "{\"a\":1}", {"HOOK_COMMAND_SLEEP_MS=1500"}, 1, "", "124"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(output, c.printed);
    auto started = std::chrono::steady_clock::now();
    auto r = hook(managed({kCommand}, c.seconds), {.env = env(c.extra_env), .input = kEvent});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(receipt_status(), c.status);
    // An oversized command is ended by the hook rather than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
}

TEST_F(HookManagedFixture, AnswerWithoutUsableStandardOutput) {
  write_file(output, "{\"a\":1}");
  // No standard output at all counts as written; a pipe nobody reads, or a handle that
  // cannot be written, is a failed write.
  std::pair<std::string, std::string> cases[] = {{"closed", "0"}, {"broken", "1"}, {"read-only", "1"}};
  for (const auto& [mode, status] : cases) {
    SCOPED_TRACE(mode);
    auto r = hook(managed({kCommand}), {.env = env(), .input = kEvent, .output = mode});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(receipt_status(), status);
  }
}

TEST_F(HookManagedFixture, ProgramSearchSkipsTheCurrentFolder) {
  write_file(output, "{\"found\":true}");
  fs::path bin = tmp.path / "bin";
  fs::create_directories(bin);
  fs::copy_file(kCommand, bin / "path-tool");
  fs::copy_file(kCommand, tmp.path / "cwd-tool");

  auto e = env();
  e[0] = "PATH=.::relative:" + bin.string() + ":/usr/bin";
  auto r = hook(managed({"path-tool", "x"}), {.env = e, .input = kEvent, .cwd = tmp.path.string()});
  EXPECT_EQ(r.out, "{\"found\":true}");
  EXPECT_EQ(recorded("argv"), (std::vector<std::string>{"path-tool", "x"}));
  EXPECT_EQ(receipt_status(), "0");

  fs::remove(record / "argv");
  r = hook(managed({"cwd-tool"}), {.env = e, .input = kEvent, .cwd = tmp.path.string()});
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(record / "argv"));
  EXPECT_EQ(receipt_status(), "1");

  // Named as a path, the same program runs.
  r = hook(managed({"./cwd-tool"}), {.env = e, .input = kEvent, .cwd = tmp.path.string()});
  EXPECT_EQ(r.out, "{\"found\":true}");
  EXPECT_EQ(receipt_status(), "0");
}

TEST_F(HookManagedFixture, BadCommandsFailTheRunWithAReceipt) {
  for (const auto& args : {json::array(), json::array({1}), json::array({kCommand, 2}), json::array({"no-such-program"}),
                           json::array({(tmp.path / "missing").string()})}) {
    SCOPED_TRACE(args.dump());
    auto d = managed({});
    d["args"] = args;
    auto r = hook(d, {.env = env(), .input = kEvent});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(receipt_status(), "1");
  }
}

}  // namespace
}  // namespace hook_itest
