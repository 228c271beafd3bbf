#pragma once

#include <string_view>

namespace kestrune {

// The compiled-in build information: one line of JSON, members in record order
// (`version`, `source_commit`, `source_timestamp`, `built_at`, `desktop_edition`),
// one blank after every colon and comma.
std::string_view build_info_text();

// The program's release version, the `version` member of the build information.
std::string_view app_version();

}  // namespace kestrune
