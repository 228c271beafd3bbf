#pragma once

// The operating-system calls of kestrune-hook, in one place. The platform_*_posix.cc
// files are the Linux implementation, one per concern (process, streams, files, sockets,
// programs); everything else in hook/ is portable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace kestrune::hook::platform {

using u128 = unsigned __int128;

// Makes internal faults silent: nothing the process does can reach standard error, a
// fatal fault ends the process at once without text. Also sets the signal dispositions
// the hook relies on: no signal that comes without a sender (a broken pipe, an inherited
// file-size limit or interval timer, a terminal used from the background) ends or stops
// it, and children can be waited for.
void silence_faults();

// First thing in `main`: a clock reading, which stands in for the process's creation
// time where the kernel's process table (/proc) cannot be read.
void note_process_start();
// Next, once the standard descriptors are in place: the running executable held open
// (close-on-exec), so that the report process is started from the file that runs,
// whatever has been renamed over its path since (a package upgrade). One open, nothing read.
void hold_own_program();

// The command line as a list of arguments, the first being the program's own name.
std::vector<std::string> command_line(int argc, char** argv);

// Creation time of the current process, nanoseconds since 1970: from the process table,
// else the reading `note_process_start` took.
Result<u128> process_start_nanos();
// The current system time, nanoseconds since 1970; a failure when the clock stands
// before 1970.
Result<u128> now_nanos();
std::uint64_t process_id();
// Sixteen fresh random bytes for a GUID.
Result<std::array<std::uint8_t, 16>> random_guid_bytes();

// An environment variable; nullopt when unset (an empty value is returned as such).
std::optional<std::string> env(const char* name);
// The variable that names the user's home folder (USERPROFILE on Windows).
inline constexpr const char* kHomeVariable = "HOME";

// An open file, read and closed by the caller.
using File = int;

// A path or argument holding a NUL byte is refused before it reaches the system, which
// would take only the part before the NUL.
inline constexpr const char* kNulInPathText = "path holds a NUL byte";
inline constexpr const char* kNulInArgumentText = "argument holds a NUL byte";

// Opens a regular file for reading, shared with readers, writers and deleters. The
// open never waits: a FIFO, a device or a folder is refused.
Result<File> open_for_read(const std::string& path);
// Reads an open file (from open_for_read) to its end, at most `limit` bytes; a file
// holding more fails with `oversized`.
Result<std::string> read_whole_file(File file, std::size_t limit, std::string_view oversized);
// Reads up to `size` bytes; 0 at the end. Interrupted reads are retried; a
// non-blocking stream with nothing to read yet is waited for, up to `deadline`
// (nanoseconds since 1970; "expired hook" past it).
Result<std::size_t> read_some(File file, char* buffer, std::size_t size, std::optional<u128> deadline = std::nullopt);
void close_file(File file);
// The account that owns the open file.
Result<std::uint32_t> file_owner(File file);
inline constexpr File kStandardInput = 0;

// Writes every byte to standard output, as on a blocking stream: a non-blocking output
// that is full is waited for, without a time limit. A process without a standard output
// handle counts the write as done; a handle that cannot be written fails.
Status write_standard_output(std::string_view bytes);

// ---- loopback connection ----

struct Endpoint {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes
  std::uint16_t port = 0;
};

// The IPv6 address reader: text without brackets or zone.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view text);
// Shortest standard text of an IPv6 address.
std::string format_ipv6(const std::array<std::uint8_t, 16>& address);

using Socket = int;
// A plain TCP connection, no retry.
Result<Socket> connect_to(const Endpoint& endpoint);
Status send_all(Socket socket, std::string_view bytes);
// Up to `size` bytes; 0 when the peer closed.
Result<std::size_t> receive_some(Socket socket, char* buffer, std::size_t size);
void close_socket(Socket socket);
// The accounts owning every listening socket that a connection to `endpoint` can reach
// (the address itself or a wildcard on the same port).
Result<std::vector<std::uint32_t>> listener_owners(const Endpoint& endpoint);
// One listening socket: its address bytes (IPv4 in the first four), port and owner.
struct ListeningSocket {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint32_t uid = 0;
  // An IPv6 socket that takes no IPv4 connections. The /proc tables do not say, so a
  // socket read from them counts as dual-stack.
  bool v6_only = false;
};
// The listening sockets of a /proc/net/tcp (or, with `v6`, tcp6) table, the fallback
// when the kernel's socket diagnostics cannot be asked.
std::vector<ListeningSocket> parse_listening_table(std::string_view text, bool v6);
// The superuser's account, always trusted as a listener owner.
inline constexpr std::uint32_t kSuperuser = 0;

// ---- programs ----

// Appended to program names that carry none (".exe" on Windows).
inline constexpr std::string_view kProgramSuffix = "";
inline constexpr char kPathListSeparator = ':';
inline constexpr bool kBackslashIsSeparator = false;
// True for an existing file that can be started as a program.
bool is_program_file(const std::string& path);
// The path of the running executable (its folder is searched for managed commands).
Result<std::string> own_executable();
// The running executable as `hold_own_program` opened it; -1 when it could not.
File own_program();
std::string folder_of(const std::string& path);
std::string join_path(const std::string& folder, const std::string& name);
bool is_absolute(const std::string& path);
// System folders searched after the hook's own folder and before PATH.
std::vector<std::string> system_program_folders();

struct Child {
  long pid = -1;
  int output = -1;  // read end of the child's standard output
};
// Starts `program` with `args` (args[0] is the program's name for itself), standard
// input inherited, standard output a pipe to the hook, standard error the null device,
// the hook's environment plus `extra_env` (replacing variables of the same names).
Result<Child> start_with_output(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<std::pair<std::string, std::string>>& extra_env);
// Ends a started child at once; failures are ignored.
void terminate_child(const Child& child);
// Waits for the child without a time limit; its exit code (a death by signal is non-zero).
Result<int> wait_child(const Child& child);
void close_output(Child& child);

// Starts the program open as `program` (the file itself, never a path looked up again)
// as a detached process (own session, null standard handles, working directory `folder`,
// no other descriptor) and forgets it once it runs as that program.
Status start_detached(File program, const std::vector<std::string>& args, const std::string& folder);
// The folder a detached report works in (the Windows folder on Windows).
std::string report_folder();

// ---- receipts ----
// A folder held open: what is made in it is made through it, never again through its path.
class Folder {
 public:
  explicit Folder(int handle = -1) : handle_(handle) {}
  Folder(Folder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();
  int handle() const { return handle_; }

 private:
  int handle_;
};
// Makes the folder `path` with its missing parents, each made and opened through the one
// before it, and holds the folder open. Run as root: the real folder (links and `..`
// resolved), no link of another account followed, none made inside a folder of another
// account.
Result<Folder> create_folders(const std::string& path);
// Entries of a folder without "." and "..", counted up to `limit`.
Result<std::size_t> count_entries(const Folder& folder, std::size_t limit);
// Creates an empty file `name` in the folder; fails when it exists.
Status create_new_file(const Folder& folder, const std::string& name);

}  // namespace kestrune::hook::platform
