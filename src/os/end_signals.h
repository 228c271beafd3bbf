#pragma once

// Requests from the system to end the program: SIGTERM, SIGINT and SIGHUP (a logout
// sends HUP and TERM together).
//
// Once caught they stay caught for the rest of the process's life: a later one never
// ends the program by its default action while the program ends in order. The first
// one is kept; the program ends with its code.

#include <signal.h>

#include <thread>

namespace kestrune::os {

// Catches the end signals from now on (idempotent, from any thread). The terminal's two,
// a hang-up and an interrupt, stay ignored where the starter ignores them: `nohup`
// ignores the hang-up, a shell starting a program in the background without job control
// ignores its interrupt, so that the terminal's keys and its closing leave the program
// alone. TERM is always caught: it is the system's own request to end. A signal that
// came earlier had its default action.
// From then on every fork of the process, a library's too, runs with the signals
// blocked, and its child has the end signals at their default actions before it can
// take one: no child ever runs the program's handler.
void catch_end_signals();

// The first end signal caught, or 0 while none has come. Safe from a signal handler.
int first_end_signal();

// A descriptor that becomes readable when the first end signal has come. Its readers
// read what it holds and then ask `first_end_signal`: a byte alone (written by anything
// that holds the pipe) is no signal. It belongs to this facility: never close it.
// -1 before `catch_end_signals`.
int end_signal_notifier();

// Reads off what the notifier holds (bounded); never waits.
void drain_end_signal_notifier();

// SIGTERM, SIGINT and SIGHUP.
sigset_t end_signal_set();

// Every signal blocked in the calling thread around a fork made by the program itself:
// `hold_signals_for_fork` before it, `release_signals_after_fork` after it in the parent.
// The child starts with them all blocked and puts its own signals in order (every action
// at its default, then the mask it needs) before it unblocks them.
sigset_t hold_signals_for_fork();
void release_signals_after_fork(const sigset_t& previous);

// For a program that does its work on its main thread without an event loop (a process
// mode, a tool): while an object of this class lives, the first end signal ends the
// process at once, whatever its main thread waits for. The program's children are
// removed with everything they started, and what they worked in with them
// (`end_program_children`), then the process exits with 128 + the signal's number.
// Catches the end signals (`catch_end_signals`); a signal that came before counts.
class ExitOnEndSignal {
 public:
  ExitOnEndSignal();
  ExitOnEndSignal(const ExitOnEndSignal&) = delete;
  ExitOnEndSignal& operator=(const ExitOnEndSignal&) = delete;
  // Stops watching; the signals stay caught.
  ~ExitOnEndSignal();

 private:
  int stop_ = -1;  // an event descriptor that ends the watch
  std::thread watcher_;
};

}  // namespace kestrune::os
