#pragma once

// Proving a downloaded or retained installer (minisign and SHA-256 in one pass)
// and putting it under its final name without ever leaving a partial file there.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "update/records.h"

namespace kestrune::update {

// The largest installer the updater downloads, verifies or copies: 1 GiB.
inline constexpr std::uint64_t kUpdateSizeLimit = 1073741824;

inline constexpr const char* kDownloadFailedText =
    "The update download or signature verification failed. The current app was kept.";
inline constexpr const char* kSizeLimitText =
    "The update exceeds the download size limit. The current app was kept.";
inline constexpr const char* kInstallerMismatchText =
    "The desktop installer does not match its signed publication. The current app was kept.";

// Reads the open file `fd` once from its start in 64 KiB pieces, checks its
// prehashed minisign signature (`signature_text`, base64 of a signature text) with
// the key (base64 of a public key text) and returns its SHA-256 as 64 lowercase
// hexadecimal digits, with the file positioned at its start again.
Result<std::string> verify_update_file(int fd, std::string_view signature_text,
                                       std::string_view key_text, std::uint64_t limit);

// Signature and digest of the open file against the release record.
Status verify_staged_installer(const Release& release, int fd, std::string_view key_text,
                               std::uint64_t limit = kUpdateSizeLimit);

// Copies the open file `source_fd` from its current position to `target` through a
// temporary file beside it and a replacing rename. On failure the target keeps its
// former content (or stays absent) and no temporary file remains.
Status copy_file_atomically(const std::filesystem::path& target, int source_fd,
                            std::uint64_t limit);

}  // namespace kestrune::update
