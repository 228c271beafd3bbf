/*
 * Runs one streaming HTTPS GET of the offered installer, with the sink's callbacks making the
 * decisions. The head callback checks status and declared size and creates the temporary file; the
 * body callback bounds the running total, writes each chunk and records progress. Afterwards a
 * created file is wrapped so that any early return deletes it, and a finished file is flushed,
 * rewound and checked against the offered signature.
 */
#include "update/download.h"

#include <unistd.h>

#include <limits>

#include "install/update_state.h"
#include "update/https_client.h"

namespace kestrune::update {

namespace fs = std::filesystem;

DownloadedFile::~DownloadedFile() {
  // Closes the descriptor before the name is removed; a file with no path or no open handle is
  // left alone.
  if (!file_.path.empty() && file_.handle) {
    file_.handle.reset();
    os::remove_file_quietly(file_.path);
  }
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
  // The offer's own time-out wins; otherwise the 900-second default becomes 900000 ms.
  request.timeout = offered.timeout ? *offered.timeout
                                    : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultDownloadTimeout);
  request.connect_timeout = std::chrono::seconds(15);
  request.extra_ca = settings.extra_ca;
  request.cancel = cancel;

  std::optional<os::TemporaryFile> file;
  std::optional<std::string> own_failure;  // set by the sink when it stops the transfer
  std::uint64_t total = 0;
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
    // A declared length of 0 is treated as unknown, so progress shows no total.
    if (head.content_length && *head.content_length > 0) declared = head.content_length;
    auto created = os::create_temporary_file(update_dir);
    if (!created) {
      own_failure = kCannotStageDownloadText;
      return false;
    }
    file = std::move(*created);
    return true;
  };
  sink.on_body = [&](std::string_view chunk) {
    const std::uint64_t n = chunk.size();
    // Saturates instead of wrapping: near the maximum the total sticks at UINT64_MAX, which still
    // exceeds any limit.
    total = total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                 : total + n;
    if (total > settings.limit) {
      own_failure = kSizeLimitText;
      return false;
    }
    if (!os::write_in_pieces(file->handle.get(), chunk)) {
      own_failure = kCannotSaveDownloadText;
      return false;
    }
    state.downloaded_bytes = total;
    state.total_bytes = declared;
    const auto now = std::chrono::steady_clock::now();
    // Progress is saved at the first chunk and then at most once a second; a failed save does not
    // stop the download.
    if (!last_save || now - *last_save >= std::chrono::seconds(1)) {
      (void)install::save_update_state(update_dir, state);
      last_save = now;
    }
    return true;
  };

  const HttpsOutcome outcome = https_get(request, sink);
  // From here on a temporary file that is not handed on is deleted.
  std::optional<DownloadedFile> downloaded;
  // Reached whether or not the transfer succeeded, so every return below deletes the file unless
  // it is the one handing it back.
  if (file) downloaded.emplace(std::move(*file));

  // Checked before the sink's own failure, so a cancel is always reported as a cancellation.
  if (outcome.failure == HttpsFailure::Cancelled) {
    return std::unexpected(DownloadFailure{std::string(kCancelledText), true});
  }
  if (own_failure) return failed(*own_failure);
  if (outcome.failure || !downloaded) return failed(kDownloadFailedText);

  if (!os::sync_file(downloaded->fd())) return failed(kCannotSaveDownloadText);
  // The writes left the offset at the file's end; verification and the caller read from its start.
  if (::lseek(downloaded->fd(), 0, SEEK_SET) != 0) return failed(kDownloadFailedText);
  auto digest = verify_update_file(downloaded->fd(), offered.signature, settings.key_text, settings.limit);
  if (!digest) return failed(digest.error());
  return std::move(*downloaded);
}

}  // namespace kestrune::update
