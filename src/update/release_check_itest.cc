// The release-check developer tool against fixtures signed at test time.

#include <gtest/gtest.h>

#include <cstdio>

#include "update/signing_fixture.h"

namespace kestrune::update {
namespace {

using namespace testing;

// Code stays -1 when the pipe cannot be opened or the tool does not exit normally.
struct Output {
  int code = -1;
  std::string text;
};

// Runs the tool through the shell; every argument is a temporary path or a plain word.
Output release_check(const std::string& arguments) {
  // Stderr is discarded, so only stdout is compared. Arguments are pasted unquoted, which is why
  // they must be paths or plain words.
  const std::string command =
      std::string(KESTRUNE_TOOLS_DIR) + "/release-check " + arguments + " 2>/dev/null";
  Output out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  // Reads stdout to end of file before closing, so pclose does not cut the tool's output short.
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.text.append(buffer, n);
  }
  const int status = ::pclose(pipe);
  // A tool killed by a signal (for example, a crash on deep nesting) gives -1 and fails its
  // expected code.
  out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

TEST(ReleaseCheckTool, ValidAndTamperedFixtures) {
  ReleaseFixture f;
  const fs::path d = f.dir.path();
  const json manifest = f.manifest();
  write_file(d / "manifest.json", manifest.dump());
  json tampered = manifest;
  // Moves pub_date one second away from the signed published_at, so the manifest no longer agrees
  // with its metadata.
  tampered["pub_date"] = "2026-01-15T10:00:01Z";
  write_file(d / "tampered.json", tampered.dump());
  write_file(d / "installer.exe", f.installer);
  // Written as raw signature text, because the tool's --sig option takes the file form.
  write_file(d / "installer.minisig",
             sign_text(f.key, d, f.installer));  // the .minisig form, not base64
  // One extra byte, so the installer no longer matches its signature.
  write_file(d / "installer-changed.exe", f.installer + "x");
  // Two steps: 26 percent from the start time, then 100 percent after 24 hours. The rollout cases
  // expect threshold 2600 at the start and 0 one second before it.
  write_file(d / "policy.json",
             R"({"schema_version":1,"starts_at":"2026-03-01T00:00:00Z","paused":false,)"
             R"("steps":[{"after_hours":0,"percent":26},{"after_hours":24,"percent":100}]})");

  // A percent above 100 makes the policy invalid.
  write_file(d / "bad-policy.json",
             R"({"schema_version":1,"starts_at":"2026-03-01T00:00:00Z","paused":false,)"
             R"("steps":[{"after_hours":0,"percent":101}]})");

  // Outside text the tool must refuse without crashing: nesting deep enough to exhaust
  // the stack of any recursive copy (about 200 KB), and a NUL byte, which the JSON
  // library takes for the end of the text.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The deep array sits where the platforms object belongs.
  write_file(d / "deep-manifest.json", R"({"version":1,"platforms":)" + deep + "}");
  write_file(d / "deep-policy.json", R"({"schema_version":1,"steps":)" + deep + "}");
  // The three-argument constructor keeps the NUL, so the file is the valid manifest followed by
  // "\0{}".
  write_file(d / "nul-manifest.json", manifest.dump() + std::string("\0{}", 3));

  // The tool takes the key as a file path, unlike the library calls, which take base64 key text.
  const std::string key = " --key " + f.key.public_file.string();
  const std::string base = std::string(" --base ") + kBase + " ";
  const std::string digest = sha256_hex(f.installer);

  struct Case {
    std::string arguments;
    int code;
    std::string output;  // first line
  };
  // The second case omits --base, so the same valid manifest is rejected there. The bare
  // "verify-file" case expects exit 2 with no output, a code distinct from the refusals that exit
  // 1.
  const std::vector<Case> cases = {
      {"verify-manifest" + key + base + (d / "tampered.json").string(), 1,
       "The signed desktop release metadata is invalid. The current app was kept."},
      {"verify-manifest" + key + " " + (d / "manifest.json").string(), 1,
       "The signed desktop release metadata is invalid. The current app was kept."},
      {"verify-file" + key + " --sig " + (d / "installer.minisig").string() + " " +
           (d / "installer.exe").string(),
       0, digest},
      {"verify-file" + key + " --sig " + (d / "installer.minisig").string() + " --sha256 " +
           digest + " " + (d / "installer.exe").string(),
       0, digest},
      {"verify-file" + key + " --sig " + (d / "installer.minisig").string() + " --sha256 " +
           std::string(64, '0') + " " + (d / "installer.exe").string(),
       1, "The desktop installer does not match its signed publication. The current app was kept."},
      {"verify-file" + key + " --sig " + (d / "installer.minisig").string() + " " +
           (d / "installer-changed.exe").string(),
       1, "The update download or signature verification failed. The current app was kept."},
      {"rollout --policy " + (d / "policy.json").string() +
           " --version 2026.1.15+0a1b2c3 --id 0123456789abcdef0123456789abcdef --now 1772323200",
       0, R"({"bucket":2534,"included":true,"threshold":2600})"},
      {"rollout --policy " + (d / "policy.json").string() +
           " --version 2026.1.15+0a1b2c3 --id 0123456789abcdef0123456789abcdef --now 1772323199",
       0, R"({"bucket":2534,"included":false,"threshold":0})"},
      {"rollout --policy " + (d / "bad-policy.json").string() + " --version 1 --id x --now 0", 1,
       "The release rollout policy is invalid or unsupported. The current app was kept."},
      {"verify-file" + key, 2, ""},
      {"verify-manifest" + key + base + (d / "deep-manifest.json").string(), 1,
       "The signed desktop release metadata is invalid. The current app was kept."},
      {"verify-manifest" + key + base + (d / "nul-manifest.json").string(), 1,
       "The signed desktop release metadata is invalid. The current app was kept."},
      {"rollout --policy " + (d / "deep-policy.json").string() + " --version 1 --id x --now 0", 1,
       "The release rollout policy is invalid or unsupported. The current app was kept."},
  };
  for (const auto& c : cases) {
    const Output out = release_check(c.arguments);
    EXPECT_EQ(out.code, c.code) << c.arguments;
    // Compares only the first line; when there is no newline, find gives npos and substr keeps the
    // whole text.
    EXPECT_EQ(out.text.substr(0, out.text.find('\n')), c.output) << c.arguments;
  }

  // The valid manifest prints its release record.
  const Output out =
      release_check("verify-manifest" + key + base + (d / "manifest.json").string());
  ASSERT_EQ(out.code, 0) << out.text;
  // Parsing with exceptions off yields a discarded value on bad output, so the next assertion
  // fails instead of throwing.
  const json record = json::parse(out.text, nullptr, false);
  ASSERT_TRUE(record.is_object()) << out.text;
  EXPECT_EQ(record["version"], kVersion);
  EXPECT_EQ(record["sha256"], digest);
  EXPECT_EQ(record["layout"], 0);
  // The installer signature is printed exactly as the manifest gave it.
  EXPECT_EQ(record["signature"], manifest["platforms"]["windows-x86_64"]["signature"]);
}

}  // namespace
}  // namespace kestrune::update
