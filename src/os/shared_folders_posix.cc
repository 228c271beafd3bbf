#include "os/shared_folders.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "os/file_read.h"

namespace kestrune::os {

namespace {

// The local account and group files, and the name service's choice of sources.
constexpr const char* kPasswdFile = "/etc/passwd";
constexpr const char* kGroupFile = "/etc/group";
constexpr const char* kNsswitchFile = "/etc/nsswitch.conf";
// Far above the largest local databases in use; a larger one gives no verdict.
constexpr std::uint64_t kDatabaseLimit = 64ull << 20;
// An access list holds a few entries; the kernel allows some thousands at most.
constexpr std::size_t kAccessListLimit = 64 * 1024;

// The sources whose every account and group is in the local files (or, for systemd,
// whose own accounts never take another account's group).
bool complete_source(std::string_view source) {
  return source == "files" || source == "compat" || source == "systemd";
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Each entry line of a colon-separated database file, as the name service reads it:
// leading blanks skipped, empty lines and comments left out.
template <typename Each>
bool each_entry(const char* file, Each&& each) {
  auto text = read_regular_file(file, kDatabaseLimit, FinalLink::Follow);
  if (!text) return false;
  if (text->find('\0') != std::string::npos) return false;
  for (std::string_view line : split(*text, '\n')) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (!each(line)) return false;
  }
  return true;
}

// True when the name service takes `database` from complete sources only (above). A
// missing configuration, or a database it does not name, means the local files.
bool from_complete_sources(std::string_view database) {
  auto text = read_regular_file(kNsswitchFile, kDatabaseLimit, FinalLink::Follow);
  if (!text) return text.error().not_found();
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (std::string_view line : split(*text, '\n')) {
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    while (!key.empty() && blank(key.front())) key.remove_prefix(1);
    while (!key.empty() && blank(key.back())) key.remove_suffix(1);
    if (key != database) continue;
    bool in_action = false;
    for (std::string_view word : split(line.substr(colon + 1), ' ')) {
      for (std::string_view token : split(word, '\t')) {
        if (!token.empty() && token.back() == '\r') token.remove_suffix(1);
        if (token.empty()) continue;
        // Actions in brackets ("[NOTFOUND=return]") name no source.
        if (in_action || token.front() == '[') {
          in_action = token.back() != ']';
          continue;
        }
        if (!complete_source(token)) return false;
      }
    }
    return true;
  }
  return true;
}

// The names of the account `uid`, from the password file and the name service.
std::set<std::string, std::less<>> account_names(uid_t uid) {
  std::set<std::string, std::less<>> names;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found != nullptr && found->pw_name != nullptr) names.insert(found->pw_name);
  return names;
}

}  // namespace

bool group_is_private(gid_t gid, uid_t uid) {
  if (gid == 0) return false;
  if (!from_complete_sources("passwd") || !from_complete_sources("group")) return false;
  auto names = account_names(uid);
  // No other account has the group as its primary group; every name of this account
  // counts as its own.
  bool shared = false;
  const bool read_accounts = each_entry(kPasswdFile, [&](std::string_view line) {
    // Entries that bring in accounts of a directory service ("+", "-") hide them.
    if (line.front() == '+' || line.front() == '-') return false;
    const auto fields = split(line, ':');
    if (fields.size() < 4) return true;  // the name service skips such a line as well
    const auto account = number(fields[2]);
    const auto group = number(fields[3]);
    if (!account || !group) return true;
    if (*account == uid) {
      names.insert(std::string(fields[0]));
    } else if (*group == gid) {
      shared = true;
    }
    return true;
  });
  if (!read_accounts || shared) return false;
  const auto only_own = [&](std::string_view members) {
    for (std::string_view member : split(members, ',')) {
      if (!member.empty() && !names.contains(member)) return false;
    }
    return true;
  };
  // Every entry of the group file with this number, as a second entry with the same
  // number adds its members too.
  const bool read_groups = each_entry(kGroupFile, [&](std::string_view line) {
    if (line.front() == '+' || line.front() == '-') return false;
    const auto fields = split(line, ':');
    if (fields.size() < 4) return true;
    const auto group = number(fields[2]);
    if (group && *group == gid && !only_own(fields[3])) shared = true;
    return true;
  });
  if (!read_groups || shared) return false;
  // The name service's own entry, which must exist: a group nobody can look up gives
  // no verdict.
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  group entry{};
  group* found = nullptr;
  int error = 0;
  while ((error = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
         buffer.size() < (1u << 24))
    buffer.resize(buffer.size() * 2);
  if (error != 0 || found == nullptr) return false;
  for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (!names.contains(std::string_view(*member))) return false;
  }
  return true;
}

