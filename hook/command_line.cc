/*
 * Splits a Windows command line into arguments and quotes single arguments for it, so that
 * quote_argument's result read back by split_command_line gives the argument unchanged. The
 * program name is taken first by simpler rules, then the rest is walked with a quoted flag, a
 * has_arg flag and counting of backslash runs.
 */
#include "hook/command_line.h"

namespace kestrune::hook {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line, const std::string& own_executable) {
  std::vector<std::string> args;
  if (line.empty()) {
    args.push_back(own_executable);
    return args;
  }
  std::size_t i = 0;
  std::string name;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    char c = line[i];
    // In the program name a quote only toggles quoting and is dropped, and backslashes are copied
    // as they are, so C:\a\"b c"\hook.exe gives C:\a\b c\hook.exe.
    if (c == '"') {
      quoted = !quoted;
    } else if (is_blank(c) && !quoted) {
      break;
    } else {
      name.push_back(c);
    }
  }
  args.push_back(std::move(name));
  while (i < line.size() && is_blank(line[i])) ++i;

  std::string current;
  // has_arg lets a quoted empty pair make an empty argument when a blank follows, so h "" x gives
  // h, an empty string, and x.
  bool has_arg = false;
  quoted = false;
  while (i < line.size()) {
    char c = line[i];
    if (c == '\\') {
      std::size_t n = 0;
      while (i < line.size() && line[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Three backslashes before a quote give one backslash and a literal quote, while two give
        // one backslash and leave the quote to toggle quoting.
        current.append(n / 2, '\\');
        has_arg = true;
        if (n % 2 == 1) {
          current.push_back('"');
          ++i;
        }
        // For an even run the quote is handled by the next round.
      } else {
        current.append(n, '\\');
        has_arg = true;
      }
      continue;
    }
    if (c == '"') {
      has_arg = true;
      // Inside quotes, a doubled quote becomes one literal quote and quoting stays on.
      if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
        current.push_back('"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    if (is_blank(c) && !quoted) {
      if (has_arg) args.push_back(std::move(current));
      current.clear();
      has_arg = false;
      while (i < line.size() && is_blank(line[i])) ++i;
      continue;
    }
    current.push_back(c);
    has_arg = true;
    ++i;
  }
  // At the end only characters or an open quote make a last argument.
  if (!current.empty() || quoted) args.push_back(std::move(current));
  return args;
}

std::string quote_argument(std::string_view arg) {
  bool needs_quotes = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!needs_quotes) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

}  // namespace kestrune::hook
