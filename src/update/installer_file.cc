#include "update/installer_file.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "os/files.h"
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
  return fail(kCannotInspectText);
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

enum class PassOutcome { Done, ReadFailed, TooLarge };

// Reads the file to its end in reads of at most 64 KiB and feeds every byte to
// both the signature check and SHA-256. The signature's BLAKE2b-512 runs on a
// helper thread while this thread reads and computes SHA-256; two batches of
// reads pass between them, so each side waits only for its own work.
PassOutcome hash_in_one_pass(int fd, std::uint64_t limit, StreamingVerifier& verifier,
                             EVP_MD_CTX* sha256) {
  struct Batch {
    std::vector<char> data = std::vector<char>(kChunk * 16);
    std::size_t size = 0;
    bool last = false;
  };
  std::array<Batch, 2> batches;
  std::counting_semaphore<2> free_batches(2);
  std::counting_semaphore<2> filled_batches(0);
  std::thread signature_side([&] {
    for (std::size_t k = 0;; ++k) {
      filled_batches.acquire();
      const Batch& batch = batches[k % 2];
      verifier.update(std::string_view(batch.data.data(), batch.size));
      if (batch.last) {
        return;
      }
      free_batches.release();
    }
  });

  PassOutcome outcome = PassOutcome::Done;
  bool digest_ok = true;
  std::uint64_t total = 0;
  for (std::size_t k = 0;; ++k) {
    free_batches.acquire();
    Batch& batch = batches[k % 2];
    batch.size = 0;
    batch.last = false;
    while (batch.size < batch.data.size()) {
      const ssize_t n = read_some(fd, batch.data.data() + batch.size, kChunk);
      if (n <= 0) {
        outcome = n < 0 ? PassOutcome::ReadFailed : PassOutcome::Done;
        batch.last = true;
        break;
      }
      total = saturating_add(total, static_cast<std::uint64_t>(n));
      if (total > limit) {
        outcome = PassOutcome::TooLarge;
        batch.last = true;
        break;
      }
      batch.size += static_cast<std::size_t>(n);
    }
    if (outcome != PassOutcome::Done) {
      batch.size = 0;  // nothing more is worth hashing
    }
    filled_batches.release();
    // Both sides only read the batch until the helper hands it back.
    if (batch.size > 0 && EVP_DigestUpdate(sha256, batch.data.data(), batch.size) != 1) {
      digest_ok = false;
    }
    if (batch.last) {
      break;
    }
  }
  signature_side.join();
  if (outcome == PassOutcome::Done && !digest_ok) {
    return PassOutcome::ReadFailed;
  }
  return outcome;
}

}  // namespace

Result<std::string> verify_update_file(int fd, std::string_view signature_text,
                                       std::string_view key_text, std::uint64_t limit) {
  if (signature_text.size() > kTextLimit || key_text.size() > kTextLimit) {
    return fail(kDownloadFailedText);
  }
  const auto key_bytes = decode_base64(key_text);
  if (!key_bytes || !is_utf8(*key_bytes)) {
    return fail(kDownloadFailedText);
  }
  const auto key = parse_public_key(*key_bytes);
  const auto signature_bytes = decode_base64(signature_text);
  if (!key || !signature_bytes || !is_utf8(*signature_bytes)) {
    return fail(kDownloadFailedText);
  }
  const auto signature = parse_signature(*signature_bytes);
  if (!signature) {
    return fail(kDownloadFailedText);
  }
  auto verifier = StreamingVerifier::start(*key, *signature);
  if (!verifier || ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(kDownloadFailedText);
  }

  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha256(EVP_MD_CTX_new(),
                                                                       &EVP_MD_CTX_free);
  if (!sha256 || EVP_DigestInit_ex(sha256.get(), EVP_sha256(), nullptr) != 1) {
    return fail(kDownloadFailedText);
  }
  PassOutcome outcome = PassOutcome::ReadFailed;
  try {
    outcome = hash_in_one_pass(fd, limit, *verifier, sha256.get());
  } catch (const std::exception&) {
    // No helper thread could be started; the file stays unproven.
  }
  if (outcome == PassOutcome::TooLarge) {
    return fail(kSizeLimitText);
  }
  if (outcome != PassOutcome::Done || !verifier->finish() || ::lseek(fd, 0, SEEK_SET) != 0) {
    return fail(kDownloadFailedText);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(sha256.get(), digest.data(), &length) != 1 || length != 32) {
    return fail(kDownloadFailedText);
  }
  return lower_hex(std::span(digest.data(), length));
}

Status verify_staged_installer(const Release& release, int fd, std::string_view key_text,
                               std::uint64_t limit) {
  const auto digest = verify_update_file(fd, release.signature, key_text, limit);
  if (!digest) {
    return fail(digest.error());
  }
  if (*digest != release.sha256) {
    return fail(kInstallerMismatchText);
  }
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
