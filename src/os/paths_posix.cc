#include "os/paths.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "os/account_folders.h"
#include "os/shared_folders.h"

namespace kestrune::os {
namespace {

std::expected<std::filesystem::path, std::string> unknown() {
  return std::unexpected(std::string(kUnknownPath));
}

// The base folder to make this account's folders in, when this account may (the real
// folder when run as root).
std::expected<std::filesystem::path, std::string> own_folder(std::filesystem::path folder) {
  auto owned = check_folder_owner(folder);
  if (owned) return *owned;
  return std::unexpected(folder_refusal_text(owned.error(), "inspect"));
}

std::expected<std::filesystem::path, std::string> xdg_or_home(const char* variable, const char* fallback) {
  if (auto value = xdg_folder_variable(variable)) return own_folder(std::move(*value));
  auto home = home_dir();
  if (!home) {
    return home;
  }
  return own_folder(*home / fallback);
}

}  // namespace

std::string folder_refusal_text(const FolderRefusal& refusal, std::string_view verb) {
  const std::string account = account_text(::geteuid());
  if (refusal.error != 0) {
    return "Cannot " + std::string(verb) + " the folder " + refusal.folder.string() + " for " + account + ": " +
           std::strerror(refusal.error) + ".";
  }
  if (refusal.open) return "The folder " + refusal.folder.string() + " of " + account + " is open to other accounts.";
  return "The folder " + refusal.folder.string() + " belongs to the account " + account_text(refusal.owner) +
         ", not to " + account + ", the account running Kestrune: nothing is created in it.";
}

std::optional<std::string> inspection_refusal_text(const std::filesystem::path& path) {
  // From the top down: the first item that cannot be examined is where the fault lies.
  std::filesystem::path item = path.root_path();
  for (const std::filesystem::path& part : path.relative_path()) {
    if (part.empty()) continue;
    const std::filesystem::path folder = item;
    item /= part;
    struct stat st {};
    if (::lstat(item.c_str(), &st) == 0) continue;
    // A missing item, or one below a file: nothing further down exists.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    const int error = errno;
    // Refused a look at its name: the folder it is in keeps this account out.
    return folder_refusal_text(FolderRefusal{error == EACCES && !folder.empty() ? folder : item, 0, error}, "inspect");
  }
  return std::nullopt;
}

std::expected<HeldFolder, std::string> own_program_folder(const std::filesystem::path& base, const std::string& name) {
  auto held = make_folders(base);
  if (!held) return std::unexpected(folder_refusal_text(held.error()));
  return own_folder_within(*held, account_folder_name(*held, name));
}

std::expected<HeldFolder, std::string> own_folder_within(const HeldFolder& folder, const std::string& name) {
  auto own = own_folder_in(folder, name);
  if (!own) return std::unexpected(folder_refusal_text(own.error()));
  return std::move(*own);
}

std::string account_text(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
  }
  return std::to_string(uid);
}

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

std::expected<std::filesystem::path, std::string> cache_dir() {
  return xdg_or_home("XDG_CACHE_HOME", ".cache");
}

std::expected<std::filesystem::path, std::string> runtime_dir() {
  if (auto value = xdg_folder_variable("XDG_RUNTIME_DIR")) return own_folder(std::move(*value));
  return cache_dir();
}

std::expected<std::filesystem::path, std::string> current_exe() {
  std::error_code ec;
  // A program started through the dynamic loader by hand ("ld-linux-x86-64.so.2
  // PROGRAM"): /proc/self/exe is the loader, and the system loaded no loader for it
  // (AT_BASE is 0). The program is the file the loader ran, whose name the loader leaves
  // in AT_EXECFN, relative to the working folder the program started in.
  if (::getauxval(AT_BASE) == 0) {
    const char* ran = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (ran == nullptr || *ran == '\0') return unknown();
    auto path = std::filesystem::canonical(ran, ec);
    if (ec || !path.is_absolute()) return unknown();
    return path;
  }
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
