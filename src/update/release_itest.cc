/*
 * Tests release verification with fixtures signed at test time. ManifestMutations runs a table of
 * rows: each edits a fresh copy of the metadata before signing, or the manifest and key after
 * signing, and expects either a verified record that matches the fixture or the invalid-release
 * text. SelectOfferedUpdate changes one part of a matching offer or the running build per case.
 * StoredReleaseVerifiesAgain round-trips a Release through the state file, re-verifies it, then
 * checks that edited copies and another key fail. The last tests pin the installer name, the URL
 * joining and the size and form of the built-in key.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include <functional>

#include "update/signing_fixture.h"

namespace kestrune::update {
namespace {

using namespace testing;

// operator[] creates "platforms" and the platform entry when they are missing.
json& platform(json& manifest) { return manifest["platforms"]["windows-x86_64"]; }

std::string decoded(const json& base64_text) {
  // Text that is not valid base64 decodes to an empty string.
  return decode_base64(base64_text.get<std::string>()).value_or("");
}

// Replaces the line that starts with `prefix` in a minisign text.
std::string replace_line(std::string text, std::string_view prefix, std::string_view line) {
  // Searching for "\n" + prefix matches only at a line start; the +1 puts `start` on the prefix
  // itself, and the line is replaced up to its newline.
  const auto start = text.find("\n" + std::string(prefix)) + 1;
  const auto end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

// A public key text with `id_from`'s key id but `bytes_from`'s key.
std::string key_with_foreign_bytes(const KeyPair& id_from, const KeyPair& bytes_from) {
  // Decodes the second line of a public key file, the base64 key line.
  auto line = [](const KeyPair& k) {
    const std::string text = read_file(k.public_file);
    const auto start = text.find('\n') + 1;
    return *decode_base64(text.substr(start, text.find('\n', start) - start));
  };
  std::string raw = line(bytes_from);
  // Copies the id_from key's bytes 2 to 9 into the bytes_from key, which, per the comment above,
  // is the key-id range.
  raw.replace(2, 8, line(id_from).substr(2, 8));
  // Rewraps the mixed key as a two-line text and then encodes it again, giving the same base64
  // form as key_text().
  return encode_base64("untrusted comment: minisign public key\n" + encode_base64(raw) + "\n");
}

// edit_metadata runs before the manifest is built, so its change is inside what gets signed.
// edit_manifest runs after signing and may also replace the key. legacy is passed to f.manifest.
struct Row {
  std::string label;
  std::function<void(json& metadata)> edit_metadata;
  std::function<void(json& manifest, std::string& key)> edit_manifest;
  const char* expected;  // nullptr: verifies
  bool legacy = false;
};

TEST(SignedRelease, ManifestMutations) {
  ReleaseFixture f;
  const KeyPair other = make_key_pair(f.dir.path(), "other");
  auto none = [](json&) {};
  auto keep = [](json&, std::string&) {};
  auto set_build = [](const char* name, json value) {
    return [=](json& m) { m["build"][name] = value; };
  };
  auto set_meta = [](const char* name, json value) {
    return [=](json& m) { m[name] = value; };
  };
  auto set_platform = [](const char* name, json value) {
    return [=](json& m, std::string&) { platform(m)[name] = value; };
  };
  const char* invalid = kInvalidReleaseText;
  // One character over the 65536 limit.
  const std::string long_text(65537, 'A');

  const std::vector<Row> rows = {
      {"valid", none, keep, nullptr},
      {"legacy-signed metadata", none, keep, nullptr, true},
      {"tampered metadata", none,
       [](json& m, std::string&) {
         std::string bytes = decoded(platform(m)["metadata"]);
         // Capitalizes the first "standard" in the decoded metadata, so the bytes differ from what
         // was signed.
         bytes[bytes.find("standard")] = 'S';
         platform(m)["metadata"] = encode_base64(bytes);
       },
       invalid},
      {"signed by another key", none,
       [&](json& m, std::string&) {
         // A genuine signature over the same metadata, but made by a key the verifier was not
         // given.
         platform(m)["metadata_signature"] =
             encode_base64(sign_text(other, f.dir.path(), decoded(platform(m)["metadata"])));
       },
       invalid},
      {"key with the same id but other key bytes", none,
       [&](json&, std::string& key) { key = key_with_foreign_bytes(f.key, other); }, invalid},
      {"edited trusted comment", none,
       [](json& m, std::string&) {
         // Keeps the signature lines and changes only the trusted comment, which must therefore be
         // covered by the check.
         platform(m)["metadata_signature"] = encode_base64(replace_line(
             decoded(platform(m)["metadata_signature"]), "trusted comment: ",
             "trusted comment: timestamp:1768471201\tfile:to-sign"));
       },
       invalid},
      {"signature text not base64", none, set_platform("metadata_signature", "not base64!"),
       invalid},
      {"key text unpadded", none,
       [](json&, std::string& key) {
         while (key.ends_with('=')) key.pop_back();
       },
       invalid},
      {"metadata text of 65537 bytes", none, set_platform("metadata", long_text), invalid},
      {"signature text of 65537 bytes", none, set_platform("metadata_signature", long_text),
       invalid},
      {"key text of 65537 bytes", none, [&](json&, std::string& key) { key = long_text; },
       invalid},
      {"metadata not an object", [](json& m) { m = json::array({m}); }, keep, invalid},
      {"no platform", none, [](json& m, std::string&) { m["platforms"].erase("windows-x86_64"); },
       invalid},
      {"layout 2", set_meta("windows_layout", 2), keep, nullptr},
      {"layout 3", set_meta("windows_layout", 3), keep, invalid},
      {"layout -1", set_meta("windows_layout", -1), keep, invalid},
      {"layout 2.0", set_meta("windows_layout", 2.0), keep, invalid},
      {"layout null", set_meta("windows_layout", nullptr), keep, invalid},
      {"schema in other case", set_meta("schema", "Kestrune.windows-release.v1"), keep, invalid},
      {"schema of another version", set_meta("schema", "kestrune.windows-release.v2"), keep,
       invalid},
      {"version without build suffix",
       [](json& m) {
         // Both versions change, so manifest and metadata still agree and only the missing '+'
         // suffix is left to refuse.
         m["version"] = "2026.1.15";
         m["build"]["version"] = "2026.1.15";
       },
       [](json& m, std::string&) { m["version"] = "2026.1.15"; }, invalid},
      {"manifest version differs", none,
       [](json& m, std::string&) { m["version"] = "2026.1.15+0a1b2c4"; }, invalid},
      {"build commit differs from commit",
       set_build("source_commit", "0a1b2c3" + std::string(33, 'f')), keep, invalid},
      {"build version differs", set_build("version", "2026.1.16+0a1b2c3"), keep, invalid},
      {"unpublished build",
       [](json& m) {
         // Both fields are removed, so the row is refused even before the timestamp comparison.
         m["build"].erase("published_at");
         m["build"].erase("publication_timestamp");
       },
       keep, invalid},
      {"pub_date in another offset", none,
       [](json& m, std::string&) { m["pub_date"] = "2026-01-15T12:00:00+02:00"; }, nullptr},
      {"pub_date another instant", none,
       [](json& m, std::string&) { m["pub_date"] = "2026-01-15T10:00:01Z"; }, invalid},
      {"pub_date not a date", none, [](json& m, std::string&) { m["pub_date"] = "yesterday"; },
       invalid},
      {"published_at with zero fraction",
       set_build("published_at", "2026-01-15T10:00:00.000Z"), keep, nullptr},
      {"published_at half a second later",
       set_build("published_at", "2026-01-15T10:00:00.5Z"),
       [](json& m, std::string&) { m["pub_date"] = "2026-01-15T10:00:00.5Z"; }, invalid},
      {"published_at on 30 February", set_build("published_at", "2026-02-30T10:00:00Z"),
       [](json& m, std::string&) { m["pub_date"] = "2026-02-30T10:00:00Z"; }, invalid},
      // The one rule for every timestamp of the release: no leap second, "T" and "Z"
      // in capitals, as the rollout's start is read.
      {"published_at on a leap second", set_build("published_at", "2026-01-15T09:59:60Z"), keep, invalid},
      {"published_at in lower case", set_build("published_at", "2026-01-15t10:00:00z"), keep, invalid},
      {"pub_date in lower case", none, [](json& m, std::string&) { m["pub_date"] = "2026-01-15t10:00:00z"; },
       invalid},
      {"publication_timestamp one second off",
       set_build("publication_timestamp", kPublicationTimestamp + 1), keep, invalid},
      {"publication_timestamp with exponent", set_build("publication_timestamp", 1.7684712e9),
       keep, invalid},
      {"filename differs", set_meta("filename", "Kestrune_setup.exe"), keep, invalid},
      {"url with encoded plus", none,
       set_platform("url", std::string(kBase) +
                               "/2026.1.15%2B0a1b2c3/windows/"
                               "Kestrune_2026.1.15+0a1b2c3_signed-0a1b2c3_x64-setup.exe"),
       invalid},
      {"url on another host", none,
       set_platform("url", "https://elsewhere.example.test/kestrune/2026.1.15+0a1b2c3/windows/"
                           "Kestrune_2026.1.15+0a1b2c3_signed-0a1b2c3_x64-setup.exe"),
       invalid},
      {"sha256 upper case", [](json& m) { m["sha256"] = std::string(64, 'A'); }, keep, invalid},
      {"sha256 of 63 digits", set_meta("sha256", std::string(63, 'a')), keep, invalid},
      {"sha256 of 65 digits", set_meta("sha256", std::string(65, 'a')), keep, invalid},
      {"installer signature missing", none,
       [](json& m, std::string&) { platform(m).erase("signature"); }, invalid},
  };

  // Each row starts from this copy, because edit_metadata changes f.metadata in place.
  const json base = f.metadata;
  for (const auto& row : rows) {
    f.metadata = base;
    row.edit_metadata(f.metadata);
    // Built after the metadata edit; rows such as "layout 2" verify, which shows the edit is
    // inside the signed document.
    json manifest = f.manifest(row.legacy);
    // A fresh key per row, since edit_manifest may replace it.
    std::string key = f.key.key_text();
    row.edit_manifest(manifest, key);
    const auto release = verify_release_manifest(manifest, key, kBase);
    if (row.expected == nullptr) {
      ASSERT_TRUE(release) << row.label << ": " << release.error();
      EXPECT_EQ(release->version, kVersion) << row.label;
      EXPECT_TRUE(json_equal(release->build, f.metadata["build"])) << row.label;
      EXPECT_EQ(release->sha256, f.metadata["sha256"].get<std::string>()) << row.label;
      EXPECT_EQ(release->metadata, platform(manifest)["metadata"].get<std::string>()) << row.label;
      EXPECT_EQ(release->signature, platform(manifest)["signature"].get<std::string>()) << row.label;
      // value() with default 0u makes an absent windows_layout compare as layout 0.
      EXPECT_EQ(release->layout, f.metadata.value("windows_layout", 0u)) << row.label;
    } else {
      // An unexpected success compares "verified" with the error text and so fails the row.
      EXPECT_EQ(release ? std::string("verified") : release.error(), row.expected) << row.label;
    }
  }
}

TEST(SignedRelease, SelectOfferedUpdate) {
  ReleaseFixture f;
  const json manifest = f.manifest();
  const std::string key = f.key.key_text();
  // The default offer repeats the manifest's own URL and signature, so each case below changes one
  // thing.
  auto offered = [&] {
    OfferedUpdate u;
    u.version = kVersion;
    u.pub_date = kPublishedAt;
    u.manifest = manifest;
    u.download_url = manifest["platforms"]["windows-x86_64"]["url"];
    u.signature = manifest["platforms"]["windows-x86_64"]["signature"];
    return u;
  };
  // Baseline: the fixture's running build must count as earlier than the offered release.
  ASSERT_TRUE(select_signed_update(offered(), running_build(), key, kBase));

  struct Case {
    std::string label;
    std::function<void(OfferedUpdate&, json& running)> edit;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"other download url",
       [](OfferedUpdate& u, json&) { u.download_url += "?x"; }, kInstallerDiffersText},
      {"other signature", [](OfferedUpdate& u, json&) { u.signature = "RWQ="; },
       kInstallerDiffersText},
      {"other version offered", [](OfferedUpdate& u, json&) { u.version = "2026.1.16+0a1b2c3"; },
       kNotLaterText},
      {"running the same release", [](OfferedUpdate&, json& r) { r = published_build(); },
       kNotLaterText},
      {"running a later publication",
       [](OfferedUpdate&, json& r) {
         // Makes the running build both newer in version and one second later in publication.
         r = published_build();
         r["version"] = "2026.2.1+0a1b2c3";
         r["publication_timestamp"] = kPublicationTimestamp + 1;
       },
       kNotLaterText},
      {"running build without version", [](OfferedUpdate&, json& r) { r.erase("version"); },
       kNotLaterText},
      {"manifest tampered", [](OfferedUpdate& u, json&) { u.manifest["version"] = "1.0"; },
       kInvalidReleaseText},
  };
  for (const auto& c : cases) {
    OfferedUpdate u = offered();
    json running = running_build();
    c.edit(u, running);
    const auto release = select_signed_update(u, running, key, kBase);
    // Each case names the error it expects; an unexpected success compares "selected" and fails.
    EXPECT_EQ(release ? std::string("selected") : release.error(), c.expected) << c.label;
  }
}

TEST(SignedRelease, StoredReleaseVerifiesAgain) {
  ReleaseFixture f;
  // A non-default layout, so the state-file round trip must carry it.
  f.metadata["windows_layout"] = 2;
  const std::string key = f.key.key_text();
  const auto selected = verify_release_manifest(f.manifest(), key, kBase);
  ASSERT_TRUE(selected);

  // Through the state file and back.
  State state;
  state.pending = Pending{*selected, running_build(), true};
  // The release goes through write_state and read_state as JSON before it is verified again.
  const auto read = read_state(json::parse(write_state(state)));
  ASSERT_TRUE(read && read->pending);
  const Release stored = read->pending->release;
  const auto again = verify_stored_release(stored, key, kBase);
  ASSERT_TRUE(again) << again.error();
  // The re-verified record must equal the one first selected, layout included.
  EXPECT_EQ(*again, *selected);

  // Each edit breaks a different link: the filename changes the rebuilt URL, the version differs
  // from the signed version, the build loses its publication date, and the metadata signature is
  // swapped for the installer's.
  const std::vector<std::pair<std::string, std::function<void(Release&)>>> edits = {
      {"filename", [](Release& r) { r.filename = "Kestrune_setup.exe"; }},
      {"version", [](Release& r) { r.version = "2026.1.15+0a1b2c4"; }},
      {"build without publication",
       [](Release& r) {
         r.build.erase("published_at");
         r.build.erase("publication_timestamp");
       }},
      {"metadata signature", [](Release& r) { r.metadata_signature = r.signature; }},
  };
  for (const auto& [label, edit] : edits) {
    Release altered = stored;
    edit(altered);
    const auto result = verify_stored_release(altered, key, kBase);
    EXPECT_EQ(result ? std::string("verified") : result.error(), kInvalidReleaseText) << label;
  }
  // The stored release is checked against the key it is given.
  const KeyPair other = make_key_pair(f.dir.path(), "other");
  // The same stored record fails under another key.
  EXPECT_FALSE(verify_stored_release(stored, other.key_text(), kBase));
}

TEST(SignedRelease, InstallerNameAndBuiltInKey) {
  EXPECT_EQ(installer_file_name("2026.1.15+0a1b2c3", kCommit),
            "Kestrune_2026.1.15+0a1b2c3_signed-0a1b2c3_x64-setup.exe");
  // Only the trailing slash is dropped; the '+' stays as written.
  EXPECT_EQ(installer_url("https://r.example.test/kestrune/", "1+2", "f.exe"),
            "https://r.example.test/kestrune/1+2/windows/f.exe");
  // The compiled-in key is a two-line public key text of 116 bytes.
  const auto text = decode_base64(kBuiltInKeyText);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 116u);
  EXPECT_TRUE(parse_public_key(*text));
  // 116 bytes is 39 base64 groups of four characters, so the text is 156 characters long.
  EXPECT_EQ(kBuiltInKeyText.size(), 156u);
}

TEST(SignedUpdates, TheBuiltInKeyIsAMinisignPublicKeyText) {
  const std::string key = decode_base64(kBuiltInKeyText).value();
  EXPECT_EQ(key.size(), 116u);
  EXPECT_TRUE(key.starts_with("untrusted comment: minisign public key: "));
  // The key text ends with CR LF, not a bare LF.
  EXPECT_TRUE(key.ends_with("\r\n"));
}

}  // namespace
}  // namespace kestrune::update
