#pragma once

// The state a process inherits from whoever started it, besides its arguments and
// environment: signal actions and mask, interval timers, resource limits and the
// standard descriptors. Both programs put right, first thing in `main` and before any
// thread or library starts, what of it would break them.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kestrune::os {

// First thing in the process, before any thread starts:
// - descriptors 0, 1 and 2 that are closed are opened on the null device, so that no
//   descriptor the program opens later lands there (a pipe or lock file taken for
//   standard error, and handed to every child as its standard output or error);
// - the interval timers (wall-clock, processor and profiling time) are disarmed: an
//   exec keeps them armed, and their signals would end the program;
// - a write past an inherited file-size limit fails with EFBIG like any write error
//   instead of ending the program: SIGXFSZ gets a handler that does nothing, which
//   every child the program starts has back at its default action;
// - SIGCHLD is back at its default action (a starter that ignores it has the kernel reap
//   every child, so no child's end can be read);
// - SIGCHLD and the end signals (TERM, INT, HUP) are unblocked: blocked, they could not
//   end the program.
// What the starter ignores otherwise stays ignored (nohup's hang-up, the interrupt of a
// program started in the background).
void take_back_inherited_state();

// The interval timers disarmed, as above. A program calls it from its `.preinit_array`
// too: its libraries' own start can take more processor time than the timer it inherits
// leaves (the web engine's takes hundreds of milliseconds on a busy machine), and runs
// after the loader but before `main`.
void disarm_interval_timers();

// How many descriptors the process may have open (the limit it inherited); none when
// that is unlimited or cannot be read.
std::optional<std::uint64_t> descriptor_limit();

// The limit of processes of the account (its threads count as processes, and so do
// those of every process of the account, in every namespace, seen from here or not);
// none when unlimited.
std::optional<std::uint64_t> process_limit();

// How many more threads or processes the account may start now, counted up to
// `wanted`: that many threads are started side by side and then ended. A count below
// `wanted` is what the limit of processes left. The threads are gone on return.
std::size_t room_for_threads(std::size_t wanted);

// The largest file the process may write (the file-size limit it inherited, which
// counts for shared-memory files as well); none when unlimited.
std::optional<std::uint64_t> file_size_limit();

}  // namespace kestrune::os
