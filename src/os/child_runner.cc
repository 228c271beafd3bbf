#include "os/child_runner.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <thread>

namespace kestrune::os {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Marks the slot finished and wakes a runner that waits for it.
template <typename T>
void mark_finished(ThreadSlot<T>& slot) {
  slot.finished.store(true, std::memory_order_release);
  if (slot.done) {
    const std::uint64_t one = 1;
    (void)!::write(slot.done.get(), &one, sizeof one);
  }
}

// Runs `body` on a detached thread; the slot records its outcome, or none when it
// ended by an exception.
template <typename T, typename Body>
std::shared_ptr<ThreadSlot<T>> start_detached(Body body) {
  auto slot = std::make_shared<ThreadSlot<T>>();
  slot->done.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  try {
    std::thread([slot, body = std::move(body)]() mutable {
      try {
        slot->outcome.emplace(body());
      } catch (...) {
        slot->outcome.reset();
      }
      mark_finished(*slot);
    }).detach();
  } catch (...) {
    // No thread: it counts as one that ended without a result. The body, and the
    // pipe end it owned, are gone with the failed start.
    mark_finished(*slot);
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

std::optional<std::string> request_line(const nlohmann::json& request) {
  std::string line;
  try {
    line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return std::nullopt;
  }
  line.push_back('\n');
  return line;
}

Status write_request_line(UniqueFd pipe, const nlohmann::json& request) {
  const std::optional<std::string> line = request_line(request);
  if (!line || !write_all(pipe.get(), *line)) {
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
  // Between two cycles the runner waits at most 20 ms, and wakes at once when the
  // child ends, the reader finishes or the writer finishes. Each of them is watched
  // only until a cycle has seen it, so a cycle never follows another without a wait
  // for something new.
  const UniqueFd child_ended = exit_notifier(child);
  bool seen_exit = false;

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
    seen_exit = exited->has_value();
    if (seen_exit && reader->finished.load(std::memory_order_acquire) && !writer) {
      // A reader that never ran or stopped early has not waited for the processes the
      // child left behind with its output: they go with it before the caller removes
      // what they may still use.
      if (!reader->outcome) {
        kill_process_tree(child);
        return fail(std::string(kReaderFailedText));
      }
      if (!*reader->outcome) {
        kill_process_tree(child);
        return fail("Cannot read sensor response.");
      }
      if ((*reader->outcome)->size() > cap) {
        kill_process_tree(child);
        return fail("Sensor response exceeded the size limit.");
      }
      return ChildOutput{**exited, std::move(**reader->outcome)};
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed >= time_limit) {
      kill_process_tree(child);
      return fail("The sensor did not respond within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count()) +
                  " seconds. Check the background service and try again.");
    }
    const int events[] = {
        seen_exit ? -1 : child_ended.get(),
        reader->finished.load(std::memory_order_acquire) ? -1 : reader->done.get(),
        writer ? writer->slot->done.get() : -1,
    };
    wait_readable(events, std::min<std::chrono::nanoseconds>(kPollInterval, time_limit - elapsed));
  }
}

}  // namespace kestrune::os
