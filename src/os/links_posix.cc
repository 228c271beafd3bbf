/*
 * Answers link and existence questions for one path with lstat, which leaves a final link
 * unfollowed, or stat, which follows it; any failure counts as false.
 */
#include "os/links.h"

#include <sys/stat.h>

namespace kestrune::os {

bool entry_is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool entry_exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool entry_exists_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kestrune::os
