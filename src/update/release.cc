/*
 * Verifies a release manifest by checking the signed metadata document it carries, then checking
 * each manifest statement against that metadata, and builds a Release record from the result.
 * check_manifest takes this platform's entry and verifies the base64 metadata against the key
 * through signed_metadata. Only then does it parse the metadata and compare schema, version,
 * commit, publication instant, file name, URL and digest, and require an installer signature. Any
 * mismatch yields nullopt. verify_release_manifest turns every failure and every exception into
 * one error text. select_signed_update and verify_stored_release both go through it before
 * applying their own checks.
 */
#include "update/release.h"

#include <limits>

#include "common/hex.h"
#include "common/json_reader.h"
#include "update/minisign.h"
#include "update/timestamps.h"
#include "update/version.h"

namespace kestrune::update {
namespace {

using nlohmann::json;

// Each base64 text (metadata, key, signature) is refused above this length before it is decoded;
// 65537 characters is the smallest refused size.
constexpr std::size_t kTextLimit = 65536;
// Compared byte for byte, so a change of case or of the trailing version number is rejected.
constexpr std::string_view kSchema = "kestrune.windows-release.v1";
constexpr std::string_view kPlatform = "windows-x86_64";

// A member of an object; null when the value is no object or lacks it.
const json& at(const json& value, std::string_view name) {
  // A function-local static, so the reference returned for a missing member stays valid after the
  // call returns.
  static const json null_value;
  if (!value.is_object()) {
    return null_value;
  }
  const auto it = value.find(name);
  return it == value.end() ? null_value : *it;
}

// The pointer refers into `value` and lives only as long as that JSON does; numbers, null and
// missing members all give nullptr.
const std::string* text_of(const json& value) {
  return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A hex SHA-256 digest has 32 bytes × 2 = 64 digits, so 63 or 65 digits are refused.
bool is_sha256_hex(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

// A JSON integer (no fraction or exponent) as a signed value, when it fits.
std::optional<std::int64_t> integer_of(const json& value) {
  // Unsigned storage is tested first; for example 2^63 exceeds the int64 maximum and is refused
  // rather than wrapped to a negative value.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(n);
  }
  // Signed storage, such as -1 or a value set from an `int`. Floats like 2.0 or 1.7684712e9 pass
  // neither test and give nullopt.
  if (value.is_number_integer()) {
    return value.get<std::int64_t>();
  }
  return std::nullopt;
}

// The metadata document's signature holds under the key.
std::optional<std::string> signed_metadata(const std::string& metadata_b64,
                                           const std::string& signature_b64,
                                           std::string_view key_text) {
  // Lengths are checked before each decode, in the order metadata, key, signature. A decode
  // failure, such as unpadded key text or "not base64!", stops the check.
  if (metadata_b64.size() > kTextLimit) {
    return std::nullopt;
  }
  auto metadata = decode_base64(metadata_b64);
  if (!metadata || key_text.size() > kTextLimit) {
    return std::nullopt;
  }
  const auto key_bytes = decode_base64(key_text);
  if (!key_bytes || signature_b64.size() > kTextLimit) {
    return std::nullopt;
  }
  const auto signature_bytes = decode_base64(signature_b64);
  // Only the key and signature bytes must be UTF-8 text; the metadata bytes are judged later by
  // the JSON reader.
  if (!signature_bytes || !is_utf8(*key_bytes) || !is_utf8(*signature_bytes)) {
    return std::nullopt;
  }
  const auto key = parse_public_key(*key_bytes);
  const auto signature = parse_signature(*signature_bytes);
  // The returned metadata bytes are exactly the ones the signature covered, so the caller parses
  // only verified content.
  if (!key || !signature || !verify_buffer(*key, *signature, *metadata)) {
    return std::nullopt;
  }
  return metadata;
}

std::optional<Release> check_manifest(const json& manifest, std::string_view key_text,
                                      std::string_view release_base) {
  // Chained `at` calls give null at the first missing level, so a missing "platforms" or platform
  // entry ends at the nullptr check below.
  const json& platform = at(at(manifest, "platforms"), kPlatform);
  const std::string* metadata_b64 = text_of(at(platform, "metadata"));
  const std::string* signature_b64 = text_of(at(platform, "metadata_signature"));
  if (!metadata_b64 || !signature_b64) {
    return std::nullopt;
  }
  const auto metadata_bytes = signed_metadata(*metadata_b64, *signature_b64, key_text);
  if (!metadata_bytes) {
    return std::nullopt;
  }
  const auto read = read_json(*metadata_bytes);
  if (!read) {
    return std::nullopt;
  }
  const json& metadata = *read;

  // An absent windows_layout means layout 0; a present value must be an integer from 0 to 2. Null,
  // 2.0, -1 and 3 are all rejected.
  std::uint64_t layout = 0;
  if (metadata.is_object() && metadata.contains("windows_layout")) {
    const auto value = integer_of(metadata["windows_layout"]);
    if (!value || *value < 0 || *value > 2) {
      return std::nullopt;
    }
    layout = static_cast<std::uint64_t>(*value);
  }

  // When the metadata is not an object (for example, an array), each lookup gives null and the
  // check below rejects it.
  const std::string* version = text_of(at(metadata, "version"));
  const std::string* commit = text_of(at(metadata, "commit"));
  const std::string* schema = text_of(at(metadata, "schema"));
  const json& build = at(metadata, "build");
  if (!version || !commit || !schema || *schema != kSchema) {
    return std::nullopt;
  }
  // The version must carry a '+' build suffix, for example "2026.1.15+0a1b2c3"; "2026.1.15" is
  // rejected even when the manifest agrees with it.
  if (version->find('+') == std::string::npos) {
    return std::nullopt;
  }
  // The unsigned manifest version must repeat the signed one exactly.
  const std::string* manifest_version = text_of(at(manifest, "version"));
  if (!manifest_version || *manifest_version != *version) {
    return std::nullopt;
  }
  const std::string* source_commit = text_of(at(build, "source_commit"));
  if (!source_commit || *source_commit != *commit) {
    return std::nullopt;
  }
  if (!parse_release_version(*version, build)) {
    return std::nullopt;
  }

  const std::string* published_at = text_of(at(build, "published_at"));
  const std::string* pub_date = text_of(at(manifest, "pub_date"));
  if (!published_at || !pub_date) {
    return std::nullopt;
  }
  const auto published = parse_rfc3339(*published_at);
  const auto announced = parse_rfc3339(*pub_date);
  // Compared as parsed instants, so "2026-01-15T12:00:00+02:00" matches "…10:00:00Z". The tests
  // show ".000Z" accepted and ".5Z" rejected.
  if (!published || !announced || *published != *announced || !published->fraction.empty()) {
    return std::nullopt;
  }
  // Must be a JSON integer equal to the parsed seconds of published_at; an exponent form is a
  // float and is refused.
  const auto publication_timestamp = integer_of(at(build, "publication_timestamp"));
  if (!publication_timestamp || *publication_timestamp != published->seconds) {
    return std::nullopt;
  }

  const std::string* filename = text_of(at(metadata, "filename"));
  // The file name is not free text: it must be the name derived from the signed version and
  // commit.
  if (!filename || *filename != installer_file_name(*version, *commit)) {
    return std::nullopt;
  }
  const std::string* url = text_of(at(platform, "url"));
  // Exact string comparison against the rebuilt URL, so a percent-encoded '+' or another host is
  // refused.
  if (!url || *url != installer_url(release_base, *version, *filename)) {
    return std::nullopt;
  }
  const std::string* sha256 = text_of(at(metadata, "sha256"));
  if (!sha256 || !is_sha256_hex(*sha256)) {
    return std::nullopt;
  }
  // Only the presence of the installer signature as a string is checked here.
  const std::string* installer_signature = text_of(at(platform, "signature"));
  if (!installer_signature) {
    return std::nullopt;
  }

  // The original base64 metadata and its signature are kept so that verify_stored_release can run
  // the same check again later.
  return Release{
      .version = *version,
      .build = build,
      .filename = *filename,
      .sha256 = *sha256,
      .metadata = *metadata_b64,
      .metadata_signature = *signature_b64,
      .signature = *installer_signature,
      .layout = layout,
  };
}

}  // namespace

// Joins a fixed prefix, the version, "_signed-", the first seven characters of the commit (the
// whole commit if it is shorter) and a fixed suffix.
std::string installer_file_name(std::string_view version, std::string_view commit) {
  std::string name = "Kestrune_";
  name += version;
  name += "_signed-";
  name += commit.substr(0, 7);
  name += "_x64-setup.exe";
  return name;
}

std::string installer_url(std::string_view release_base, std::string_view version,
                          std::string_view filename) {
  // Every trailing slash is removed, so "…/kestrune/" and "…/kestrune" produce the same URL.
  while (release_base.ends_with('/')) {
    release_base.remove_suffix(1);
  }
  std::string url(release_base);
  url += '/';
  url += version;
  url += "/windows/";
  url += filename;
  return url;
}

Result<Release> verify_release_manifest(const json& manifest, std::string_view key_text,
                                        std::string_view release_base) {
  // JSON type errors and allocation failures raised inside the check end in the same refusal as a
  // failed check.
  try {
    if (auto release = check_manifest(manifest, key_text, release_base)) {
      return std::move(*release);
    }
  } catch (const std::exception&) {
    // Out of memory and the like: the release is not trusted.
  }
  // One text for every cause, so callers cannot tell which rule failed.
  return fail(kInvalidReleaseText);
}

Result<Release> select_signed_update(const OfferedUpdate& offered, const json& build_info,
                                     std::string_view key_text, std::string_view release_base) {
  // The manifest must verify first; its error is passed through unchanged.
  auto release = verify_release_manifest(offered.manifest, key_text, release_base);
  if (!release) {
    return release;
  }
  // The URL is read again from the offered manifest because Release does not keep it. It must
  // equal the download URL exactly, and the installer signatures must be identical.
  const std::string* url = text_of(at(at(at(offered.manifest, "platforms"), kPlatform), "url"));
  if (!url || *url != offered.download_url || release->signature != offered.signature) {
    return fail(kInstallerDiffersText);
  }
  // A running build without a version string is compared as an empty version.
  const std::string* running = text_of(at(build_info, "version"));
  // An offered version that differs from the signed one produces the same not-later error as an
  // ordering failure.
  if (release->version != offered.version ||
      !is_later_release(release->version, release->build, running ? *running : std::string(),
                        build_info)) {
    return fail(kNotLaterText);
  }
  return release;
}

Result<Release> verify_stored_release(const Release& stored, std::string_view key_text,
                                      std::string_view release_base) {
  // Rebuilds a minimal manifest from the stored fields, so a stored version, filename or build
  // that disagrees with the signed metadata fails the usual comparisons.
  json manifest = json::object();
  manifest["version"] = stored.version;
  // Without a published_at in the stored build, `at` gives null, pub_date is not text, and
  // verification fails.
  manifest["pub_date"] = at(stored.build, "published_at");
  manifest["platforms"][kPlatform] = {
      {"metadata", stored.metadata},
      {"metadata_signature", stored.metadata_signature},
      {"signature", stored.signature},
      {"url", installer_url(release_base, stored.version, stored.filename)},
  };
  // The returned record is rebuilt from the re-verified metadata, not copied from `stored`.
  return verify_release_manifest(manifest, key_text, release_base);
}

}  // namespace kestrune::update
