/*
 * Exercises append_desktop_log and record_desktop_action against a real file system, each test in
 * its own fresh temporary folder. The tests cover the exact line layout and the rotation
 * threshold. They also cover links, folders and FIFOs in the log's place, private modes,
 * concurrent writers and the clock conversions.
 */
#include "app/action_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/build_info.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-log-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place and creates the folder, so the path is
    // taken from the edited buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::istringstream in(slurp(p));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ActionLog, LineForm) {
  TempDir dir;
  const fs::path logs = dir.path() / "a" / "b" / "logs";
  // The caller's own `action`, `at` and `version` are replaced; keys come out sorted.
  json fields = {{"version", "x"}, {"at", -5}, {"action", "other"}, {"ok", true},
                 {"error", "Données \"quoted\"\n\x7f"}, {"ms", 12}};
  // The folders a/b/logs do not exist yet, so this call must create all three.
  append_desktop_log(logs, "usage.summary", fields);
  const std::string text = slurp(logs / "desktop.log");
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  const json line = json::parse(text);
  // The whole line is compared. Keys are sorted bytewise, and the caller's version, at and action
  // are replaced. The quote and the newline are escaped, while the non-ASCII letter and DEL stay
  // raw.
  const std::string expected_prefix =
      "{\"action\":\"usage.summary\",\"at\":" + std::to_string(line["at"].get<std::uint64_t>()) +
      ",\"error\":\"Données \\\"quoted\\\"\\n\x7f\",\"ms\":12,\"ok\":true,\"version\":\"" +
      std::string(app_version()) + "\"}\n";
  EXPECT_EQ(text, expected_prefix);
  EXPECT_GT(line["at"].get<std::uint64_t>(), 1700000000u);

  // Text that is not UTF-8 still gives a line rather than nothing.
  append_desktop_log(logs, "bad", {{"error", std::string("\xff\xfe")}});
  // Invalid UTF-8 is replaced during dump instead of throwing, so the second call still adds a
  // line.
  EXPECT_EQ(lines_of(logs / "desktop.log").size(), 2u);
}

TEST(ActionLog, RotationBoundary) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  // The limit is exclusive. A file of exactly kLogRotationBytes is appended to; one byte more is
  // first moved to desktop.log.1, replacing the old generation.
  for (const Case& c : {Case{kLogRotationBytes, false}, Case{kLogRotationBytes + 1, true}}) {
    TempDir dir;
    std::ofstream(dir.path() / "desktop.log", std::ios::binary) << std::string(c.size, 'a');
    std::ofstream(dir.path() / "desktop.log.1", std::ios::binary) << "old generation";
    append_desktop_log(dir.path(), "status", json::object());
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(dir.path() / "desktop.log.1"), c.size);
      EXPECT_EQ(lines_of(dir.path() / "desktop.log").size(), 1u);
    } else {
      EXPECT_EQ(slurp(dir.path() / "desktop.log.1"), "old generation");
      EXPECT_GT(fs::file_size(dir.path() / "desktop.log"), c.size);
    }
  }
}

TEST(ActionLog, LinkedLogIsLeftAlone) {
  TempDir dir;
  const fs::path target = dir.path() / "elsewhere.txt";
  std::ofstream(target, std::ios::binary) << std::string(kLogRotationBytes + 10, 'a');
  fs::create_directory(dir.path() / "logs");
  fs::create_symlink(target, dir.path() / "logs" / "desktop.log");
  append_desktop_log(dir.path() / "logs", "status", json::object());
  EXPECT_TRUE(fs::is_symlink(dir.path() / "logs" / "desktop.log"));
  EXPECT_FALSE(fs::exists(dir.path() / "logs" / "desktop.log.1"));
  // The link is neither rotated nor written through, so the target keeps its size of limit plus 10
  // bytes.
  EXPECT_EQ(fs::file_size(target), kLogRotationBytes + 10);

  // A folder where the log should be: nothing written, nothing thrown.
  fs::create_directories(dir.path() / "logs2" / "desktop.log");
  // Opening desktop.log fails here because it is a directory, and the call returns without
  // throwing.
  append_desktop_log(dir.path() / "logs2", "status", json::object());
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs2" / "desktop.log"));
}

