#pragma once

// The one way the program collects the standard output of a child: up to a byte cap,
// within a time limit, checking at least every 20 ms (and at once when the child exits
// or a helper thread finishes), and removing the child's whole process tree on
// time-out, cancellation or failure.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "os/process.h"

namespace kestrune::os {

// What a child left behind when it exited in time.
struct ChildOutput {
  std::uint32_t exit_code = 0;
  std::string bytes;
};

// Cancels an enrollment preview: the run stops as soon as `counter` no longer holds
// `generation`.
struct PreviewGuard {
  const std::atomic<std::uint64_t>* counter = nullptr;
  std::uint64_t generation = 0;
};

// The state a helper thread shares with the polling thread: `finished` is set after
// `outcome`, and `done` (an event descriptor, when one could be made) becomes readable
// last, so that the polling thread can wait for it; an empty `outcome` means the
// thread ended without a result.
template <typename T>
struct ThreadSlot {
  std::atomic<bool> finished{false};
  std::optional<T> outcome;
  UniqueFd done;
};

// A thread writing the request to the child's standard input.
struct RequestWriter {
  std::shared_ptr<ThreadSlot<Status>> slot;
};

// Ends with the bytes read (at most cap + 1) or with the errno of the failed read;
// closes the pipe either way.
std::expected<std::string, int> read_pipe_to_end(UniqueFd pipe, std::size_t cap);

// The request as one line: compact JSON with sorted keys and a line feed; none when
// it cannot be written as JSON text.
std::optional<std::string> request_line(const nlohmann::json& request);

// Writes the request line, then closes the pipe. Fails with "Cannot send the sensor
// request.".
Status write_request_line(UniqueFd pipe, const nlohmann::json& request);

// Takes the child's standard-input pipe and starts `write_request_line` on a thread
// of its own.
RequestWriter start_request_writer(Child& child, nlohmann::json request);

// Removes the child with all it started, closes its standard input and waits for it.
// Never fails.
void kill_process_tree(Child& child);

// The failure of a collection whose reader could not run (no thread for it, or it
// ended without a result): the child's output was never read.
inline constexpr std::string_view kReaderFailedText = "Sensor response reader failed.";

// Collects the child's standard output. The child stays the caller's: it is exited
// or killed when this returns, except after "Cannot read sensor output.".
Result<ChildOutput> collect_child_output(Child& child, std::chrono::nanoseconds time_limit,
                                         std::size_t cap, std::optional<PreviewGuard> guard = std::nullopt,
                                         std::optional<RequestWriter> writer = std::nullopt);

}  // namespace kestrune::os
