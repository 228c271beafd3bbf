#pragma once

// Files as the updater needs them: items examined without following links, opens
// that never follow a link at the final component, bounded reads of plain files and
// replace-or-keep renames. Locks on open files are in file_lock.h.
//
// Every descriptor opened here carries O_CLOEXEC, so no child keeps an open file once
// it runs its own program.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "os/file_read.h"

namespace kestrune::os {

// An owned file descriptor, closed when it goes out of scope.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset();

 private:
  int fd_ = -1;
};

// What a walk over a path and its ancestors found.
enum class PathLinks {
  None,           // no existing item on the path is a symbolic link
  Link,           // the path or an existing ancestor is a symbolic link
  CannotInspect,  // an item could not be examined for a reason other than absence
};

// Examines the path itself, then each ancestor up to the root, without following a
// link at the examined item. Missing items are skipped.
PathLinks find_link_on_path(const std::filesystem::path& path);

// True when the item exists (links followed); any failure counts as absent.
bool item_exists(const std::filesystem::path& path);

// Opens or creates `path` for reading and writing, never following a link there.
IoResult<FileHandle> open_or_create_no_follow(const std::filesystem::path& path);

// Opens an existing `path` for reading, never following a link there and never
// blocking on a FIFO.
IoResult<FileHandle> open_read_no_follow(const std::filesystem::path& path);

// Whether a failed open or read tells what the item is (nothing there, a link, a folder,
// a device, no permission, not a plain file, too large: code 0 or EFBIG), rather than
// that the system could not carry it out (no descriptor or memory left, an I/O error).
bool failure_tells_what_the_item_is(const IoError& error);

// Succeeds when the open file is a regular file of at most `limit` bytes with
// exactly one hard link; otherwise the failure text is "unsafe updater file".
IoResult<void> check_plain_file(int fd, std::uint64_t limit);

// Reads the open file to its end, but at most `limit` bytes; one byte more fails
// with the text "oversized updater file" (code 0). Only a regular file is read.
IoResult<std::string> read_bounded(int fd, std::uint64_t limit);

// The open file's bytes, at most `limit` of them (one more fails as oversized), copied
// into a memory file that is then sealed against every change: no write, growth,
// shrinking or further seal, by anyone. The copy keeps the file's permission bits, so
// a file that may not be run gives a copy that may not be run either. Whatever then
// happens to the file or its names, the copy holds what was read.
// Where the system refuses to make a memory file that may be run (older systems do not
// know the request, hardened ones refuse it), a copy of a file that may be run is a
// file with no name in the original's folder, without write permission and held open
// for reading only: no name leads to it and no descriptor may write it, so it too holds
// what was read.
IoResult<FileHandle> sealed_copy(int fd, std::uint64_t limit);

// A new file in `folder` named ".tmp" followed by six random characters, open for
// reading and writing, created
// without ever opening an existing item.
struct TemporaryFile {
  FileHandle handle;
  std::filesystem::path path;
};
IoResult<TemporaryFile> create_temporary_file(const std::filesystem::path& folder);

// Writes every byte, in pieces of at most `piece` bytes.
IoResult<void> write_in_pieces(int fd, std::string_view bytes, std::size_t piece = 8192);

// Flushes the file's data to the disk.
IoResult<void> sync_file(int fd);

// What tells one state of an open file from another: any write to the file, through
// any descriptor, changes its size or its change time.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};
IoResult<FileStamp> file_stamp(int fd);

// Starts writing the given range of the file to the disk without waiting for it, so
// that a later `sync_file` of a large file written piece by piece finds little left
// to do. A hint: failures are dropped.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Moves `from` to `to`, replacing an existing `to`, then flushes the folder.
IoResult<void> rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only when nothing has that name yet (EEXIST otherwise). Where the
// file system refuses such a rename (FUSE, NFS), a file is linked under its new name and
// unlinked under its old one, and a folder is renamed onto an empty folder made for it.
IoResult<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a missing file is not an error. Failures are dropped.
void remove_file_quietly(const std::filesystem::path& path);

// The mount an open item is on: its device, and the mount's own number where the system
// tells it (a folder bound from the same file system has that file system's device).
struct ItemMount {
  std::uint64_t device = 0;
  std::uint64_t mount = 0;
  bool has_mount = false;
};

// Fills `where` for the open item `fd` (a link itself where `fd` is one); false with
// errno when the system cannot tell.
bool item_mount(int fd, ItemMount& where);

// Whether two items are on one mount.
bool on_same_mount(const ItemMount& a, const ItemMount& b);

// Removes the item `name` of the open folder `folder`: a file or link, or a folder with
// whatever it holds, never leaving the folder's own mount: a mount point below it
// (another file system, or a folder bound there) is neither entered nor removed, and the
// folders that hold one stay. Links are removed, never followed; what lies more than 64
// levels deep stays. Failures are dropped: what could not be removed stays.
void remove_item_on_its_mount(int folder, const std::string& name);
// The same for the item at `path`, in the folder that holds it.
void remove_item_on_its_mount(const std::filesystem::path& path);

// The temporary-file write of a whole file: create a temporary file beside
// `target`, write, flush, give it `mode`, rename over `target`. The file has its
// mode before it has its name. The temporary file is removed on every failure, and
// `target` then keeps its previous content or absence.
IoResult<void> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                     mode_t mode = 0600);

// Owner, mode bits and extended access entries of an item (not following a link).
struct Ownership {
  uid_t owner = 0;
  mode_t mode = 0;          // permission bits only
  bool extended_acl = false;  // an access or default ACL beyond owner, group and others
};
IoResult<Ownership> inspect_ownership(const std::filesystem::path& path);

}  // namespace kestrune::os
