#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrune::hook {

// Splits a Windows command line into arguments by the standard rules: the program name
// runs to the first blank outside quotes (quotes only toggle, backslashes are plain);
// in the rest, 2n backslashes before a quote give n and the quote toggles quoting,
// 2n+1 give n and a literal quote, "" inside quotes is one literal quote. An empty
// line gives `own_executable` alone. On Linux the kernel hands the arguments over
// already split; the Windows platform file uses this.
std::vector<std::string> split_command_line(std::string_view line, const std::string& own_executable);

// Quotes one argument so that split_command_line gives it back unchanged.
std::string quote_argument(std::string_view arg);

}  // namespace kestrune::hook
