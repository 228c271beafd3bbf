#pragma once

// Requests from the system to end the program: SIGTERM, SIGINT and SIGHUP (a logout
// sends HUP and TERM together).
//
// Once caught they stay caught for the rest of the process's life: a later one never
// ends the program by its default action while the program ends in order. The first
// one is kept; the program ends with its code.

namespace kestrune::os {

// Catches the end signals from now on (idempotent, from any thread). A signal that
// came earlier had its default action.
void catch_end_signals();

// The first end signal caught, or 0 while none has come. Safe from a signal handler.
int first_end_signal();

// A descriptor that becomes readable once the first end signal has come (and stays
// readable); -1 before `catch_end_signals`. It belongs to this facility: never close it.
int end_signal_notifier();

}  // namespace kestrune::os
