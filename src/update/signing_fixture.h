#pragma once

// Test fixtures for signed releases, made with Debian's `minisign` program: key
// pairs are generated per run in a temporary folder that is removed afterwards.
// Included by tests only.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/testing.h"
#include "update/minisign.h"
#include "update/release.h"

namespace kestrune::update::testing {

namespace fs = std::filesystem;
using nlohmann::json;

using kestrune::testing::read_file;
using kestrune::testing::run_quietly;
using kestrune::testing::TempDir;
using kestrune::testing::write_file;

// A minisign key pair without password.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;

  // The key text the verifications take: base64 of the public key file.
  std::string key_text() const { return encode_base64(read_file(public_file)); }
};

inline KeyPair make_key_pair(const fs::path& folder, const std::string& name) {
  KeyPair pair{folder / (name + ".pub"), folder / (name + ".key")};
  EXPECT_EQ(run_quietly({"minisign", "-G", "-W", "-f", "-p", pair.public_file.string(), "-s",
                 pair.secret_file.string()}),
            0)
      << "minisign -G";
  return pair;
}

// Signs `content` and returns the signature file's text (not base64).
inline std::string sign_text(const KeyPair& key, const fs::path& folder, std::string_view content,
                             bool legacy = false) {
  const fs::path file = folder / "to-sign";
  const fs::path signature = folder / "to-sign.minisig";
  write_file(file, content);
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.secret_file.string(), "-m",
                                   file.string(), "-x", signature.string(), "-t",
                                   "timestamp:1768471200\tfile:to-sign"};
  if (legacy) {
    argv.push_back("-l");
  }
  EXPECT_EQ(run_quietly(argv), 0) << "minisign -S";
  return read_file(signature);
}

inline std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return lower_hex(digest);
}

inline constexpr const char* kVersion = "2026.1.15+0a1b2c3";
inline constexpr const char* kCommit = "0a1b2c3d4e5f60718293a4b5c6d7e8f901234567";
inline constexpr const char* kPublishedAt = "2026-01-15T10:00:00Z";
inline constexpr std::int64_t kPublicationTimestamp = 1768471200;
inline constexpr const char* kBase = "https://releases.example.test/kestrune";

// The build information compiled into a published release.
inline json published_build() {
  return {{"version", kVersion},
          {"source_commit", kCommit},
          {"source_timestamp", 1768400000},
          {"built_at", "2026-01-14T12:00:00Z"},
          {"desktop_edition", "standard"},
          {"published_at", kPublishedAt},
          {"publication_timestamp", kPublicationTimestamp}};
}

// The build information of the running, unpublished program.
inline json running_build() {
  return {{"version", "2026.1.1+1111111"},
          {"source_commit", "1111111" + std::string(33, '2')},
          {"source_timestamp", 1767000000},
          {"built_at", "2026-01-01T00:00:00Z"},
          {"desktop_edition", "standard"}};
}

// The pending update of a release of `build` whose installer holds `installer`, as
// the program whose build information is `previous` staged it: the manifest and its
// metadata (with `windows_layout` when `layout` is not 0) are signed with `key` and
// verified as the updater verifies them.
inline Pending signed_pending(const KeyPair& key, const fs::path& folder, std::string_view installer,
                              const json& build, const json& previous, std::uint64_t layout = 0) {
  const std::string version = build["version"];
  const std::string commit = build["source_commit"];
  const std::string filename = installer_file_name(version, commit);
  json metadata = {{"version", version},   {"commit", commit},
                   {"build", build},       {"schema", "kestrune.windows-release.v1"},
                   {"filename", filename}, {"sha256", sha256_hex(installer)}};
  if (layout != 0) metadata["windows_layout"] = layout;
  const std::string text = metadata.dump();
  const json manifest = {
      {"version", version},
      {"pub_date", build["published_at"]},
      {"platforms",
       {{"windows-x86_64",
         {{"url", installer_url(kBase, version, filename)},
          {"signature", encode_base64(sign_text(key, folder, installer))},
          {"metadata", encode_base64(text)},
          {"metadata_signature", encode_base64(sign_text(key, folder, text))}}}}}};
  auto release = verify_release_manifest(manifest, key.key_text(), kBase);
  EXPECT_TRUE(release) << (release ? std::string() : release.error());
  Pending pending;
  if (release) pending.release = *release;
  pending.previous = previous;
  return pending;
}

// One signed release: an installer, its metadata document and the manifest that
// announces it. Change the parts, then call `manifest()` to sign and assemble.
struct ReleaseFixture {
  TempDir dir;
  KeyPair key = make_key_pair(dir.path(), "release");
  std::string installer = std::string(200000, 'x') + "installer bytes";
  json metadata = {{"version", kVersion},
                   {"commit", kCommit},
                   {"build", published_build()},
                   {"schema", "kestrune.windows-release.v1"},
                   {"filename", installer_file_name(kVersion, kCommit)},
                   {"sha256", sha256_hex(installer)}};

  std::string installer_signature() { return encode_base64(sign_text(key, dir.path(), installer)); }

  json manifest(std::string_view metadata_text, std::string_view metadata_signature) {
    return {{"version", kVersion},
            {"pub_date", kPublishedAt},
            {"platforms",
             {{"windows-x86_64",
               {{"url", installer_url(kBase, kVersion, installer_file_name(kVersion, kCommit))},
                {"signature", installer_signature()},
                {"metadata", encode_base64(metadata_text)},
                {"metadata_signature", encode_base64(metadata_signature)}}}}},
            {"rollout",
             {{"schema_version", 1},
              {"starts_at", "2026-01-15T10:00:00Z"},
              {"paused", false},
              {"steps", json::array({{{"after_hours", 0}, {"percent", 100}}})}}}};
  }

  json manifest(bool legacy = false) {
    const std::string text = metadata.dump();
    return manifest(text, sign_text(key, dir.path(), text, legacy));
  }
};

}  // namespace kestrune::update::testing