namespace {

// The entries of a POSIX access list as the kernel keeps it in the attribute
// "system.posix_acl_access": a version, then tag, permissions and id for each entry.
constexpr std::uint32_t kAccessListVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclWrite = 0x02;

struct AccessList {
  bool present = false;
  bool others_write = false;  // a named account or group may write
  bool group_writes = true;   // the owning group may write (under the mask)
};

// The folder's access list; nullopt when it cannot be read.
std::optional<AccessList> access_list(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> bytes(kAccessListLimit);
  const ssize_t size = ::getxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
  AccessList list;
  if (size < 0) {
    // No list, or a file system that keeps none: the mode bits say everything.
    if (errno == ENODATA || errno == ENOTSUP) return list;
    return std::nullopt;
  }
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8); };
  const auto u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  const std::size_t length = static_cast<std::size_t>(size);
  if (length < 4 || (length - 4) % 8 != 0 || u32(0) != kAccessListVersion) return std::nullopt;
  list.present = true;
  for (std::size_t at = 4; at < length; at += 8) {
    const std::uint16_t tag = u16(at);
    const bool writes = (u16(at + 2) & kAclWrite) != 0;
    if (tag == kAclGroupObj) list.group_writes = writes;
    // Any named group lets its members in; a named account other than the owner, that one.
    if (writes && (tag == kAclGroup || (tag == kAclUser && u32(at + 4) != ::geteuid()))) list.others_write = true;
  }
  return list;
}

}  // namespace

bool closed_to_others(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) return false;
  // The group bits are the owning group's, or with an access list its mask, which
  // bounds every named entry and the owning group: without their write bit, nobody
  // but the owner writes.
  if ((st.st_mode & S_IWGRP) == 0) return true;
  const auto list = access_list(fd);
  if (!list || list->others_write) return false;
  return !list->group_writes || group_is_private(st.st_gid, st.st_uid);
}

std::string account_folder_name(const HeldFolder& base, const std::string& name) {
  if (closed_to_others(base.fd())) return name;
  return name + "-" + std::to_string(::geteuid());
}

std::expected<HeldFolder, FolderRefusal> own_folder_in(const HeldFolder& base, const std::string& name,
                                                       bool private_only) {
  const std::filesystem::path folder = base.path() / name;
  if (::mkdirat(base.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(FolderRefusal{folder, 0, errno});
  const int fd = ::openat(base.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link or a file in the folder's place is refused like any other folder not ours.
    const int error = errno;
    struct stat st {};
    if (::fstatat(base.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_uid != ::geteuid())
      return std::unexpected(FolderRefusal{folder, st.st_uid, 0});
    return std::unexpected(FolderRefusal{folder, 0, error});
  }
  HeldFolder held(folder, fd);
  struct stat st {};
  if (::fstat(held.fd(), &st) != 0) return std::unexpected(FolderRefusal{folder, 0, errno});
  if (st.st_uid != ::geteuid()) return std::unexpected(FolderRefusal{folder, st.st_uid, 0});
  if (private_only ? (st.st_mode & 077) != 0 : !closed_to_others(held.fd()))
    return std::unexpected(FolderRefusal{folder, st.st_uid, 0, true});
  return held;
}

}  // namespace kestrune::os
