#include "os/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kestrune::os {
namespace {

std::expected<std::filesystem::path, std::string> unknown() {
  return std::unexpected(std::string(kUnknownPath));
}

std::expected<std::filesystem::path, std::string> xdg_or_home(const char* variable, const char* fallback) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  auto home = home_dir();
  if (!home) {
    return home;
  }
  return *home / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return unknown();
}

std::expected<std::filesystem::path, std::string> local_app_data_dir() {
  return xdg_or_home("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
  return xdg_or_home("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty() || !path.is_absolute()) {
    return unknown();
  }
  return path;
}

std::expected<std::filesystem::path, std::string> resource_dir() {
  auto exe = current_exe();
  if (!exe) {
    return exe;
  }
  return exe->parent_path();
}

}  // namespace kestrune::os
