/*
 * Integration tests for links.cc that send every launch to a shell script named by
 * os::kTestLauncherVariable. SetUp makes a fresh temporary directory and writes the script there.
 * The script appends its first argument to `launched` and fails once `refuse` exists, and TearDown
 * clears the variable and deletes the directory. Each test first checks the exact lines that
 * reached the script, so a rejected input that slipped through would appear as an extra line. It
 * then calls refuse() to check the failure sentence.
 */
#include "app/links.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "os/launch.h"

namespace kestrune::app {
namespace {

namespace fs = std::filesystem;

// Every launch goes to a recording script instead of a browser or mail program;
// it fails while the file `refuse` exists.
class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kestrune-links-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place in the pattern's buffer, giving each test its own
    // directory.
    dir_ = ::mkdtemp(pattern.data());
    const fs::path script = dir_ / "launcher";
    // The script ends with `[ ! -e refuse ]`, whose status becomes the script's exit status; this
    // is how refuse() makes a launch fail.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir_ / "launched").string()
                          << "'\n[ ! -e '" << (dir_ / "refuse").string() << "' ]\n";
    // owner_all includes execute permission, which the launcher needs to run the script.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv(os::kTestLauncherVariable, script.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(os::kTestLauncherVariable);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Returns the whole log, or an empty string when nothing was launched, because the script never
  // created the file.
  std::string launched() {
    std::ifstream in(dir_ / "launched");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void refuse() { std::ofstream(dir_ / "refuse") << ""; }

  fs::path dir_;
};

TEST_F(Links, SupportMail) {
  ASSERT_TRUE(open_support_mail().has_value());
  EXPECT_EQ(launched(), "mailto:support@kestrune.dev\n");
  refuse();
  EXPECT_EQ(open_support_mail().error(),
            "Could not open your email app. Email support@kestrune.dev for support.");
}

TEST_F(Links, GoogleSignInAddress) {
  const std::string prefix = "https://console.kestrune.dev/connect/?request=";
  const std::string uuid = "0f8e2c4a-1b3d-9e7f-a5c6-d2b4e6f8a0c1";  // any version digit
  struct Case {
    std::string address;
    bool accepted;
  };
  const Case cases[] = {
      {prefix + uuid, true},
      {prefix + uuid.substr(1), false},                           // 35 characters
      {prefix + uuid + "0", false},                               // 37 characters
      {prefix + "0F8E2C4A-1b3d-9e7f-a5c6-d2b4e6f8a0c1", false},   // upper case
      {prefix + "0f8e2c4a1-b3d-9e7f-a5c6-d2b4e6f8a0c1", false},   // hyphen moved
      {prefix + "0f8e2c4a-1b3d-9e7f-a5c6-d2b4e6f8a0cg", false},   // not hex
      {prefix + uuid + "&next=x", false},                         // extra member
      {"http://console.kestrune.dev/connect/?request=" + uuid, false},
      {"https://Console.kestrune.dev/connect/?request=" + uuid, false},
      {"https://console.kestrune.dev.evil.example/connect/?request=" + uuid, false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto result = open_google_sign_in(c.address);
    if (c.accepted) {
      EXPECT_TRUE(result.has_value()) << c.address;
    } else {
      ASSERT_FALSE(result.has_value()) << c.address;
      EXPECT_EQ(result.error(), "Invalid Google sign-in address.") << c.address;
    }
  }
  // Refused addresses never reach the launcher.
  EXPECT_EQ(launched(), prefix + uuid + "\n");
  refuse();
  EXPECT_EQ(open_google_sign_in(prefix + uuid).error(), "Could not open your browser. Retry Google sign-in.");
}

TEST_F(Links, ConfigFolder) {
  fs::create_directories(dir_ / "config dir");
  std::ofstream(dir_ / "config dir" / "guardrails.yaml") << "x";
  fs::create_symlink(dir_ / "config dir" / "guardrails.yaml", dir_ / "linked.yaml");
  for (const std::string& bad :
       {std::string("relative/guardrails.yaml"), (dir_ / "config dir").string(), (dir_ / "missing.yaml").string(),
        std::string(""), (dir_ / "config dir" / "guardrails.yaml").string() + std::string("\0x", 2)}) {
    EXPECT_EQ(open_config_folder(bad).error(), "Configuration file is unavailable.") << bad;
  }
  EXPECT_EQ(launched(), "");

  ASSERT_TRUE(open_config_folder((dir_ / "config dir" / "guardrails.yaml").string()).has_value());
  // The symlink lives directly in dir_, so its folder is dir_ itself, giving the second expected
  // line below.
  ASSERT_TRUE(open_config_folder((dir_ / "linked.yaml").string()).has_value());
  const std::string folder_uri = "file://" + (dir_ / "config%20dir").string() + "\n";
  EXPECT_EQ(launched(), folder_uri + "file://" + dir_.string() + "\n");
  refuse();
  EXPECT_EQ(open_config_folder((dir_ / "config dir" / "guardrails.yaml").string()).error(),
            "Could not open the configuration folder.");
}

TEST_F(Links, ShellOpenPassesTheCallersText) {
  ASSERT_TRUE(shell_open("http://127.0.0.1:4100/", "Could not open your browser.").has_value());
  EXPECT_EQ(launched(), "http://127.0.0.1:4100/\n");
  // Length 10 keeps the embedded NUL in the target; shell_open rejects it before launching, so
  // launched() still holds only the first line.
  EXPECT_EQ(shell_open(std::string("http://a\0b", 10), "Could not open your browser.").error(),
            "Could not open your browser.");
  refuse();
  EXPECT_EQ(shell_open("http://127.0.0.1:4100/", "Could not open your browser.").error(),
            "Could not open your browser.");
}

}  // namespace
}  // namespace kestrune::app
