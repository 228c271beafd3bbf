/*
 * Keeps one helper child process alive between requests. Under the Usage lock,
 * request_usage_helper reuses the helper while it is running and its executable's size and write
 * time are unchanged; otherwise it checks the sensor, kills the old helper and spawns a new one
 * with a detached reader thread. Each request goes to the helper's stdin as one JSON line. The
 * reader thread parses each stdout line and passes it through a one-slot UsageChannel, where the
 * request waits up to 60 seconds. Every failure path after the lock kills the helper and clears
 * the recorded state, so the next request starts fresh.
 */
#include "bridge/usage_helper.h"
#include "common/json_reader.h"

#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "os/child_runner.h"

namespace kestrune::bridge {

using nlohmann::json;

// A channel with room for one message between the reader thread and the requests.
// A message is a parsed reply line or an error text from the reader.
struct UsageChannel {
  using Message = std::variant<json, std::string>;

  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Message> slot;
  bool receiver_gone = false;
  bool sender_gone = false;

  // Waits while the slot is full. False when the receiving side is gone.
  bool send(Message message) {
    std::unique_lock<std::mutex> lock(mutex);
    // Blocks until the previous message is taken, so the reader is never more than one reply
    // ahead; receiver_gone releases it so the thread can finish after kill_usage_child.
    changed.wait(lock, [&] { return !slot || receiver_gone; });
    if (receiver_gone) return false;
    slot = std::move(message);
    changed.notify_all();
    return true;
  }

  // Waits up to the limit; none when nothing came in time or the sender is gone.
  std::optional<Message> receive(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate form returns false only when the limit passes with nothing ready; a closed
    // sender with an empty slot also ends in none below.
    if (!changed.wait_for(lock, limit, [&] { return slot.has_value() || sender_gone; })) return std::nullopt;
    if (!slot) return std::nullopt;
    auto message = std::move(*slot);
    slot.reset();
    changed.notify_all();
    return message;
  }

  void close_receiver() {
    std::lock_guard<std::mutex> lock(mutex);
    receiver_gone = true;
    changed.notify_all();
  }

  void close_sender() {
    std::lock_guard<std::mutex> lock(mutex);
    sender_gone = true;
    changed.notify_all();
  }
};

namespace {

// One line of the helper's output: the bytes up to and including the next line feed,
// never more than the limit plus one byte.
struct LineReader {
  int fd;
  char buffer[8192];
  std::size_t start = 0;
  std::size_t end = 0;

  enum class Outcome { Line, TooLong, Incomplete, Closed, Error };

