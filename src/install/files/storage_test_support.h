#pragma once

// A private temporary folder per test, with the account's data folders inside it; on a
// FUSE file system (bindfs) when the fixture asks for it.

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing.h"
#include "os/fuse_test_support.h"

namespace kestrune::install::testing {

namespace fs = std::filesystem;

// The failure text, or a marker that shows an unexpected success in a comparison.
template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string("(succeeded)") : result.error();
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kestrune-storage-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    if (on_fuse_) {
      // The test's folder is a FUSE mount of a folder beside it.
      base_ = root_;
      root_ = base_ / "fuse";
      fuse_ = std::make_unique<kestrune::testing::FuseFolder>(base_ / "backing", root_);
      if (fuse_->lacking()) GTEST_SKIP() << "no FUSE folder: " << fuse_->why_not();
      ASSERT_TRUE(fuse_->mounted()) << fuse_->why_not();
    }
    remember("XDG_DATA_HOME");
    remember("HOME");
    fs::create_directories(root_ / "home");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
  }

  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (fuse_) {
      // What the mount holds goes through it; the mount point itself with its backing.
      std::error_code error;
      for (fs::directory_iterator it(root_, error), end; !error && it != end; it.increment(error)) {
        fs::remove_all(it->path(), error);
      }
      fuse_.reset();
      fs::remove_all(base_);
    } else {
      fs::remove_all(root_);
    }
  }

  // Whether the test's folder was asked for on FUSE; set before `SetUp`. A fixture
  // whose `SetUp` goes on after this one's checks `IsSkipped()` first.
  bool on_fuse_ = false;

  fs::path data_home() const { return root_ / "data-home"; }

  // A folder private to the account, made with its parents when missing.
  static fs::path private_folder(const fs::path& path) {
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  fs::path write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  static std::string read(const fs::path& path) { return kestrune::testing::read_file(path); }

  // Names in the folder, for checking that nothing was left behind.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;

  // Restores the environment variable's present value after the test.
  void remember(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  fs::path base_;
  std::unique_ptr<kestrune::testing::FuseFolder> fuse_;
};

// The names of a fixture's two kinds of test folder, for a suite parameterised on them.
inline std::string folder_kind_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Fuse" : "Local";
}

}  // namespace kestrune::install::testing
