#include "update/installer_file.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "os/files.h"
#include "os/paths.h"
#include "update/minisign.h"

namespace kestrune::update {
namespace {

constexpr std::size_t kChunk = 65536;
// The most one in-kernel copy call moves.
constexpr std::uint64_t kKernelChunk = 16 << 20;
constexpr std::size_t kTextLimit = 65536;

constexpr const char* kInvalidPathText = "Invalid update state path.";
constexpr const char* kCannotSaveText = "Cannot save update state.";
constexpr const char* kOversizedText = "Oversized updater file";
constexpr const char* kCannotInspectText = "Cannot inspect the update path.";
constexpr const char* kLinkedPathText = "Update paths cannot contain links.";

// Reads up to `size` bytes, retrying interrupted reads; -1 on failure.
ssize_t read_some(int fd, char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0 || errno != EINTR) {
      return n;
    }
  }
}

std::uint64_t saturating_add(std::uint64_t total, std::uint64_t n) {
  return total > std::numeric_limits<std::uint64_t>::max() - n
             ? std::numeric_limits<std::uint64_t>::max()
             : total + n;
}

// Neither the path nor any existing ancestor may be a link.
Status reject_linked_path(const std::filesystem::path& path) {
  switch (os::find_link_on_path(path)) {
    case os::PathLinks::None:
      return {};
    case os::PathLinks::Link:
      return fail(kLinkedPathText);
    case os::PathLinks::CannotInspect:
      break;
  }
  // Which folder, and the system's reason, follow the fixed text.
  std::string text(kCannotInspectText);
  if (auto why = os::inspection_refusal_text(path)) text += " " + *why;
  return fail(std::move(text));
}

// Reads and writes from where the copy stands (`total` bytes done) to the source's end.
Status copy_by_reading(int source_fd, int target_fd, std::uint64_t limit, std::uint64_t total) {
  std::vector<char> buffer(kChunk);
  for (;;) {
    const ssize_t n = read_some(source_fd, buffer.data(), buffer.size());
    if (n < 0) {
      return fail(kCannotSaveText);
    }
    if (n == 0) {
      return {};
    }
    total = saturating_add(total, static_cast<std::uint64_t>(n));
    if (total > limit) {
      return fail(kOversizedText);
    }
    if (!os::write_in_pieces(target_fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      return fail(kCannotSaveText);
    }
  }
}

// The kernel declines to copy between these files (another file system, a pipe, no
// support); the copy goes on by reading and writing.
bool kernel_copy_refused(int error) {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
}

// Copies the source from its position to its end, at most `limit` bytes: inside the
// kernel where it can, by reading and writing where it cannot.
Status copy_until_end(int source_fd, int target_fd, std::uint64_t limit) {
  std::uint64_t total = 0;
  for (;;) {
    // One byte past the limit shows an oversized source.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - total, kKernelChunk - 1) + 1);
    const ssize_t n = ::copy_file_range(source_fd, nullptr, target_fd, nullptr, want, 0);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
      if (total > limit) {
        return fail(kOversizedText);
      }
      continue;
    }
    if (n == 0 && total > 0) {
      return {};
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // Nothing copied at all may also mean a file whose size the kernel does not know
    // (such as those below /proc): reading settles it.
    if (n == 0 || kernel_copy_refused(errno)) {
      return copy_by_reading(source_fd, target_fd, limit, total);
    }
    return fail(kCannotSaveText);
  }
}

// Batches of bytes pass from the one who feeds to the two digests; each batch is
// free again once both have taken it in.
constexpr std::size_t kBatchSize = 32 * kChunk;
constexpr std::size_t kBatchCount = 4;

}  // namespace

struct InstallerProof::State {
  struct Batch {
    std::vector<char> data = std::vector<char>(kBatchSize);
    std::size_t size = 0;
    std::uint64_t number = 0;  // 1 + its place in the input once handed on, 0 before
    int pending = 0;           // digests yet to take it in
    bool last = false;
  };

  std::optional<StreamingVerifier> verifier;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256{nullptr, &EVP_MD_CTX_free};
  bool sha256_failed = false;

  std::mutex mutex;
  std::condition_variable changed;
  std::array<Batch, kBatchCount> batches;
  std::uint64_t handed_on = 0;  // batches handed on so far
  bool filling = false;         // the batch `handed_on` has been given out by `space`
  bool ended = false;
  std::thread blake2b_side;
  std::thread sha256_side;

