#pragma once

// Link checks on a single path component.

#include <filesystem>

namespace kestrune::os {

// True when the path's own directory entry (its last component, not followed) can
// be read and is a symbolic link. Links in the folders above it are followed and not
// examined; an entry that cannot be read (missing, no access) is no link.
bool entry_is_link(const std::filesystem::path& path);

// True when the path's own directory entry can be read, a link in the last component
// not followed (a dangling link exists).
bool entry_exists_nofollow(const std::filesystem::path& path);

// True when the entry can be read with links followed (a dangling link does not
// exist).
bool entry_exists_followed(const std::filesystem::path& path);

}  // namespace kestrune::os
