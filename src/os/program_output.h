#pragma once

// The program's own lines on its standard error and output: its notices while it runs,
// the texts of a start that fails, GLib's messages and those of the libraries that log
// through GLib.
//
// A starter may hand the program a pipe that it then stops reading: a write to it waits
// until the reader reads, for ever if it never does. So no caller ever writes to those
// descriptors itself. Each line goes into a bounded queue that one writer thread empties,
// and only that thread may wait on a descriptor. A line that finds the queue full is
// dropped (a count of the dropped lines follows once there is room again). Where no
// thread can be started (at the account's limit of processes), a line is written at once
// only when the descriptor takes it without waiting, and dropped otherwise.
//
// The program's end waits for no descriptor either: `finish_output` lets a writer that
// makes progress finish the queue and gives up on one that waits.

#include <string_view>

namespace kestrune::os {

// printf-style; the text is sent as it is (callers end their lines with '\n').
[[gnu::format(printf, 1, 2)]] void print_error(const char* format, ...);
[[gnu::format(printf, 1, 2)]] void print_output(const char* format, ...);

// Text already formatted, to standard error or standard output.
void write_error(std::string_view text);
void write_output(std::string_view text);

// From now on GLib's messages (g_log and the libraries' warnings, g_print, g_printerr)
// go through the queue too. Once per process; later calls do nothing.
void route_library_output();

// At the end of the program: waits while the writer thread is writing queued lines, and
// returns as soon as everything is written or one write has waited for `kStuck` (the
// reader is not reading). Never longer than a second in all.
void finish_output();

}  // namespace kestrune::os