// Anything but a regular file at the log's place is left alone without blocking: a FIFO
// with no reader would otherwise hold the open, and the log lock with it, for ever.
TEST(ActionLog, FifoAtTheLogIsNotWaitedFor) {
  TempDir dir;
  const fs::path fifo = dir.path() / "desktop.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The append runs on another thread, so a blocking open shows up as a timeout instead of hanging
  // the test itself.
  auto done = std::async(std::launch::async, [&] { append_desktop_log(dir.path(), "status", json::object()); });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Release the writer so that the test can end, then fail.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    done.wait();
    if (reader >= 0) ::close(reader);
    FAIL() << "writing the log waited for a reader of the FIFO";
  }
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST(ActionLog, LogAndItsFoldersArePrivate) {
  TempDir dir;
  const fs::path logs = dir.path() / "data" / "app" / "logs";
  // With umask 022 a default mode would leave the folders group- and world-readable. The expected
  // 0700 and 0600 therefore show that the modes come from the code's own mkdir and open arguments.
  const mode_t old_mask = ::umask(0022);
  append_desktop_log(logs, "status", json::object());
  ::umask(old_mask);
  const auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(logs / "desktop.log"), fs::perms::owner_read | fs::perms::owner_write);
  for (const fs::path& folder : {dir.path() / "data", dir.path() / "data" / "app", logs}) {
    EXPECT_EQ(mode(folder), fs::perms::owner_all) << folder;
  }
}

// Writers that all find the log over the limit at once must rotate once: a second
// rotation would replace the previous generation with a one-line file.
TEST(ActionLog, ConcurrentWritersKeepPreviousGeneration) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::ofstream(dir.path() / "desktop.log", std::ios::binary) << std::string(kLogRotationBytes + 1, 'a');
    constexpr int kWriters = 8;
    // The barrier releases all eight writers together, so they reach the size check at about the
    // same time.
    std::barrier start(kWriters);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        start.arrive_and_wait();
        append_desktop_log(dir.path(), "w" + std::to_string(i), json::object());
      });
    }
    for (auto& t : writers) t.join();
    // desktop.log.1 still holds the original oversized file, so exactly one rotation happened.
    ASSERT_EQ(fs::file_size(dir.path() / "desktop.log.1"), kLogRotationBytes + 1) << "round " << round;
    const auto lines = lines_of(dir.path() / "desktop.log");
    // Each writer adds one whole, parseable line to the new file, with none lost or interleaved.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kWriters));
    for (const auto& line : lines) EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << line;
  }
}

TEST(ActionLog, RecordedRequests) {
  TempDir dir;
  const auto started = std::chrono::steady_clock::now();
  record_desktop_action(dir.path(), "status", started, fail("The sensor operation failed."));
  record_desktop_action(dir.path(), "desktop.update.setup", started, Status{});
  // Without a log folder nothing is written, so the file holds only the first two lines.
  record_desktop_action(std::nullopt, "status", started, Status{});
  const auto lines = lines_of(dir.path() / "desktop.log");
  ASSERT_EQ(lines.size(), 2u);
  const json failed = json::parse(lines[0]);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"], "The sensor operation failed.");
  EXPECT_EQ(failed["action"], "status");
  const json ok = json::parse(lines[1]);
  EXPECT_EQ(ok["ok"], true);
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_TRUE(ok["ms"].is_number_unsigned());
  // The prefix shows the key order: action and at come before error.
  EXPECT_EQ(lines[1].substr(0, lines[1].find("\"error\"")),
            "{\"action\":\"desktop.update.setup\",\"at\":" + std::to_string(ok["at"].get<std::uint64_t>()) + ",");
}

TEST(ActionLog, ClockValues) {
  using namespace std::chrono;
  EXPECT_EQ(log_timestamp(system_clock::time_point(seconds(-3))), 0u);
  // 1999 ms truncates to 1 s, and a time before 1970 (-3 s) clamps to 0.
  EXPECT_EQ(log_timestamp(system_clock::time_point(milliseconds(1999))), 1u);
  // 1,999,900,000 ns is 1,999.9 ms and truncates to 1999; 999,999 ns gives 0.
  EXPECT_EQ(elapsed_milliseconds(nanoseconds(1999900000)), 1999u);
  EXPECT_EQ(elapsed_milliseconds(nanoseconds(999999)), 0u);
}

}  // namespace
}  // namespace kestrune::app
