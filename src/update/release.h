#pragma once

// Signed releases: the manifest's statements checked against the maker-signed
// metadata document, and the `Release` record built from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "update/records.h"

namespace kestrune::update {

// The release server's HTTPS origin followed by "/kestrune". The manifest and every
// installer lie below it: {base}/{version}/windows/{file name}.
inline constexpr std::string_view kReleaseBase = "https://releases.kestrune.dev/kestrune";

// The updater's public key as compiled into the program: a minisign public key
// text of 116 bytes in two CR LF lines, in its standard base64 form (the form the
// verifications and the updater configuration use).
inline constexpr std::string_view kBuiltInKeyText =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDRCNEU3N0MwODNCQUVDQzQNClJXVEU3THFEd0hkT1M4"
    "N0ZKcURRZWo4REN6MUtrVGFBU2hoZmNZUDY0ejlWOVM1amdDTVA3Tkg3DQo=";

inline constexpr const char* kInvalidReleaseText =
    "The signed desktop release metadata is invalid. The current app was kept.";
inline constexpr const char* kInstallerDiffersText =
    "The selected installer differs from its signed release record. The current app was kept.";
inline constexpr const char* kNotLaterText =
    "The signed update has no later publication order. The current app was kept.";

// What the release server's check offers when a release is available.
struct OfferedUpdate {
  std::string version;
  std::string pub_date;
  std::string download_url;
  std::string signature;  // base64 minisign signature text of the installer
  nlohmann::json manifest;
  std::optional<std::string> proxy;
  bool no_proxy = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;
};

// "Kestrune_{version}_signed-{first 7 of commit}_x64-setup.exe".
std::string installer_file_name(std::string_view version, std::string_view commit);

// {base}/{version}/windows/{file name}, the version's `+` written as it is.
std::string installer_url(std::string_view release_base, std::string_view version,
                          std::string_view filename);

// Checks the manifest's signed metadata with the key text (base64 of a minisign
// public key text) and every statement of the manifest against it.
Result<Release> verify_release_manifest(const nlohmann::json& manifest, std::string_view key_text,
                                        std::string_view release_base = kReleaseBase);

// The offered update's release, when it is the manifest's own and later than the
// running build (`build_info`).
Result<Release> select_signed_update(const OfferedUpdate& offered,
                                     const nlohmann::json& build_info, std::string_view key_text,
                                     std::string_view release_base = kReleaseBase);

// Verifies a stored release again; the result is rebuilt from its signed metadata.
Result<Release> verify_stored_release(const Release& stored, std::string_view key_text,
                                      std::string_view release_base = kReleaseBase);

}  // namespace kestrune::update
