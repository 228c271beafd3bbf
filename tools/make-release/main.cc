// make-release: publishes a signed release the way the maker's release server holds
// it, for tests and demonstrations against a local server.
//
//   make-release --key SECRET --version V --installer FILE --out DIR
//                [--base URL] [--policy FILE] [--published UNIX] [--build FILE]
//
// SECRET is a minisign secret key without a password (`minisign -G -W`); Debian's
// `minisign` signs with it. Writes DIR/rollout-v2.json and the installer under
// DIR/V/windows/ with its release file name, where DIR is served as the release
// base URL (default: the program's own release base). The policy file holds the
// manifest's `rollout` member; without it the release goes to everyone at once.
// --published sets the publication time (default: now). --build names the build
// information of the program the installer carries (what it prints for
// `--update-build-info`, with its publication members): the release then announces
// exactly that build, its version and publication time. Prints the manifest's path.

#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "os/files.h"
#include "update/minisign.h"
#include "update/release.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace kestrune::update;

constexpr const char* kUsage =
    "usage: make-release --key SECRET --version V --installer FILE --out DIR [--base URL] [--policy FILE]"
    " [--published UNIX] [--build FILE]\n";

int usage(const std::string& problem) {
  std::cerr << "make-release: " << problem << "\n" << kUsage;
  return 2;
}

int failure(const std::string& problem) {
  std::cerr << "make-release: " << problem << "\n";
  return 1;
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return kestrune::lower_hex(std::span<const unsigned char>(digest, length));
}

std::string utc_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Runs minisign to sign `file` into `file`.minisig; the secret key file's path is an
// argument (the key itself never is).
bool minisign_sign(const fs::path& secret, const fs::path& file, const std::string& trusted_comment) {
  std::vector<std::string> argv = {"minisign", "-S", "-s", secret.string(), "-m", file.string(),
                                   "-x", file.string() + ".minisig", "-t", trusted_comment};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, "minisign", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The signature text of `bytes` (written to `scratch` for minisign), not base64.
std::optional<std::string> sign(const fs::path& secret, const fs::path& scratch, const std::string& bytes,
                                const std::string& comment) {
  std::ofstream(scratch, std::ios::binary | std::ios::trunc) << bytes;
  const bool ok = minisign_sign(secret, scratch, comment);
  auto text = ok ? read_whole(scratch.string() + ".minisig") : std::nullopt;
  fs::remove(scratch);
  fs::remove(scratch.string() + ".minisig");
  return text;
}

// A 40-digit commit that begins with the version's build part.
std::string commit_of(const std::string& version) {
  const std::string short_commit = version.substr(version.find('+') + 1);
  return (short_commit + sha256_of(version)).substr(0, 40);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!arg.starts_with("--") || i + 1 >= argc) return usage("unexpected argument " + arg);
    options[arg.substr(2)] = argv[++i];
  }
  for (const char* name : {"key", "version", "installer", "out"}) {
    if (!options.contains(name)) return usage(std::string("missing --") + name);
  }
  const std::string version = options["version"];
  const auto plus = version.find('+');
  if (plus == std::string::npos || version.size() - plus - 1 < 7 || version.size() - plus - 1 > 40 ||
      !kestrune::is_lower_hex(version.substr(plus + 1))) {
    return usage("--version must be a build version such as 2026.12.1+0a1b2c3");
  }
  std::int64_t published = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  if (options.contains("published")) {
    const std::string& text = options["published"];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), published);
    if (ec != std::errc() || end != text.data() + text.size() || published <= 0) {
      return usage("--published takes whole seconds since 1970");
    }
  }
  const fs::path out = options["out"];
  const std::string base = options.contains("base") ? options["base"] : std::string(kReleaseBase);
  const auto installer = read_whole(options["installer"]);
  if (!installer) return failure("cannot read the installer " + options["installer"]);

  json rollout = {{"schema_version", 1},
                  {"starts_at", utc_text(published)},
                  {"paused", false},
                  {"steps", json::array({{{"after_hours", 0}, {"percent", 100}}})}};
  if (options.contains("policy")) {
    const auto text = read_whole(options["policy"]);
    if (!text) return failure("cannot read the policy " + options["policy"]);
    rollout = json::parse(*text, nullptr, false);
    if (rollout.is_discarded()) return failure("the policy is not JSON");
  }

  std::string commit = commit_of(version);
  std::string published_at = utc_text(published);
  json build = {{"version", version},
                {"source_commit", commit},
                {"source_timestamp", published - 3600},
                {"built_at", utc_text(published - 3600)},
                {"desktop_edition", "standard"},
                {"published_at", published_at},
                {"publication_timestamp", published}};
  if (options.contains("build")) {
    const auto text = read_whole(options["build"]);
    if (!text) return failure("cannot read the build information " + options["build"]);
    build = json::parse(*text, nullptr, false);
    if (!build.is_object() || build.value("version", "") != version || !build["source_commit"].is_string() ||
        !build["published_at"].is_string() || !build["publication_timestamp"].is_number_integer()) {
      return failure("the build information must be a published build of version " + version);
    }
    commit = build["source_commit"];
    published_at = build["published_at"];
    published = build["publication_timestamp"];
  }
  const std::string filename = installer_file_name(version, commit);
  const json metadata = {{"version", version},
                         {"commit", commit},
                         {"build", build},
                         {"schema", "kestrune.windows-release.v1"},
                         {"filename", filename},
                         {"sha256", sha256_of(*installer)},
                         {"windows_layout", 2}};
  const std::string metadata_text = metadata.dump();

  std::error_code ec;
  const fs::path folder = out / version / "windows";
  fs::create_directories(folder, ec);
  if (ec) return failure("cannot create " + folder.string());
  const fs::path secret = options["key"];
  const std::string comment = "timestamp:" + std::to_string(published) + "\tfile:";
  const auto metadata_signature = sign(secret, out / ".metadata", metadata_text, comment + "metadata.json");
  const auto installer_signature = sign(secret, out / ".installer", *installer, comment + filename);
  if (!metadata_signature || !installer_signature) return failure("minisign could not sign with " + secret.string());

  const json manifest = {{"version", version},
                         {"pub_date", published_at},
                         {"platforms",
                          {{"windows-x86_64",
                            {{"url", installer_url(base, version, filename)},
                             {"signature", encode_base64(*installer_signature)},
                             {"metadata", encode_base64(metadata_text)},
                             {"metadata_signature", encode_base64(*metadata_signature)}}}}},
                         {"rollout", rollout}};
  if (!kestrune::os::write_file_atomically(folder / filename, *installer) ||
      !kestrune::os::write_file_atomically(out / "rollout-v2.json", manifest.dump(1) + "\n")) {
    return failure("cannot write the release into " + out.string());
  }
  std::cout << (out / "rollout-v2.json").string() << "\n";
  return 0;
}
