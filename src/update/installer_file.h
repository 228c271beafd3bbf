#pragma once

// Proving a downloaded or retained installer (minisign and SHA-256 in one pass)
// and putting it under its final name without ever leaving a partial file there.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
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

// Why an installer was not proven. A verdict on the file (`verdict`): its bytes were
// read and refused (signature, digest, size), or the signature text it was checked
// against is malformed. Otherwise the proof could not be carried out (no thread or
// memory for it, a read of the file that failed): that says nothing of the file, and
// nothing may be dropped for it. The text is the same either way.
struct ProofFailure {
  bool verdict = true;
  std::string text;
};
template <typename T>
using ProofResult = std::expected<T, ProofFailure>;

// The prehashed minisign check and the SHA-256 digest of an installer, fed with its
// bytes in order as they are read or downloaded. The two digests run side by side on
// threads of their own, so the one who feeds waits for neither.
class InstallerProof {
 public:
  // Parses the signature text and key text (base64 of their texts, each at most
  // 65536 bytes) and starts the digests; any fault gives the download failure text.
  static ProofResult<std::unique_ptr<InstallerProof>> start(std::string_view signature_text,
                                                            std::string_view key_text);
  ~InstallerProof();
  InstallerProof(const InstallerProof&) = delete;
  InstallerProof& operator=(const InstallerProof&) = delete;

  // Room for the next bytes, to be filled and then handed on with `commit`; waits
  // while the digests are busy with earlier bytes.
  std::span<char> space();
  void commit(std::size_t size);
  // Copies the bytes in and hands them on.
  void add(std::string_view bytes);
  // Ends the input: the SHA-256 digest as 64 lowercase hexadecimal digits when the
  // signature holds for all the bytes fed, else the download failure text.
  ProofResult<std::string> finish();

 private:
  struct State;
  explicit InstallerProof(std::unique_ptr<State> state);
  void hand_on(bool last);
  std::unique_ptr<State> state_;
};

// Reads the open file `fd` once from its start in 64 KiB pieces, checks its
// prehashed minisign signature (`signature_text`, base64 of a signature text) with
// the key (base64 of a public key text) and returns its SHA-256 as 64 lowercase
// hexadecimal digits, with the file positioned at its start again.
Result<std::string> verify_update_file(int fd, std::string_view signature_text,
                                       std::string_view key_text, std::uint64_t limit);
// The same, telling a verdict on the file apart from a proof that could not run.
ProofResult<std::string> judge_update_file(int fd, std::string_view signature_text, std::string_view key_text,
                                           std::uint64_t limit);

// Signature and digest of the open file against the release record.
Status verify_staged_installer(const Release& release, int fd, std::string_view key_text,
                               std::uint64_t limit = kUpdateSizeLimit);
// The same, telling a verdict on the file apart from a proof that could not run.
ProofResult<void> judge_staged_installer(const Release& release, int fd, std::string_view key_text,
                                         std::uint64_t limit = kUpdateSizeLimit);

// Copies the open file `source_fd` from its current position to `target` through a
// temporary file beside it and a replacing rename. On failure the target keeps its
// former content (or stays absent) and no temporary file remains.
Status copy_file_atomically(const std::filesystem::path& target, int source_fd,
                            std::uint64_t limit);

}  // namespace kestrune::update
