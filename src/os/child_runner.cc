#include "os/child_runner.h"

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <thread>

namespace kestrune::os {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Runs `body` on a detached thread; the slot records its outcome, or none when it
// ended by an exception.
template <typename T, typename Body>
std::shared_ptr<ThreadSlot<T>> start_detached(Body body) {
  auto slot = std::make_shared<ThreadSlot<T>>();
  try {
    std::thread([slot, body = std::move(body)]() mutable {
      try {
        slot->outcome.emplace(body());
      } catch (...) {
        slot->outcome.reset();
      }
      slot->finished.store(true, std::memory_order_release);
    }).detach();
  } catch (...) {
    // No thread: it counts as one that ended without a result. The body, and the
    // pipe end it owned, are gone with the failed start.
    slot->finished.store(true, std::memory_order_release);
  }
  return slot;
}

}  // namespace

std::expected<std::string, int> read_pipe_to_end(UniqueFd pipe, std::size_t cap) {
  const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < limit) {
    const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
    const ssize_t n = ::read(pipe.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(errno);
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

Status write_request_line(UniqueFd pipe, const nlohmann::json& request) {
  std::string line;
  try {
    line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return fail("Cannot send the sensor request.");
  }
  line.push_back('\n');
  if (!write_all(pipe.get(), line)) {
    return fail("Cannot send the sensor request.");
  }
  return {};
}

RequestWriter start_request_writer(Child& child, nlohmann::json request) {
  auto pipe = std::move(child.stdin_pipe);
  return RequestWriter{start_detached<Status>(
      [pipe = std::move(pipe), request = std::move(request)]() mutable {
        return write_request_line(std::move(pipe), request);
      })};
}

void kill_process_tree(Child& child) { kill_tree(child); }

Result<ChildOutput> collect_child_output(Child& child, std::chrono::nanoseconds time_limit,
                                         std::size_t cap, std::optional<PreviewGuard> guard,
                                         std::optional<RequestWriter> writer) {
  if (!child.stdout_pipe) {
    return fail("Cannot read sensor output.");
  }
  auto reader = start_detached<std::expected<std::string, int>>(
      [pipe = std::move(child.stdout_pipe), cap]() mutable { return read_pipe_to_end(std::move(pipe), cap); });
  const auto started = std::chrono::steady_clock::now();

  for (;;) {
    if (guard && guard->counter != nullptr &&
        guard->counter->load(std::memory_order_acquire) != guard->generation) {
      kill_process_tree(child);
      return fail("The enrollment preview was cancelled.");
    }
    if (writer && writer->slot->finished.load(std::memory_order_acquire)) {
      std::optional<Status> outcome = std::move(writer->slot->outcome);
      writer.reset();
      if (!outcome) {
        kill_process_tree(child);
        return fail("Sensor request writer failed.");
      }
      if (!*outcome) {
        kill_process_tree(child);
        return fail(outcome->error());
      }
    }
    const auto exited = poll_exit(child);
    if (!exited) {
      kill_process_tree(child);
      return fail("Cannot check the sensor process.");
    }
    if (exited->has_value() && reader->finished.load(std::memory_order_acquire) && !writer) {
      if (!reader->outcome) {
        return fail("Sensor response reader failed.");
      }
      if (!*reader->outcome) {
        return fail("Cannot read sensor response.");
      }
      if ((*reader->outcome)->size() > cap) {
        return fail("Sensor response exceeded the size limit.");
      }
      return ChildOutput{**exited, std::move(**reader->outcome)};
    }
    if (std::chrono::steady_clock::now() - started >= time_limit) {
      kill_process_tree(child);
      return fail("The sensor did not respond within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
                  " seconds. Check the background service and try again.");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace kestrune::os
