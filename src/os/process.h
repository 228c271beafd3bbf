#pragma once

// Child processes: start without a window with piped standard handles, poll for exit
// without reaping, and remove a whole process tree.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrune::os {

class RunMark;  // os/run_mark.h

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where a standard stream of a child goes.
enum class Stdio {
  Null,     // the null device
  Pipe,     // a pipe whose other end the program keeps in `Child`
  Inherit,  // the program's own stream
};

struct SpawnOptions {
  std::string program;            // path of the executable; no search in PATH
  // When set (not -1), the program run is this open file, whatever `program` names
  // by then; `program` is only the child's name for itself (argv[0]). The descriptor
  // stays the caller's. A compiled program inherits no descriptor above 2; a `#!`
  // script keeps this one, as its interpreter reads the script through /dev/fd/N.
  int program_fd = -1;
  // With `program_fd`: a run mark (os/run_mark.h) held for exactly as long as the program
  // runs. The child is then this program's keeper, which holds the mark's open file,
  // starts the program as its own child with none of it, waits for it, removes the mark
  // file and ends with its exit code; the program and whatever it starts never get the
  // descriptor. The caller hands the mark over (`RunMark::handed_over`) once started.
  const RunMark* run_mark = nullptr;
  std::vector<std::string> args;  // arguments after the program name
  Stdio stdin_mode = Stdio::Null;
  // When set, the child's standard input is this open descriptor (`stdin_mode` is
  // then ignored). The child shares its file position; the caller keeps its own.
  int stdin_fd = -1;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Null;
  // The environment is inherited; these names are removed, then these pairs set.
  std::vector<std::string> unset_env;
  std::vector<std::pair<std::string, std::string>> set_env;
  // A child the program waits for, which must not outlive it: `end_program_children`
  // removes it with its tree when the program ends, whatever the thread that waits for
  // it is doing then.
  bool ends_with_program = false;
};

// A started child. The pipe ends are the program's; a moved-out end is someone
// else's to close. Dropping a `Child` closes what it still holds and reaps the
// process when it has already ended (a running one is left running).
struct Child {
  pid_t pid = -1;
  UniqueFd stdin_pipe;   // write end, when stdin_mode was Pipe
  UniqueFd stdout_pipe;  // read end, when stdout_mode was Pipe
  UniqueFd stderr_pipe;  // read end, when stderr_mode was Pipe
  // Set once the process has been reaped: its exit code.
  std::optional<std::uint32_t> reaped_code;
  // Marks every process of this child's tree so that the tree can still be found
  // after a process in the middle has ended (see `kill_tree`).
  std::string tree_mark;

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();
};

// The name of the environment variable that carries a child's tree mark: a list of
// marks separated by blanks, those this process inherited followed by the child's own.
inline constexpr std::string_view kTreeMarkVariable = "KESTRUNE_PROCESS_TREE";

// Starts a child without a console window: in a process group of its own, with
// SIGPIPE and every other signal at its default and an empty signal mask, and with
// no descriptor of the program above 2. The failure is the system's error text.
std::expected<Child, std::string> spawn(const SpawnOptions& options);

// Asks without waiting whether the child has ended, leaving it unreaped so that its
// process ID stays valid. Gives the exit code once it has ended (death by a signal
// gives 128 + the signal number), nothing while it runs, and the system's error text
// when the question cannot be answered.
std::expected<std::optional<std::uint32_t>, std::string> poll_exit(const Child& child);

// Waits until the child has ended or `at_most` has passed, whichever comes first,
// without reaping it: a loop that polls the child with `poll_exit` on a fixed rhythm
// waits here between two polls and so notices an exit at once. Without a way to watch
// the exit it simply sleeps `at_most`.
void wait_for_exit(const Child& child, std::chrono::nanoseconds at_most);

// A descriptor that becomes readable once the child has ended, for waiting on its end
// together with other events; invalid when the child has been reaped or the system
// gives none.
UniqueFd exit_notifier(const Child& child);

// Waits until one of `fds` is readable or `at_most` has passed; negative entries are
// skipped. Returns at once when any of them is readable already.
void wait_readable(std::span<const int> fds, std::chrono::nanoseconds at_most);

// Waits for the child to end and reaps it. Gives its exit code as `poll_exit` does,
// or the system's error text.
std::expected<std::uint32_t, std::string> wait_exit(Child& child);

// Removes the child with everything it started: its process group, every process
// that descends from it or from a member of the group through parent links, and
// every process that carries its tree mark (such as a grandchild that left the group
// after its parent ended). Sends SIGKILL to all of them until none is left, waits
// until each has died, then closes the program's end of the child's standard input
// and reaps the child. Never fails and reports nothing.
void kill_tree(Child& child);

// For the program's end: removes every child started with `ends_with_program` that
// has not been reaped yet, with its tree, as `kill_tree` does, but leaves each to be
// reaped by its owner, whose waits now see it end. A start that is under way is
// waited for and its child removed too; later such starts fail with "The program is
// ending.". Never fails.
void end_program_children();

// Adds a step that `end_program_children` takes after it has removed the children: the
// removal of what they worked in (a scratch folder). A step added twice is kept once; it
// runs at every end, so it must be safe to run again. From any thread.
void after_program_children(void (*step)());

// True when a process with this ID exists and has not ended (a zombie has ended).
bool process_alive(pid_t pid);

// Writes all bytes to a pipe or file. A reader that has gone away gives EPIPE, never
// a signal. Gives the errno of the first failed write.
std::expected<void, int> write_all(int fd, std::string_view bytes);

// How many bytes one write to this pipe takes at once while the pipe is empty; 0
// when the system cannot tell.
std::size_t pipe_capacity(int fd);

// Ignores SIGPIPE in the calling process; children still start with it at default.
void ignore_sigpipe();

}  // namespace kestrune::os
