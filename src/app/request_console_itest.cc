// The request-console tool, run as a real process: it reads each line as the program
// reads the page's messages.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "common/testing.h"

namespace {

using namespace std::string_literals;

TEST(RequestConsole, ReadsLinesAsThePageIsRead) {
  const kestrune::testing::TempDir folder("request-console");
  ASSERT_FALSE(folder.path().empty());
  kestrune::testing::write_file(
      folder / "in.txt",
      "{\"request\":{\"action\":\"status\"}}\0{}\n"s
      "{\"request\":{\"action\":\"usage.summary\",\"days\":18446744073709551616}}\n");
  const std::string command = "'" + std::string(KESTRUNE_TOOLS_DIR) + "/request-console' --resources '" +
                              folder.path().string() + "' --data '" + folder.path().string() + "' < '" +
                              (folder / "in.txt").string() + "'";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(output,
            "{\"error\":\"Each line must be one JSON object.\"}\n"
            "{\"error\":\"invalid args `request` for command `sensor_request`: invalid value: integer "
            "`18446744073709551616`, expected u8\"}\n");
}

}  // namespace
