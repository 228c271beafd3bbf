#pragma once

// Downloading an offered installer into a temporary file in the update directory:
// streamed, bounded, with progress in the update state, cancellable, and verified
// once at the end.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/files.h"
#include "update/cancel_flag.h"
#include "update/installer_file.h"
#include "update/records.h"
#include "update/release.h"

namespace kestrune::update {

inline constexpr std::string_view kCannotStageDownloadText = "Cannot stage the update download.";
inline constexpr std::string_view kCannotSaveDownloadText = "Cannot save the update download.";
// Without a time-out of its own, a download may take this long.
inline constexpr std::chrono::seconds kDefaultDownloadTimeout{900};

// The downloaded installer: a temporary file, open and positioned at its start. It
// is closed and deleted when this value goes away.
class DownloadedFile {
 public:
  explicit DownloadedFile(os::TemporaryFile file) : file_(std::move(file)) {}
  DownloadedFile(DownloadedFile&& other) noexcept = default;
  DownloadedFile& operator=(DownloadedFile&&) = delete;
  ~DownloadedFile();

  int fd() const { return file_.handle.get(); }
  const std::filesystem::path& path() const { return file_.path; }

  // Remembers, for `verify_against`, that the file as it stands now holds the bytes
  // that `signature_text` and `key_text` proved, with that SHA-256 `digest`.
  void remember_proof(std::string_view signature_text, std::string_view key_text, std::string digest);

  // `verify_staged_installer` on this file. When `verify` proved it with the same
  // signature and key and the file has not changed since (same file, size, change
  // and modification times), the digest of that pass is compared without reading the
  // same bytes a second time.
  Status verify_against(const Release& release, std::string_view key_text);

  // Puts the verified file under `target` and lets go of its temporary name: a
  // replacing rename when `target` is in the file's own folder (the file was flushed
  // when it arrived), else `copy_file_atomically` from its start. Afterwards `fd()`
  // is the staged file, open for reading, so that later checks judge the bytes that
  // were staged. The failure texts are those of `copy_file_atomically`; the
  // temporary file is gone either way.
  Status stage_as(const std::filesystem::path& target);

 private:
  struct Proof {
    std::string signature_text;
    std::string key_text;
    std::string digest;
    os::FileStamp stamp;
  };
  os::TemporaryFile file_;
  std::optional<Proof> proof_;
};

// A failed download: its text, or a cancellation.
struct DownloadFailure {
  std::string text;
  bool cancelled = false;
};

struct DownloadSettings {
  std::string key_text;  // base64 of the updater's public key text
  std::optional<std::filesystem::path> extra_ca;
  std::uint64_t limit = kUpdateSizeLimit;
};

// Fetches `offered.download_url` into a temporary file in `update_dir`, keeping
// `state`'s byte counts for every chunk and saving the state file at most once a
// second (`last_save` is the time of the last save; unset: save at the first chunk).
// The bytes are verified against the offered signature, and their SHA-256 taken,
// as they arrive, so the finished file is not read again. On failure and on
// cancellation the temporary file is gone.
std::expected<DownloadedFile, DownloadFailure> download_update(
    const OfferedUpdate& offered, const DownloadSettings& settings, const std::filesystem::path& update_dir,
    State& state, std::optional<std::chrono::steady_clock::time_point>& last_save, const CancelFlag* cancel);

}  // namespace kestrune::update
