#pragma once

// The fixture of the update script's tests: private files and folders in a test's own
// folder, a tools root whose shell is a script of the test, and operations run under a
// time limit that grows while a loaded machine keeps them from reaching their point.
// Included by tests only.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "install/files/storage_test_support.h"
#include "install/script/update_script.h"

namespace kestrune::install::testing {

namespace fs = std::filesystem;

inline std::string script_refused(const std::string& operation) {
  return "Windows could not complete the update " + operation + " operation.";
}

class UpdateScriptTest : public StorageTest {
 protected:
  fs::path private_file(const std::string& name, const std::string& content = "x") {
    const fs::path path = write(root_ / name, content);
    ::chmod(path.c_str(), 0600);
    return path;
  }

  fs::path private_folder(const std::string& name) {
    const fs::path path = root_ / name;
    fs::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // A tools root whose `bin/sh` is the given script.
  UpdateScriptHost fake_shell(const std::string& body) {
    const fs::path shell = write(root_ / "tools/bin/sh", "#!/bin/sh\n" + body);
    ::chmod(shell.c_str(), 0755);
    return UpdateScriptHost{.tools_root = root_ / "tools"};
  }

  static void set_acl(const fs::path& path, const std::string& entry) {
    ASSERT_EQ(std::system(("setfacl -m '" + entry + "' '" + path.string() + "'").c_str()), 0);
  }

  // The text of an operation killed at a limit of `limit`.
  static std::string timed_out(std::chrono::seconds limit) {
    return "The sensor did not respond within " + std::to_string(limit.count()) +
           " seconds. Check the background service and try again.";
  }

  // Runs `attempt` with an operation time limit of 2 s, and again with twice the time
  // whenever the operation was killed before it had reached what the case is about
  // (`attempt` says whether it had, and checks the kill itself every time): a loaded
  // machine may not start a program within a short limit, which proves nothing. False
  // when even the longest limit was too short.
  static bool killed_once_reached(const std::function<bool(std::chrono::seconds limit)>& attempt) {
    using namespace std::chrono_literals;
    for (std::chrono::seconds limit = 2s; limit <= 32s; limit *= 2) {
      SCOPED_TRACE("limit " + std::to_string(limit.count()) + " s");
      if (attempt(limit)) return true;
    }
    return false;
  }
};

}  // namespace kestrune::install::testing
