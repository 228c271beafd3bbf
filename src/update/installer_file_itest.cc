/*
 * Exercises the installer proof and copy functions against real files signed with fixture keys.
 * verify_update_file is checked for reading the whole file from its start whatever the
 * descriptor's position. It must return the lowercase SHA-256 only when a prehashed signature from
 * the matching key holds and the size is within the limit, and then rewind.
 * verify_staged_installer is checked against a release record's signature and digest.
 * copy_file_atomically is checked for keeping the old target and leaving no temporary file on
 * every failure, and for copying plain files, pipes and /proc files.
 */
#include "update/installer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "update/signing_fixture.h"

namespace kestrune::update {
namespace {

using namespace testing;

// An open descriptor, closed at the end of the scope.
struct Fd {
  int fd;
  // When the open fails, fd holds -1, which the destructor skips.
  explicit Fd(const fs::path& path, int flags = O_RDONLY) : fd(::open(path.c_str(), flags | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Sorted so the comparison with an expected list does not depend on directory iteration order.
std::vector<std::string> folder_entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InstallerFile, VerifiesSignatureAndDigestInOnePass) {
  TempDir dir;
  const KeyPair key = make_key_pair(dir.path(), "release");
  const KeyPair other = make_key_pair(dir.path(), "other");
  // 300003 bytes, which takes five 64 KiB reads, so the check crosses several piece boundaries.
  const std::string content = std::string(300000, 'k') + "end";
  const fs::path file = dir.path() / "installer.exe";
  const std::string prehashed = encode_base64(sign_text(key, dir.path(), content));
  // Same key and same content, but signed in the legacy form, which the one-pass check must
  // refuse.
  const std::string legacy = encode_base64(sign_text(key, dir.path(), content, true));
  const std::string foreign = encode_base64(sign_text(other, dir.path(), content));
  write_file(file, content);

  struct Case {
    std::string label;
    std::string file_content;
    std::string signature;
    std::string key;
    std::uint64_t limit;
    std::string expected;  // the digest or the failure text
  };
  const std::string digest = sha256_hex(content);
  // One byte past the 65536-byte cap on signature and key texts.
  const std::string long_text(65537, 'A');
  // The limit cases pin the boundary: a limit equal to the 300003-byte size passes, while 300002
  // gives the size text rather than the download failure text. The changed content keeps its
  // length, so only the signature refuses it.
  const std::vector<Case> cases = {
      {"prehashed by the key", content, prehashed, key.key_text(), kUpdateSizeLimit, digest},
      {"exactly at the limit", content, prehashed, key.key_text(), content.size(), digest},
      {"one byte over the limit", content, prehashed, key.key_text(), content.size() - 1,
       kSizeLimitText},
      {"legacy signature", content, legacy, key.key_text(), kUpdateSizeLimit, kDownloadFailedText},
      {"another key", content, foreign, key.key_text(), kUpdateSizeLimit, kDownloadFailedText},
      {"verified with the other key", content, prehashed, other.key_text(), kUpdateSizeLimit,
       kDownloadFailedText},
      {"one byte changed", content.substr(1) + "!", prehashed, key.key_text(), kUpdateSizeLimit,
       kDownloadFailedText},
      {"one byte appended", content + "\n", prehashed, key.key_text(), kUpdateSizeLimit,
       kDownloadFailedText},
      {"signature not base64", content, "%%%", key.key_text(), kUpdateSizeLimit,
       kDownloadFailedText},
      {"signature not a signature", content, encode_base64("hello"), key.key_text(),
       kUpdateSizeLimit, kDownloadFailedText},
      {"signature text too long", content, long_text, key.key_text(), kUpdateSizeLimit,
       kDownloadFailedText},
      {"key text too long", content, prehashed, long_text, kUpdateSizeLimit, kDownloadFailedText},
  };
  for (const auto& c : cases) {
    // Each case rewrites the shared file before opening it, so a case sees only its own content.
    write_file(file, c.file_content);
    Fd fd(file);
    // Start somewhere in the middle: the check reads from the start.
    ASSERT_EQ(::lseek(fd.fd, 1000, SEEK_SET), 1000);
    const auto result = verify_update_file(fd.fd, c.signature, c.key, c.limit);
    // One expected string covers both outcomes: the digest on success, the exact user-facing text
    // on failure.
    EXPECT_EQ(result ? *result : result.error(), c.expected) << c.label;
    if (result) {
      // The descriptor must be back at offset 0 even though it started at 1000 and the read ran to
      // the end.
      EXPECT_EQ(::lseek(fd.fd, 0, SEEK_CUR), 0) << c.label;
    }
  }
  // A descriptor that cannot be read.
  EXPECT_EQ(verify_update_file(-1, prehashed, key.key_text(), kUpdateSizeLimit).error(),
            kDownloadFailedText);
}

TEST(InstallerFile, StagedInstallerAgainstRelease) {
  TempDir dir;
  const KeyPair key = make_key_pair(dir.path(), "release");
  const std::string content = "installer";
  const fs::path file = dir.path() / "installer.exe";
  write_file(file, content);
  Release release;
  // The record carries the same base64 signature and lowercase digest that a one-pass proof of the
  // content produces.
  release.signature = encode_base64(sign_text(key, dir.path(), content));
  release.sha256 = sha256_hex(content);
  Fd fd(file);
  EXPECT_TRUE(verify_staged_installer(release, fd.fd, key.key_text()));

  std::string upper = release.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An uppercase form of the right digest is refused with the mismatch text just like a wrong
  // digest, so the digest comparison is case-sensitive.
  for (const auto& sha : {upper, std::string(64, '0')}) {
    release.sha256 = sha;
    EXPECT_EQ(verify_staged_installer(release, fd.fd, key.key_text()).error(),
              kInstallerMismatchText);
  }
}

TEST(InstallerFile, AtomicCopy) {
  TempDir dir;
  const fs::path source = dir.path() / "source";
  // Ten bytes, so the limit cases below sit at 9, 10 and 6.
  write_file(source, "0123456789");
  const fs::path stage = dir.path() / "stage";
  fs::create_directory(stage);
  const fs::path target = stage / "installer.exe";

  struct Case {
    std::string label;
    fs::path target;
    off_t start;
    std::uint64_t limit;
    std::string expected;  // "" for success
    std::string target_after;
  };
  // Every failing case must leave this content. The failures run before the successful cases
  // overwrite it.
  write_file(target, "old");
  // A folder that holds a file, used below as a target the copy cannot replace.
  fs::create_directory(stage / "busy");
  write_file(stage / "busy" / "inside", "x");
  // dir/linked points at stage, so a target through it names the same folder by a path containing
  // a link.
  fs::create_directory_symlink(stage, dir.path() / "linked");

  // In the last case, starting at offset 4 leaves six bytes. A limit of 6 is therefore met exactly
  // and the target becomes 456789. The limit counts bytes from the position, not the file's 10
  // bytes.
  const std::vector<Case> cases = {
      {"over the limit", target, 0, 9, "Oversized updater file", "old"},
      {"no parent folder", "installer.exe", 0, 100, "Invalid update state path.", "old"},
      {"through a linked folder", dir.path() / "linked" / "installer.exe", 0, 100,
       "Update paths cannot contain links.", "old"},
      {"missing folder", stage / "missing" / "installer.exe", 0, 100, "Cannot save update state.",
       "old"},
      {"target is a folder", stage / "busy", 0, 100, "Cannot save update state.", "old"},
      {"exactly the limit", target, 0, 10, "", "0123456789"},
      {"from the current position", target, 4, 6, "", "456789"},
  };
  for (const auto& c : cases) {
    Fd fd(source);
    ASSERT_EQ(::lseek(fd.fd, c.start, SEEK_SET), c.start);
    const auto result = copy_file_atomically(c.target, fd.fd, c.limit);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.label;
    // Always reads the one real target, even in cases that name another path, so failures are
    // shown to leave it untouched.
    EXPECT_EQ(read_file(target), c.target_after) << c.label;
    // After every case, success or failure, the stage folder must hold only busy and
    // installer.exe.
    EXPECT_EQ(folder_entries(stage), (std::vector<std::string>{"busy", "installer.exe"}))
        << c.label << ": a temporary file was left behind";
  }
}

// Sources the kernel will not copy by itself (a pipe; a file below /proc, whose size
// the kernel does not know) are copied by reading, to their end and within the limit;
// a large plain file is copied whole.
TEST(InstallerFile, AtomicCopyOfEveryKindOfSource) {
  TempDir dir;
  const fs::path target = dir.path() / "installer.exe";
  // 3145731 bytes, a plain file large enough to show it is copied whole.
  const std::string large = std::string(3 << 20, 'L') + "end";
  write_file(dir.path() / "large", large);
  const std::string piped(5000, 'p');
  // Read by the test process itself, so it matches what the copy reads through the same
  // /proc/self/cmdline.
  const std::string proc = read_file("/proc/self/cmdline");
  ASSERT_FALSE(proc.empty());

  struct Case {
    std::string label;
    std::function<int()> open;  // a descriptor at the start of the source
    std::uint64_t limit;
    std::string expected;  // "" for success
    std::string content;   // what the target holds after the copy
  };
  // All bytes are written and the write end is closed before the copy runs, so the reader meets
  // end of file right after them. Nothing reads yet, so the bytes must fit the pipe's buffer.
  const auto pipe_holding = [](const std::string& bytes) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    return ends[0];
  };
  // The cases run in order against one target. A failing case therefore expects the content the
  // previous successful case left there.
  const Case cases[] = {
      {"plain file", [&] { return ::open((dir.path() / "large").c_str(), O_RDONLY | O_CLOEXEC); }, large.size(), "",
       large},
      {"plain file over the limit", [&] { return ::open((dir.path() / "large").c_str(), O_RDONLY | O_CLOEXEC); },
       large.size() - 1, "Oversized updater file", large},
      {"pipe", [&] { return pipe_holding(piped); }, piped.size(), "", piped},
      {"pipe over the limit", [&] { return pipe_holding(piped); }, piped.size() - 1, "Oversized updater file", piped},
      {"file below /proc", [] { return ::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); }, 1 << 20, "", proc},
  };
  for (const auto& c : cases) {
    // Each case opens a fresh descriptor at the start of its source, since a drained pipe cannot
    // be read again.
    const int fd = c.open();
    ASSERT_GE(fd, 0) << c.label;
    const auto result = copy_file_atomically(target, fd, c.limit);
    ::close(fd);
    EXPECT_EQ(result ? std::string() : result.error(), c.expected) << c.label;
    EXPECT_EQ(read_file(target), c.content) << c.label;
    // No temporary file may remain beside the target after any case.
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"installer.exe", "large"})) << c.label;
  }
}

}  // namespace
}  // namespace kestrune::update
