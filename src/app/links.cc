/*
 * Hands checked targets to the desktop. shell_open rejects empty or NUL-containing targets. It
 * sends a target starting with '/' to os::open_folder and anything else to os::launch_uri, and it
 * turns either failure into the caller's fixed sentence. The three public openers each build or
 * validate their own target, then pass it through shell_open with their own failure text.
 */
#include "app/links.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "os/launch.h"

namespace kestrune::app {
namespace {

// open_google_sign_in compares addresses with this prefix byte for byte, so scheme and host must
// match exactly, case included.
std::string connect_prefix() { return "https://" + std::string(kConsoleHost) + "/connect/?request="; }

// Accepts only 36 characters with hyphens at indexes 8, 13, 18 and 23 and lower-case hex digits
// elsewhere; the version digit is not checked.
bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

Status shell_open(std::string_view target, std::string_view failure_text) {
  // A NUL would cut the target short on its way to the system.
  if (target.empty() || target.find('\0') != std::string_view::npos) {
    return fail(std::string(failure_text));
  }
  const auto opened = target.front() == '/' ? os::open_folder(std::filesystem::path(target))
                                            : os::launch_uri(target);
  if (!opened) {
    return fail(std::string(failure_text));
  }
  return {};
}

Status open_support_mail() {
  return shell_open("mailto:" + std::string(kSupportAddress),
                    "Could not open your email app. Email " + std::string(kSupportAddress) + " for support.");
}

Status open_google_sign_in(std::string_view address) {
  const std::string prefix = connect_prefix();
  // Requiring exactly prefix length plus 36 rejects trailing text such as "&next=x" before the
  // UUID check runs.
  if (!address.starts_with(prefix) || address.size() != prefix.size() + 36 ||
      !is_lower_uuid(address.substr(prefix.size()))) {
    return fail("Invalid Google sign-in address.");
  }
  return shell_open(address, "Could not open your browser. Retry Google sign-in.");
}

Status open_config_folder(std::string_view path) {
  const std::filesystem::path file{std::string(path)};
  struct stat st {};
  // stat follows symlinks, so a link to a regular file passes. Relative, missing, directory and
  // NUL-containing paths all get the same sentence.
  if (path.find('\0') != std::string_view::npos || !file.is_absolute() || ::stat(file.c_str(), &st) != 0 ||
      S_ISDIR(st.st_mode)) {
    return fail("Configuration file is unavailable.");
  }
  // The folder opened is the parent of the path as given, so for a symlink it is the link's own
  // folder, not the target's.
  return shell_open(file.parent_path().string(), "Could not open the configuration folder.");
}

}  // namespace kestrune::app
