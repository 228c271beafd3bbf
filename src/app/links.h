#pragma once

// Handing targets to the desktop: the mail program, the browser, the file manager.
// Each failure is a fixed sentence that the page shows as it is. These may block:
// run them off the event-loop thread.

#include <string_view>

#include "common/result.h"

namespace kestrune::app {

inline constexpr std::string_view kSupportAddress = "support@kestrune.dev";
inline constexpr std::string_view kConsoleHost = "console.kestrune.dev";

// Opens a URL or a folder path; fails with exactly `failure_text`.
Status shell_open(std::string_view target, std::string_view failure_text);

// Opens "mailto:" and the support address.
Status open_support_mail();

// Opens the web console's connect page, after checking that `address` is exactly
// "https://" + host + "/connect/?request=" and a lower-case UUID.
Status open_google_sign_in(std::string_view address);

// Opens the folder of an existing configuration file given by its absolute path.
Status open_config_folder(std::string_view path);

}  // namespace kestrune::app
