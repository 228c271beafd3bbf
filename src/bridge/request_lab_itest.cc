// The request-lab tool, run as a real process: one answer line per input line.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/testing.h"

namespace {

// Writes the input to a file in a temporary folder, runs the built request-lab tool through the
// shell with that file as standard input, and gathers everything it prints. A tool that exits
// abnormally or with a nonzero code gets "[exit status N]" appended, N being the raw wait status
// from pclose, so the expected text alone matches only a clean exit.
std::string run_lab(const std::string& input) {
  const kestrune::testing::TempDir folder("request-lab");
  // A fixed text instead of a thrown error makes the comparison below fail with a readable cause.
  if (folder.path().empty()) return "cannot make a folder";
  const std::filesystem::path in = folder / "in.txt";
  kestrune::testing::write_file(in, input);
  const std::string command = std::string("'") + KESTRUNE_TOOLS_DIR + "/request-lab' < '" + in.string() + "'";
  std::string output;
  // If the process cannot be started, the output stays empty and the comparison fails.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "[exit status " + std::to_string(status) + "]";
  }
  return output;
}

// Ten input lines give ten answer lines, and the last input line has no final line feed. A
// carriage return before the line feed still gives a read. An empty line, two values on one line,
// bytes ahead of the JSON, a very deeply nested array and a NUL inside a line are each refused as
// not one JSON value. `desktop.support` passes the reader and is refused for meaning.
TEST(RequestLab, AnswersEachLine) {
  using namespace std::string_literals;
  const std::string input =
      "{\"action\":\"usage.summary\",\"days\":7}\n"
      "[\"usage.summary\",300]\r\n"
      "\n"
      "{\"action\":\"desktop.support\"}\n"
      "{\"action\":\"status\"} {\"action\":\"status\"}\n"
      "\xEF\xBB\xBF{\"action\":\"status\"}\n" +
      std::string(100000, '[') + "\n" +
      "{\"action\":\"status\"}\0{\"action\":\"setup\"}\n"s +  // a NUL byte does not end the line
      "{\"action\":\"usage.summary\",\"days\":18446744073709551616}\n" +
      "{\"action\":\"setup\"}";  // no final line feed
  EXPECT_EQ(run_lab(input),
            "OK {\"action\":\"usage.summary\",\"params\":{\"days\":7}}\n"
            "ERR invalid value: integer `300`, expected u8\n"
            "ERR the line is not one JSON value\n"
            "ERR Support must be handled by the desktop app.\n"
            "ERR the line is not one JSON value\n"
            "ERR the line is not one JSON value\n"
            "ERR the line is not one JSON value\n"
            "ERR the line is not one JSON value\n"
            "ERR invalid value: integer `18446744073709551616`, expected u8\n"
            "OK {\"action\":\"desktop.update.setup\"}\n");
}

}  // namespace
