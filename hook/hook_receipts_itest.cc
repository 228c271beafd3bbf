// The receipts a run leaves through the detached report process: none for a run that
// fails before it starts, one for every status, and the report's own limits.
#include "hook/hook_itest_support.h"

namespace hook_itest {
namespace {

TEST_F(HookFixture, RunsThatFailBeforeTheRunLeaveNoReceipt) {
  struct Case {
    std::string name;
    json descriptor;
  } cases[] = {
      {"unknown agent", {{"seconds", 5}, {"agent", "hermes"}, {"event", "Stop"}, {"directory", receipts.string()}}},
      {"event with underscore", {{"seconds", 5}, {"agent", "claude"}, {"event", "Pre_Tool"}, {"directory", receipts.string()}}},
      {"zero seconds", {{"seconds", 0}, {"agent", "claude"}, {"event", "Stop"}, {"directory", receipts.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = hook(c.descriptor, {.input = kEvent});
    EXPECT_EQ(r.out, "");
    // Receipts are written by a detached report process, so the check waits for those processes
    // first; otherwise a late receipt could appear after its absence was already confirmed.
    wait_for_reports();
    EXPECT_FALSE(fs::exists(receipts));
  }
  // Without a directory a run that reached the sensor step still leaves nothing.
  auto d = descriptor("Stop");
  d.erase("directory");
  hook(d, {.input = kEvent});
  wait_for_reports();
  EXPECT_FALSE(fs::exists(receipts));
}

TEST(HookReport, CreatesEmptyReceiptsWithinTheFolderLimit) {
  TempDir tmp;
  auto report = [](const fs::path& dir, const std::string& name) {
    json j = {{"directory", dir.string()}, {"name", name}};
    return run(kHook, {"--report", hex(j.dump())}, {.env = {"PATH=/usr/bin:/bin"}});
  };
  // A valid name has six dot-separated parts, the shape the regex in ReceiptForEveryStatus
  // matches: agent, event, ten digits, status, a 32-digit hex ID and "agent".
  const std::string name = "codex.Stop.1800000000.0.0123456789abcdef0123456789abcdef.agent";
  // Files and folders count alike toward the limit: 4000 files and 95 folders (4095 entries) still
  // take a receipt, while one more folder makes 4096 and the report adds nothing.
  struct Case {
    std::string label;
    int files, folders;
    std::string name;
    bool created;
  } cases[] = {
      {"empty folder", 0, 0, name, true},
      {"4095 entries", 4000, 95, name, true},
      {"4096 entries", 4000, 96, name, false},
      {"hyphen in the name", 0, 0, "codex.Pre-Tool.1.0.x.agent", false},
      {"underscore in the name", 0, 0, "codex.Pre_Tool.1.0.x.agent", false},
      {"separator in the name", 0, 0, "a/b", false},
      {"dot-dot", 0, 0, "..", false},
      {"name over 200 bytes", 0, 0, std::string(201, 'a'), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::path dir = tmp.path / ("case" + std::to_string(++n)) / "nested" / "receipts";
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) write_file(dir / ("f" + std::to_string(i)), "");
    for (int i = 0; i < c.folders; ++i) fs::create_directory(dir / ("d" + std::to_string(i)));
    auto r = report(dir, c.name);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.code, 0);
    // The name checks keep the test from probing outside dir: for ".." or "a/b", dir / name would
    // point at a parent or a subfolder rather than at a receipt.
    bool exists = !c.name.empty() && c.name != ".." && c.name.find('/') == std::string::npos && fs::is_regular_file(dir / c.name);
    EXPECT_EQ(exists, c.created);
    if (exists) {
      EXPECT_EQ(fs::file_size(dir / c.name), 0u);
    }
    // Counting every entry shows that a refused report leaves no file behind and an accepted one
    // adds exactly one.
    EXPECT_EQ(list(dir).size(), static_cast<size_t>(c.files + c.folders + (c.created ? 1 : 0)));
  }

  // Missing folders are made, parents included; an existing receipt is left alone.
  fs::path fresh = tmp.path / "a" / "b" / "c";
  report(fresh, name);
  EXPECT_TRUE(fs::is_regular_file(fresh / name));
  write_file(fresh / name, "kept");
  // The second report finds the receipt already there and leaves its content as written.
  report(fresh, name);
  EXPECT_EQ(read_file(fresh / name), "kept");

  // Malformed report arguments create nothing.
  for (const std::string& arg : {std::string("zz"), hex("[]"), hex(R"({"directory":1,"name":"a"})"), hex("{")}) {
    // The arguments are text that is not hex, hex of an array, an object whose directory is not a
    // string, and truncated JSON; each must print nothing.
    auto r = run(kHook, {"--report", arg}, {.env = {}, .cwd = tmp.path.string()});
    EXPECT_EQ(r.out + r.err, "");
  }
}

TEST_F(HookManagedFixture, ReceiptForEveryStatus) {
  // 0, 1 and 124 from one descriptor folder, each with its own execution ID.
  write_file(output, "{}");
  // Status 0 comes from a clean exit; the next two runs give 1 from exit code 1 and 124 from a
  // 1200 ms sleep against a one-second deadline.
  hook(managed({kCommand}), {.env = env(), .input = kEvent});
  hook(managed({kCommand}), {.env = env({"HOOK_COMMAND_EXIT=1"}), .input = kEvent});
  hook(managed({kCommand}, 1), {.env = env({"HOOK_COMMAND_SLEEP_MS=1200"}), .input = kEvent});
  wait_for_reports();
  auto names = list(receipts);
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> statuses, ids;
  for (const auto& name : names) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(claude\.PreToolUse\.(\d{10})\.(0|1|124)\.([0-9a-f]{32})\.agent)"))) << name;
    statuses.insert(m[2]);
    ids.insert(m[3]);
  }
  EXPECT_EQ(statuses, (std::set<std::string>{"0", "1", "124"}));
  // Three distinct IDs show that each run draws its own execution ID rather than one per
  // descriptor folder.
  EXPECT_EQ(ids.size(), 3u);
}

}  // namespace
}  // namespace hook_itest
