/*
 * Integration tests of the updater file helpers on the StorageTest temporary folder. The reads
 * accept only plain, singly linked, size-bounded files that parse, and they keep a missing file
 * apart from a refused one. write_updater_file replaces whole files, refuses linked or invalid
 * paths and leaves no temporary file behind. A reader racing repeated saves never sees an older
 * version after a newer one.
 */
#include "install/files/updater_files.h"

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"

namespace kestrune::install {
namespace {

using testing::error_of;
using testing::StorageTest;
namespace fs = std::filesystem;

// on_fuse_ is never set here, so every test runs on the local folder.
class UpdaterFilesTest : public StorageTest {};

TEST_F(UpdaterFilesTest, JsonFilesAreReadOnlyWhenPlainBoundedAndWellFormed) {
  // A document of exactly 65536 bytes: an object with one long string.
  const std::string at_limit = "{\"a\":\"" + std::string(65536 - 8, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), 65536u);
  write(root_ / "at-limit.json", at_limit);
  write(root_ / "over-limit.json", at_limit + " ");
  write(root_ / "state.json", R"({"state":"idle","latest":null})");
  write(root_ / "twice.json", "{}");
  // The second name gives the file two hard links, so both names fail the one-link check.
  fs::create_hard_link(root_ / "twice.json", root_ / "second-name.json");
  fs::create_symlink(root_ / "state.json", root_ / "link.json");
  write(root_ / "broken.json", R"({"state":)");
  // These files pass the file checks, so the test expects the parsing step to refuse them.
  write(root_ / "bom.json", "\xEF\xBB\xBF{}");
  write(root_ / "nul.json", std::string(R"({"state":"idle"})") + '\0' + "{}");
  write(root_ / "deep.json", std::string(1000, '[') + std::string(1000, ']'));
  fs::create_directory(root_ / "folder.json");
  // A FIFO that nobody writes, expected to be refused like the folder.
  ASSERT_EQ(::mkfifo((root_ / "fifo.json").c_str(), 0600), 0);

  const std::string unreadable(kCannotReadStateText);
  struct Case {
    std::string name;
    std::optional<nlohmann::json> value;  // absent: a missing file
    std::string error;
  };
  // A missing file is the only case that succeeds with no value; every refusal gives the same
  // text, so these cases cannot tell the reasons apart.
  const Case cases[] = {
      {"missing.json", std::nullopt, ""},
      {"state.json", nlohmann::json{{"state", "idle"}, {"latest", nullptr}}, ""},
      {"at-limit.json", nlohmann::json{{"a", std::string(65536 - 8, 'x')}}, ""},
      {"over-limit.json", std::nullopt, unreadable},
      {"twice.json", std::nullopt, unreadable},
      {"link.json", std::nullopt, unreadable},
      {"broken.json", std::nullopt, unreadable},
      {"bom.json", std::nullopt, unreadable},
      {"nul.json", std::nullopt, unreadable},
      {"deep.json", std::nullopt, unreadable},
      {"folder.json", std::nullopt, unreadable},
      {"fifo.json", std::nullopt, unreadable},
  };
  for (const Case& c : cases) {
    auto read = read_json_file(root_ / c.name);
    if (!c.error.empty()) {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(error_of(read), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.value) << c.name;
  }
}

TEST_F(UpdaterFilesTest, MissingFilesStayApartFromUnsafeOnes) {
  write(root_ / "over", "123");
  // A limit of 2 is below the three-byte file, so the read fails, but not as not_found; a limit of
  // 3 equal to the size is accepted, so the limit is inclusive.
  auto missing = read_updater_file(root_ / "missing", 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  auto over = read_updater_file(root_ / "over", 2);
  ASSERT_FALSE(over);
  EXPECT_FALSE(over.error().not_found());
  EXPECT_EQ(read_updater_file(root_ / "over", 3).value(), "123");
  EXPECT_TRUE(open_updater_file(root_ / "over", 3));
  EXPECT_FALSE(open_updater_file(root_ / "over", 2));
}

TEST_F(UpdaterFilesTest, WritesReplaceWholeFilesOrChangeNothing) {
  const fs::path dir = root_ / "update";
  fs::create_directories(dir);
  const fs::path target = write(dir / "desktop-update.json", "{\"old\":true}");
  ASSERT_TRUE(write_updater_file(target, "{\"new\":true}"));
  EXPECT_EQ(read(target), "{\"new\":true}");
  // Empty content still leaves a file at the target.
  ASSERT_TRUE(write_updater_file(target, ""));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(read(target), "");
  // Only the target remains, so no temporary file stayed after either save.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{"desktop-update.json"});

  fs::create_directories(dir / "real");
  write(dir / "real" / "kept", "");
  fs::create_symlink(dir / "real", dir / "junction");
  struct Case {
    fs::path target;
    std::string error;
  };
  const Case cases[] = {
      {dir / "junction" / "state.json", std::string(kLinkedPathText)},
      {dir / "missing" / "state.json", std::string(kCannotSaveStateText)},
      {"state.json", std::string(kInvalidStatePathText)},
      // The rename fails after the temporary file was written: it must not stay.
      {dir / "real", std::string(kCannotSaveStateText)},
  };
  for (const Case& c : cases) {
    auto written = write_updater_file(c.target, "{}");
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(error_of(written), c.error) << c.target;
  }
  EXPECT_EQ(names_in(dir / "real"), std::vector<std::string>{"kept"});
  // A failed save does not create the missing folder.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"desktop-update.json", "junction", "real"}));
}

// A reader racing the saves that replace a file (the page reads the update status while
// a download saves its progress) always reads one whole saved version.
TEST_F(UpdaterFilesTest, AFileReplacedWhileItIsOpenedIsReadAgain) {
  const fs::path file = root_ / "state.json";
  ASSERT_TRUE(write_updater_file(file, R"({"n":0})"));
  std::atomic<bool> saving = true;
  std::thread saver([&] {
    for (int n = 1; n <= 400; ++n) {
      if (!write_updater_file(file, "{\"n\":" + std::to_string(n) + "}")) break;
    }
    saving = false;
  });
  int reads = 0;
  std::string failure;
  // The loop runs until the saver ends or a read fails. Each read must give a whole document whose
  // n never goes down.
  for (int last = 0; saving && failure.empty(); ++reads) {
    auto document = read_json_file(file);
    // A missing file also counts as a failure, since each save replaces the name without removing
    // it first.
    if (!document || !*document) {
      failure = document ? "no file" : document.error();
    } else if (const int n = (**document)["n"].get<int>(); n < last) {
      failure = "an older version after a newer one";
    } else {
      last = n;
    }
  }
  saver.join();
  EXPECT_EQ(failure, "") << "after " << reads << " reads";
}

}  // namespace
}  // namespace kestrune::install