  Batch& current() { return batches[handed_on % kBatchCount]; }

  // Takes in every batch in order until the last one.
  void digest_side(const std::function<void(std::string_view)>& take) {
    for (std::uint64_t k = 0;; ++k) {
      Batch& batch = batches[k % kBatchCount];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return batch.number == k + 1; });
      }
      // The batch stays as it is until every digest has taken it in.
      if (batch.size > 0) take(std::string_view(batch.data.data(), batch.size));
      const bool last = batch.last;
      {
        std::lock_guard lock(mutex);
        if (--batch.pending == 0) changed.notify_all();
      }
      if (last) return;
    }
  }
};

InstallerProof::InstallerProof(std::unique_ptr<State> state) : state_(std::move(state)) {}

InstallerProof::~InstallerProof() {
  State& state = *state_;
  if (!state.ended && state.blake2b_side.joinable()) {
    // An empty last batch ends the digest sides, whatever was fed.
    (void)space();
    state.current().size = 0;
    hand_on(true);
  }
  if (state.blake2b_side.joinable()) state.blake2b_side.join();
  if (state.sha256_side.joinable()) state.sha256_side.join();
}

namespace {

ProofFailure refused(const char* text) { return ProofFailure{true, text}; }
// The proof could not be carried out; the text stays the one of its refusal.
ProofFailure not_run() { return ProofFailure{false, kDownloadFailedText}; }

}  // namespace

ProofResult<std::unique_ptr<InstallerProof>> InstallerProof::start(std::string_view signature_text,
                                                                   std::string_view key_text) {
  if (signature_text.size() > kTextLimit || key_text.size() > kTextLimit) {
    return std::unexpected(refused(kDownloadFailedText));
  }
  const auto key_bytes = decode_base64(key_text);
  if (!key_bytes || !is_utf8(*key_bytes)) {
    return std::unexpected(refused(kDownloadFailedText));
  }
  const auto key = parse_public_key(*key_bytes);
  const auto signature_bytes = decode_base64(signature_text);
  if (!key || !signature_bytes || !is_utf8(*signature_bytes)) {
    return std::unexpected(refused(kDownloadFailedText));
  }
  const auto signature = parse_signature(*signature_bytes);
  if (!signature) {
    return std::unexpected(refused(kDownloadFailedText));
  }
  // The batches and the digest sides need memory and threads: without them the proof
  // cannot run, which says nothing of the file.
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(not_run());
  }
  state->verifier = StreamingVerifier::start(*key, *signature);
  if (!state->verifier) {
    return std::unexpected(refused(kDownloadFailedText));
  }
  state->sha256.reset(EVP_MD_CTX_new());
  if (!state->sha256 || EVP_DigestInit_ex(state->sha256.get(), EVP_sha256(), nullptr) != 1) {
    return std::unexpected(not_run());
  }
  State* shared = state.get();
  // From here on the proof's end stops whichever digest side has started.
  std::unique_ptr<InstallerProof> proof(new InstallerProof(std::move(state)));
  try {
    shared->blake2b_side = std::thread([shared] {
      shared->digest_side([shared](std::string_view bytes) { shared->verifier->update(bytes); });
    });
    shared->sha256_side = std::thread([shared] {
      shared->digest_side([shared](std::string_view bytes) {
        if (EVP_DigestUpdate(shared->sha256.get(), bytes.data(), bytes.size()) != 1) shared->sha256_failed = true;
      });
    });
  } catch (const std::exception&) {
    return std::unexpected(not_run());
  }
  return proof;
}

std::span<char> InstallerProof::space() {
  State& state = *state_;
  State::Batch& batch = state.current();
  if (!state.filling) {
    std::unique_lock lock(state.mutex);
    state.changed.wait(lock, [&] { return batch.pending == 0; });
    batch.size = 0;
    state.filling = true;
  }
  return std::span<char>(batch.data.data() + batch.size, batch.data.size() - batch.size);
}

void InstallerProof::commit(std::size_t size) {
  State::Batch& batch = state_->current();
  batch.size += size;
  if (batch.size == batch.data.size()) hand_on(false);
}