  // start and end persist across calls, so bytes read past one line feed are kept for the next
  // line.
  Outcome read_line(std::string& line) {
    line.clear();
    for (;;) {
      while (start < end) {
        const char c = buffer[start++];
        line.push_back(c);
        // The size is checked before the line-feed test: a line of exactly kUsageLineLimit bytes,
        // feed included, is accepted, while one more byte gives TooLong.
        if (line.size() > kUsageLineLimit) return Outcome::TooLong;
        if (c == '\n') return Outcome::Line;
      }
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Outcome::Error;
      }
      // End of file with nothing gathered is Closed; with part of a line gathered it is
      // Incomplete.
      if (n == 0) return line.empty() ? Outcome::Closed : Outcome::Incomplete;
      start = 0;
      end = static_cast<std::size_t>(n);
    }
  }
};

void read_usage_replies(std::shared_ptr<UsageChannel> channel, os::UniqueFd output) {
  LineReader reader{output.get(), {}};
  std::string line;
  for (;;) {
    UsageChannel::Message message;
    switch (reader.read_line(line)) {
      case LineReader::Outcome::Closed:
      case LineReader::Outcome::Error:
        message = std::string("The usage helper stopped responding.");
        break;
      case LineReader::Outcome::TooLong:
        message = std::string("Usage response exceeded the size limit.");
        break;
      case LineReader::Outcome::Incomplete:
        message = std::string("The usage helper returned an incomplete response.");
        break;
      case LineReader::Outcome::Line: {
        auto value = read_json(line);
        if (!value) {
          message = std::string("The usage helper returned an invalid response.");
        } else {
          message = std::move(*value);
        }
        break;
      }
    }
    const bool is_error = std::holds_alternative<std::string>(message);
    // The thread ends after handing over an error text, or once the receiving side is closed; good
    // replies keep the loop going.
    if (!channel->send(std::move(message)) || is_error) break;
  }
  // Closing the pipe and then marking the sender gone lets a waiting receive return at once
  // instead of waiting out its limit.
  output.reset();
  channel->close_sender();
}

std::optional<ExecutableIdentity> identify(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Write time in nanoseconds is seconds times 1e9 plus the nanosecond part; for example, 5 s and
  // 7 ns give 5000000007.
  return ExecutableIdentity{path, static_cast<std::uint64_t>(st.st_size),
                            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool reusable(UsageFields& fields) {
  if (!fields.helper || !fields.executable) return false;
  auto exited = os::poll_exit(*fields.helper);
  // Not reusable when the exit check itself fails or reports that the child has exited.
  if (!exited || exited->has_value()) return false;
  auto now = identify(fields.executable->path);
  return now && now->size == fields.executable->size && now->write_time_ns == fields.executable->write_time_ns;
}

Result<json> stop_with(UsageFields& fields, std::string text) {
  kill_usage_child(fields);
  return fail(std::move(text));
}

}  // namespace

UsageFields::~UsageFields() { kill_usage_child(*this); }

void kill_usage_child(UsageFields& fields) {
  // Closing the receiver first wakes a reader thread blocked in send, so it stops; the thread
  // keeps its own reference to the channel.
  if (fields.replies) {
    fields.replies->close_receiver();
    fields.replies.reset();
  }
  fields.executable.reset();
  if (fields.helper) {
    os::Child child = std::move(*fields.helper);
    fields.helper.reset();
    // The helper's stdin is closed before its process tree is killed.
    child.stdin_pipe.reset();
    os::kill_process_tree(child);
  }
}

Result<json> request_usage_helper(Usage& usage, const std::function<Result<std::filesystem::path>()>& verified_sensor,
                                  const json& request) {
  auto held = usage.lock();
  if (held.broken()) return fail("Cannot lock the usage helper.");
  UsageFields& fields = *held;

  if (!reusable(fields)) {
    // The sensor check runs only when a helper must be started, and the old helper is killed only
    // after the check passes.
    auto sensor = verified_sensor();
    if (!sensor) return fail(sensor.error());
    kill_usage_child(fields);

    os::SpawnOptions options;
    options.program = sensor->string();
    options.args = {"desktop-usage"};
    options.stdin_mode = os::Stdio::Pipe;
    options.stdout_mode = os::Stdio::Pipe;
    options.stderr_mode = os::Stdio::Null;
    options.ends_with_program = true;
    auto child = os::spawn(options);
    if (!child) return fail("Cannot start the usage helper.");
    if (!child->stdout_pipe) {
      os::kill_process_tree(*child);
      return fail("Cannot read usage output.");
    }
    auto channel = std::make_shared<UsageChannel>();
    try {
      // The thread receives its own shared pointer to the channel, so the channel stays alive
      // after fields.replies is reset.
      std::thread(read_usage_replies, channel, std::move(child->stdout_pipe)).detach();
    } catch (const std::system_error&) {
      // No thread left for the reader: the helper goes, the lock stays sound.
      os::kill_process_tree(*child);
      return fail("Cannot read usage output.");
    }
    // If stat fails here, executable stays empty, and reusable then returns false, forcing a
    // restart on the next request.
    fields.executable = identify(*sensor);
    fields.helper = std::move(*child);
    fields.replies = std::move(channel);
  }

  if (!fields.helper || !fields.helper->stdin_pipe) return stop_with(fields, "The usage helper is unavailable.");
  std::string line;
  try {
    // A compact dump has no line feeds inside, so the request is one line; the strict handler
    // throws on invalid UTF-8, which is caught below.
    line = request.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (...) {
    return stop_with(fields, "Cannot send the usage request.");
  }
  line.push_back('\n');
  if (!os::write_all(fields.helper->stdin_pipe.get(), line)) return stop_with(fields, "Cannot send the usage request.");
  if (!fields.replies) return stop_with(fields, "Cannot read usage output.");

  auto message = fields.replies->receive(std::chrono::seconds(60));
  if (!message) return stop_with(fields, "The usage helper did not respond in time.");
  if (auto* text = std::get_if<std::string>(&*message)) return stop_with(fields, *text);

  const json& reply = std::get<json>(*message);
  if (reply.is_object()) {
    const auto ok = reply.find("ok");
    const auto data = reply.find("data");
    // Success needs ok true and an object data; for example, {"ok":true,"data":{}} gives {}, while
    // {"ok":false,"error":"x"} fails with "x" and stops the helper.
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>() && data != reply.end() && data->is_object()) {
      return *data;
    }
    const auto error = reply.find("error");
    if (error != reply.end() && error->is_string()) return stop_with(fields, error->get<std::string>());
  }
  return stop_with(fields, "The usage helper returned an invalid response.");
}

void stop_usage_helper(Usage& usage) {
  auto held = usage.lock();
  if (held.broken()) return;
  kill_usage_child(*held);
}

}  // namespace kestrune::bridge
