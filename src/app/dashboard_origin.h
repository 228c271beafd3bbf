#pragma once

// The dashboard address the page names, read as a browser reads it.

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrune::app {

inline constexpr std::string_view kNotAnOriginText =
    "The dashboard address must be an HTTP(S) server origin.";

// Parses `server_url` as a browser would (WHATWG URL rules, http and https only) and gives
// its serialisation when it is a bare origin: a host, no user name or password, the path
// "/", no query and no fragment. International host names are mapped by UTS #46 as the
// URL standard's "domain to ASCII" sets it (ICU: non-transitional, Bidi and joiner checks,
// no hyphen, length or STD3 checks).
Result<std::string> dashboard_origin(std::string_view server_url);

}  // namespace kestrune::app
