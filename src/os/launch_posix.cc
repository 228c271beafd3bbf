#include "os/launch.h"

#include <gio/gio.h>

#include <cstdlib>

#include "os/process.h"

namespace kestrune::os {
namespace {

#ifdef KESTRUNE_TEST_BUILD
// Runs the test launcher when one is named; nothing when none is.
std::optional<std::expected<void, std::string>> run_test_launcher(std::string_view uri) {
  const char* program = std::getenv(kTestLauncherVariable);
  // An unset or empty variable falls through to the desktop handler.
  if (program == nullptr || program[0] == '\0') {
    return std::nullopt;
  }
  SpawnOptions options;
  options.program = program;
  options.args = {std::string(uri)};
  options.stdout_mode = Stdio::Null;
  auto child = spawn(options);
  if (!child) {
    return std::unexpected(child.error());
  }
  auto code = wait_exit(*child);
  if (!code) {
    return std::unexpected(code.error());
  }
  // A start or wait error keeps the process layer's text; any nonzero exit code becomes one fixed
  // text.
  if (*code != 0) {
    return std::unexpected(std::string("the launcher failed"));
  }
  return std::expected<void, std::string>();
}
#endif

}  // namespace

std::expected<void, std::string> launch_uri(std::string_view uri) {
#ifdef KESTRUNE_TEST_BUILD
  if (auto recorded = run_test_launcher(uri)) {
    return *recorded;
  }
#endif
  const std::string text(uri);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    return {};
  }
  // GIO may fail without setting an error, hence the fallback text; the message is copied before
  // the error is freed.
  std::string message = error != nullptr && error->message != nullptr ? error->message : "cannot open";
  if (error != nullptr) {
    g_error_free(error);
  }
  return std::unexpected(std::move(message));
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(folder.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr && error->message != nullptr ? error->message : "invalid path";
    if (error != nullptr) {
      g_error_free(error);
    }
    return std::unexpected(std::move(message));
  }
  auto result = launch_uri(uri);
  // The URI is owned here and freed after launch_uri, which copies it into its own string.
  g_free(uri);
  return result;
}

}  // namespace kestrune::os
