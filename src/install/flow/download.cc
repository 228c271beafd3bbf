#include "install/flow/download.h"

#include <sys/stat.h>

#include <unistd.h>

#include <limits>

#include "install/storage/locks.h"
#include "install/service/update_state.h"
#include "install/files/updater_files.h"
#include "update/https_client.h"

namespace kestrune::update {

namespace fs = std::filesystem;

namespace {

// Body chunks of up to 512 KiB: fewer writes than the client's default 16 KiB.
constexpr std::size_t kReceiveBuffer = 512 * 1024;
// Every 8 MiB written, the file's new part is sent on to the disk.
constexpr std::uint64_t kWritebackStretch = 8 * 1024 * 1024;

}  // namespace

DownloadedFile::~DownloadedFile() {
  if (!file_.path.empty() && file_.handle) {
    file_.handle.reset();
    os::remove_file_quietly(file_.path);
  }
}

void DownloadedFile::remember_proof(std::string_view signature_text, std::string_view key_text,
                                    std::string digest) {
  proof_.reset();
  if (const auto stamp = os::file_stamp(fd())) {
    proof_ = Proof{std::string(signature_text), std::string(key_text), std::move(digest), *stamp};
  }
}

Status DownloadedFile::verify_against(const Release& release, std::string_view key_text) {
  if (proof_ && proof_->signature_text == release.signature && proof_->key_text == key_text &&
      proof_->stamp.size <= kUpdateSizeLimit) {
    const auto now = os::file_stamp(fd());
    if (now && *now == proof_->stamp && ::lseek(fd(), 0, SEEK_SET) == 0) {
      if (proof_->digest != release.sha256) return fail(kInstallerMismatchText);
      return {};
    }
  }
  return verify_staged_installer(release, fd(), key_text);
}

Status DownloadedFile::stage_as(const fs::path& target) {
  if (!file_.handle || file_.path.empty() || target.parent_path() != file_.path.parent_path() ||
      !target.has_filename()) {
    if (::lseek(fd(), 0, SEEK_SET) != 0) return fail(std::string(install::kCannotSaveStateText));
    if (auto copied = copy_file_atomically(target, fd(), kUpdateSizeLimit); !copied) return copied;
    auto staged = os::open_read_no_follow(target);
    if (!staged) return fail(std::string(install::kCannotSaveStateText));
    file_.handle.reset();
    os::remove_file_quietly(file_.path);
    file_.path.clear();
    file_.handle = std::move(*staged);
    return {};
  }
  if (auto linked = install::reject_linked_path(target.parent_path()); !linked) return linked;
  // The staged installer is a program that the update worker runs: executable by its
  // owner alone.
  if (::fchmod(fd(), 0700) != 0) return fail(std::string(install::kCannotSaveStateText));
  // The file was flushed when it arrived; the rename flushes the folder. The handle
  // stays open on the staged file.
  if (!os::rename_replacing(file_.path, target)) {
    file_.handle.reset();
    os::remove_file_quietly(file_.path);
    file_.path.clear();
    return fail(std::string(install::kCannotSaveStateText));
  }
  file_.path.clear();
  return {};
}

std::expected<DownloadedFile, DownloadFailure> download_update(
    const OfferedUpdate& offered, const DownloadSettings& settings, const fs::path& update_dir, State& state,
    std::optional<std::chrono::steady_clock::time_point>& last_save, const CancelFlag* cancel) {
  const auto failed = [](std::string_view text) {
    return std::unexpected(DownloadFailure{std::string(text), false});
  };

  HttpsRequest request;
  request.url = offered.download_url;
  request.headers = offered.headers;
  request.headers.emplace_back("Accept", "application/octet-stream");
  request.proxy = offered.proxy;
  request.no_proxy = offered.no_proxy;
  request.timeout = offered.timeout ? *offered.timeout
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultDownloadTimeout);
  request.connect_timeout = std::chrono::seconds(15);
  request.extra_ca = settings.extra_ca;
  request.cancel = cancel;
  request.receive_buffer = kReceiveBuffer;

  std::optional<os::TemporaryFile> file;
  // The signature check and digest of the bytes as they arrive; a fault of the
  // texts shows once the body has arrived, as a failed verification.
  std::optional<ProofResult<std::unique_ptr<InstallerProof>>> proof;
  std::optional<std::string> own_failure;  // set by the sink when it stops the transfer
  std::uint64_t total = 0;
  std::uint64_t written_back = 0;  // the start of what is not yet on its way to the disk
  std::optional<std::uint64_t> declared;

  HttpsSink sink;
  sink.on_head = [&](const HttpsHead& head) {
    if (head.status < 200 || head.status > 299) {
      own_failure = kDownloadFailedText;
      return false;
    }
    if (head.content_length && *head.content_length > settings.limit) {
      own_failure = kSizeLimitText;
      return false;
    }
    if (head.content_length && *head.content_length > 0) declared = head.content_length;
    auto created = os::create_temporary_file(update_dir);
    if (!created) {
      own_failure = kCannotStageDownloadText;
      return false;
    }
    file = std::move(*created);
    proof = InstallerProof::start(offered.signature, settings.key_text);
    return true;
  };
  sink.on_body = [&](std::string_view chunk) {
    const std::uint64_t n = chunk.size();
    total = total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                 : total + n;
    if (total > settings.limit) {
      own_failure = kSizeLimitText;
      return false;
    }
    if (!os::write_in_pieces(file->handle.get(), chunk, chunk.size())) {
      own_failure = kCannotSaveDownloadText;
      return false;
    }
    if (*proof) (**proof)->add(chunk);
    // The disk takes the file while the rest arrives; the flush at the end then
    // waits only for the last stretch.
    if (total - written_back >= kWritebackStretch) {
      os::start_writeback(file->handle.get(), written_back, total - written_back);
      written_back = total;
    }
    state.downloaded_bytes = total;
    state.total_bytes = declared;
    const auto now = std::chrono::steady_clock::now();
    if (!last_save || now - *last_save >= std::chrono::seconds(1)) {
      (void)install::save_update_state(update_dir, state);
      last_save = now;
    }
    return true;
  };

  const HttpsOutcome outcome = https_get(request, sink);
  // From here on a temporary file that is not handed on is deleted.
  std::optional<DownloadedFile> downloaded;
  if (file) downloaded.emplace(std::move(*file));

  if (outcome.failure == HttpsFailure::Cancelled) {
    return std::unexpected(DownloadFailure{std::string(kCancelledText), true});
  }
  if (own_failure) return failed(*own_failure);
  if (outcome.failure || !downloaded) return failed(kDownloadFailedText);

  if (!os::sync_file(downloaded->fd())) return failed(kCannotSaveDownloadText);
  if (::lseek(downloaded->fd(), 0, SEEK_SET) != 0) return failed(kDownloadFailedText);
  if (!*proof) return failed(proof->error().text);
  auto digest = (**proof)->finish();
  if (!digest) return failed(digest.error().text);
  downloaded->remember_proof(offered.signature, settings.key_text, std::move(*digest));
  return std::move(*downloaded);
}

}  // namespace kestrune::update