void InstallerProof::add(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = space();
    const std::size_t n = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), n);
    bytes.remove_prefix(n);
    commit(n);
  }
}

void InstallerProof::hand_on(bool last) {
  State& state = *state_;
  State::Batch& batch = state.current();
  {
    std::lock_guard lock(state.mutex);
    batch.last = last;
    batch.pending = 2;
    batch.number = state.handed_on + 1;
    ++state.handed_on;
    state.filling = false;
  }
  state.changed.notify_all();
}

ProofResult<std::string> InstallerProof::finish() {
  State& state = *state_;
  if (state.ended) return std::unexpected(not_run());
  (void)space();
  hand_on(true);
  state.ended = true;
  state.blake2b_side.join();
  state.sha256_side.join();
  if (state.sha256_failed) return std::unexpected(not_run());
  if (!state.verifier->finish()) return std::unexpected(refused(kDownloadFailedText));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state.sha256.get(), digest.data(), &length) != 1 || length != 32) {
    return std::unexpected(not_run());
  }
  return lower_hex(std::span(digest.data(), length));
}

ProofResult<std::string> judge_update_file(int fd, std::string_view signature_text, std::string_view key_text,
                                           std::uint64_t limit) {
  auto proof = InstallerProof::start(signature_text, key_text);
  if (!proof) {
    return std::unexpected(proof.error());
  }
  // A file that cannot be read from its start, or whose read fails, was not judged.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return std::unexpected(fd < 0 ? refused(kDownloadFailedText) : not_run());
  }
  std::uint64_t total = 0;
  for (;;) {
    const std::span<char> room = (*proof)->space();
    const ssize_t n = read_some(fd, room.data(), std::min(room.size(), kChunk));
    if (n < 0) {
      return std::unexpected(not_run());
    }
    if (n == 0) {
      break;
    }
    total = saturating_add(total, static_cast<std::uint64_t>(n));
    if (total > limit) {
      return std::unexpected(refused(kSizeLimitText));
    }
    (*proof)->commit(static_cast<std::size_t>(n));
  }
  auto digest = (*proof)->finish();
  if (!digest) {
    return std::unexpected(digest.error());
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    return std::unexpected(not_run());
  }
  return digest;
}

Result<std::string> verify_update_file(int fd, std::string_view signature_text, std::string_view key_text,
                                       std::uint64_t limit) {
  auto digest = judge_update_file(fd, signature_text, key_text, limit);
  if (!digest) return fail(std::move(digest.error().text));
  return std::move(*digest);
}

ProofResult<void> judge_staged_installer(const Release& release, int fd, std::string_view key_text,
                                         std::uint64_t limit) {
  const auto digest = judge_update_file(fd, release.signature, key_text, limit);
  if (!digest) {
    return std::unexpected(digest.error());
  }
  if (*digest != release.sha256) {
    return std::unexpected(refused(kInstallerMismatchText));
  }
  return {};
}

Status verify_staged_installer(const Release& release, int fd, std::string_view key_text, std::uint64_t limit) {
  auto judged = judge_staged_installer(release, fd, key_text, limit);
  if (!judged) return fail(std::move(judged.error().text));
  return {};
}

Status copy_file_atomically(const std::filesystem::path& target, int source_fd,
                            std::uint64_t limit) {
  if (!target.has_parent_path() || !target.has_filename()) {
    return fail(kInvalidPathText);
  }
  const std::filesystem::path folder = target.parent_path();
  if (auto linked = reject_linked_path(folder); !linked) {
    return linked;
  }
  auto temporary = os::create_temporary_file(folder);
  if (!temporary) {
    return fail(kCannotSaveText);
  }
  Status outcome = copy_until_end(source_fd, temporary->handle.get(), limit);
  // The copy is a program that the update worker runs: executable by its owner alone.
  if (outcome && ::fchmod(temporary->handle.get(), 0700) != 0) {
    outcome = fail(kCannotSaveText);
  }
  if (outcome && !os::sync_file(temporary->handle.get())) {
    outcome = fail(kCannotSaveText);
  }
  temporary->handle.reset();
  if (outcome && !os::rename_replacing(temporary->path, target)) {
    outcome = fail(kCannotSaveText);
  }
  if (!outcome) {
    os::remove_file_quietly(temporary->path);
  }
  return outcome;
}

}  // namespace kestrune::update
