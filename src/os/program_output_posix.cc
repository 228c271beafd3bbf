// The program's own lines, written by one thread that alone may wait on a descriptor.
#include "os/program_output.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

namespace kestrune::os {
namespace {

using Clock = std::chrono::steady_clock;

// What the queue holds at most: a burst of notices fits, a flood is cut.
constexpr std::size_t kMaxLines = 256;
constexpr std::size_t kMaxBytes = 256 * 1024;
// A longer text is cut to this: a pipe takes a write of up to this many bytes in one
// piece, never mixed with the writes of the processes that share it.
constexpr std::size_t kMaxText = PIPE_BUF;
// A write that has waited this long at the end is taken to wait for ever.
constexpr auto kStuck = std::chrono::milliseconds(50);
constexpr auto kEndLimit = std::chrono::seconds(1);

struct QueuedText {
  int fd;
  std::string text;
};

struct OutputQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<QueuedText> queue;
  std::size_t bytes = 0;
  std::size_t dropped = 0;
  bool writing = false;  // the writer holds a text it has not finished writing
  bool started = false;  // the writer thread runs
  Clock::time_point progress{};  // the last time the writer took or finished a text
};

// Lives as long as the process: the writer thread and the program's end use it after
// static destructors would have run.
OutputQueue& output() {
  static OutputQueue* const instance = new OutputQueue;
  return *instance;
}

// The whole text, retrying after a signal; false when the descriptor refuses it.
bool write_whole_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void* run_writer(void*) {
  (void)pthread_setname_np(pthread_self(), "output");
  OutputQueue& out = output();
  std::unique_lock lock(out.mu);
  for (;;) {
    out.cv.wait(lock, [&] { return !out.queue.empty() || out.dropped > 0; });
    QueuedText entry;
    if (!out.queue.empty()) {
      entry = std::move(out.queue.front());
      out.queue.pop_front();
      out.bytes -= entry.text.size();
    } else {
      entry = {STDERR_FILENO, "kestrune: " + std::to_string(out.dropped) + " lines of output were dropped\n"};
      out.dropped = 0;
    }
    out.writing = true;
    out.progress = Clock::now();
    lock.unlock();
    (void)write_whole_text(entry.fd, entry.text);  // a descriptor that refuses it loses the text
    lock.lock();
    out.writing = false;
    out.progress = Clock::now();
    out.cv.notify_all();
  }
  return nullptr;
}

// Starts the writer thread; false where the system gives no thread. Called with the lock.
bool start_writer(OutputQueue& out) {
  if (out.started) return true;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  (void)pthread_attr_setstacksize(&attr, 256 * 1024);
  (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  out.started = pthread_create(&thread, &attr, run_writer, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return out.started;
}

// Without a writer thread: the text goes only if the descriptor takes it now. A pipe
// with room for a write takes up to `kMaxText` bytes at once.
void write_if_ready(int fd, std::string_view text) {
  pollfd ready{fd, POLLOUT, 0};
  if (::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0 && (ready.revents & (POLLERR | POLLHUP)) == 0)
    (void)write_whole_text(fd, text);
}

void enqueue(int fd, std::string_view text) {
  if (text.empty()) return;
  std::string owned(text.substr(0, kMaxText));
  if (text.size() > kMaxText && owned.back() != '\n') owned.back() = '\n';
  OutputQueue& out = output();
  std::unique_lock lock(out.mu);
  if (!start_writer(out)) {
    lock.unlock();
    write_if_ready(fd, owned);
    return;
  }
  if (out.queue.size() >= kMaxLines || out.bytes + owned.size() > kMaxBytes) {
    ++out.dropped;
    return;
  }
  out.bytes += owned.size();
  out.queue.push_back({fd, std::move(owned)});
  out.cv.notify_all();
}

std::string format_text(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int needed = std::vsnprintf(small, sizeof small, format, args);
  std::string text;
  if (needed < 0) {
    va_end(again);
    return text;
  }
  if (static_cast<std::size_t>(needed) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(needed));
  } else {
    text.resize(static_cast<std::size_t>(needed));
    std::vsnprintf(text.data(), text.size() + 1, format, again);
  }
  va_end(again);
  return text;
}

// ---- GLib's output ------------------------------------------------------------------

GLogWriterOutput write_glib_message(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
  const char* domain = nullptr;
  for (gsize i = 0; i < count; ++i) {
    if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char*>(fields[i].value);
  }
  // Debug and informational messages only where G_MESSAGES_DEBUG asks for them.
  if (g_log_writer_default_would_drop(level, domain)) return G_LOG_WRITER_HANDLED;
  gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
  std::string line = text != nullptr ? text : "";
  g_free(text);
  line += '\n';
  write_error(line);
  // A fatal message ends the process right after: the line goes first, where it can.
  if ((level & G_LOG_FLAG_FATAL) != 0) finish_output();
  return G_LOG_WRITER_HANDLED;
}

void print_glib_output(const gchar* text) { write_output(text != nullptr ? text : ""); }
void print_glib_error(const gchar* text) { write_error(text != nullptr ? text : ""); }

}  // namespace

void write_error(std::string_view text) { enqueue(STDERR_FILENO, text); }
void write_output(std::string_view text) { enqueue(STDOUT_FILENO, text); }

void print_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  write_error(text);
}

void print_output(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = format_text(format, args);
  va_end(args);
  write_output(text);
}

void route_library_output() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(write_glib_message, nullptr, nullptr);
    g_set_print_handler(print_glib_output);
    g_set_printerr_handler(print_glib_error);
  });
}

void finish_output() {
  OutputQueue& out = output();
  const auto until = Clock::now() + kEndLimit;
  std::unique_lock lock(out.mu);
  while ((!out.queue.empty() || out.writing) && Clock::now() < until) {
    if (out.writing && Clock::now() - out.progress >= kStuck) return;
    out.cv.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace kestrune::os
