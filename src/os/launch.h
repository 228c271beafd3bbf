#pragma once

// Handing a target to the desktop: a web or mail link to its default handler, a
// folder to the file manager. Never through a shell.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrune::os {

// Opens `uri` with the desktop's default handler for its scheme. The failure is the
// system's text; callers show their own.
//
// In test builds, when the environment variable KESTRUNE_TEST_LAUNCHER names a
// program, that program is run instead with the URI as its one argument (standard
// streams on the null device) and waited for: exit code 0 counts as launched, any
// other code or a failed start as failure. Tests use it to record launches without
// a browser, mail program or file manager.
std::expected<void, std::string> launch_uri(std::string_view uri);

// Opens a folder in the file manager (its file:// URI through `launch_uri`).
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);

// The environment variable that names the test launcher.
inline constexpr const char* kTestLauncherVariable = "KESTRUNE_TEST_LAUNCHER";

}  // namespace kestrune::os
