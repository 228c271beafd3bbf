#pragma once

// A FUSE folder for tests: bindfs over a folder of the test's own, mounted for the life
// of the object. Like many network and encrypted home folders, it cannot exchange two
// names or move one without replacing (renameat2 flags give EINVAL). Included by tests
// only. A machine may have no FUSE (a container without /dev/fuse, or one that refuses
// the mount): `lacking()` says so, and the test skips with `why_not()`; a mount that
// fails where FUSE is there is the test's failure.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "os/process.h"

namespace kestrune::testing {

namespace fs = std::filesystem;

class FuseFolder {
 public:
  FuseFolder(const fs::path& backing, const fs::path& at) : at_(at) {
    fs::create_directories(backing);
    fs::create_directories(at);
    const fs::path bindfs = "/usr/bin/bindfs";
    if (::access(bindfs.c_str(), X_OK) != 0 || ::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "no bindfs or /dev/fuse here";
      lacking_ = true;
      return;
    }
    os::SpawnOptions options;
    options.program = bindfs.string();
    // Removed files go at once, as on other file systems (not hidden while open).
    options.args = {"-f", "-o", ::geteuid() == 0 ? "allow_other,hard_remove" : "hard_remove", backing.string(),
                    at.string()};
    options.stdout_mode = os::Stdio::Null;
    options.stderr_mode = os::Stdio::Null;
    auto child = os::spawn(options);
    if (!child) {
      why_not_ = "bindfs did not start";
      return;
    }
    daemon_ = std::move(*child);
    // Mounted once the folder is of another file system than its parent.
    struct stat parent {}, here {};
    ::stat(at.parent_path().c_str(), &parent);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::stat(at.c_str(), &here) == 0 && here.st_dev == parent.st_dev) {
      auto ended = os::poll_exit(daemon_);
      if (ended && ended->has_value()) {
        // bindfs gives up at once where the system refuses it a FUSE mount.
        why_not_ = "this machine refuses a FUSE mount (bindfs ended without mounting)";
        lacking_ = true;
        return;
      }
      if (!ended || std::chrono::steady_clock::now() >= deadline) {
        why_not_ = "bindfs did not mount";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mounted_ = true;
  }
  ~FuseFolder() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    if (daemon_.pid > 0) {
      ::kill(daemon_.pid, SIGTERM);
      (void)os::wait_exit(daemon_);
    }
  }
  bool mounted() const { return mounted_; }
  bool lacking() const { return lacking_; }
  const std::string& why_not() const { return why_not_; }

 private:
  fs::path at_;
  os::Child daemon_;
  bool mounted_ = false;
  bool lacking_ = false;
  std::string why_not_;
};

}  // namespace kestrune::testing
