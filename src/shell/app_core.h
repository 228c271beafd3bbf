#pragma once

// Internals of the shell shared by its own files; not for use outside src/shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "shell/answer_pieces.h"
#include "shell/app.h"

namespace kestrune::shell {

struct AppCore {
  ShellConfig config;
  MainQueue main;
  TaskPool async_pool{"command", 64};
  TaskPool blocking_pool{"blocking", 256};

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  std::vector<Plugin> plugins;
  InvokeHandler invoke;
  WindowEventHandler window_event;
  std::function<Status(App&)> setup;

  GMainLoop* loop = nullptr;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> exit_code{0};
  bool shutting_down = false;
  bool gtk_ready = false;
  // The program's run-event handler, from the start of `run`.
  RunEventHandler run_event;

  WebKitWebContext* web_context = nullptr;  // one for all windows, created on first use
  std::map<std::string, std::shared_ptr<WindowCore>, std::less<>> windows;
  std::weak_ptr<AppCore> self;

  ~AppCore();
};

// app.cc: ends the process in order where the display was lost: the plugins' stop
// steps, the exit steps once `run` has begun, the plugins' clean-up, then the exit with
// the code of a lost display. The windows are left as they are: their display is gone.
// A second caller (another thread) waits for the first one's end.
[[noreturn]] void end_without_display(const std::shared_ptr<AppCore>& core);

// bridge.cc: how long a long answer waits for its page to ask for its next piece.
std::chrono::milliseconds long_answer_wait();

struct WindowCore {
  std::string label;
  std::weak_ptr<AppCore> app;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  // A window the user cannot resize keeps GTK's resizing on and pins its size with
  // equal minimum and maximum size hints: GTK 3 would otherwise never shrink it below
  // the web view's natural height.
  bool fixed_size = false;
  // The content size of the first configure event: the size the window opened with.
  int opened_width = 0;
  int opened_height = 0;
  // The web process's ends that came soon after the page was loaded again, in a row, and
  // when it was last loaded again (monotonic microseconds; 0: never). Once it kept
  // ending, the window shows `page_notice` in place of the view, which is kept (with a
  // reference of ours, released with the window) but never loaded again.
  int quick_web_process_ends = 0;
  gint64 page_reloaded_at = 0;
  GtkWidget* page_notice = nullptr;
  // Long answers on their way to the page, piece by piece (bridge.cc; main thread only),
  // and the source that drops those whose page stopped asking.
  LongAnswers answers{long_answer_wait()};
  guint answer_expiry = 0;
};

struct ResponderCore {
  std::weak_ptr<AppCore> app;
  WebKitScriptMessageReply* reply = nullptr;  // ref held until answered
  std::weak_ptr<WindowCore> window;           // the page's window, to answer through
  // Instead of a page: receives the answer on the main thread (the test probe's calls).
  std::function<void(bool ok, std::string text)> sink;
  std::atomic<bool> answered{false};
  std::string command;
  ~ResponderCore();
};

struct ChannelCore {
  std::weak_ptr<AppCore> app;
  std::weak_ptr<WindowCore> window;
  std::uint64_t id = 0;
  std::mutex mu;            // keeps the index and the post in one order
  std::uint64_t next_index = 0;
};

// window.cc
// True when the address is on the app origin: scheme, host, no port and no user exactly ours.
bool on_app_origin(const char* uri);
bool ensure_gtk(AppCore& core);
// Whether the account may start the threads and processes the window needs; fails
// naming the limit of processes when it may not.
Status room_for_the_window_threads();
Result<Window> create_window_on_main(const std::shared_ptr<AppCore>& core, const WindowConfig& config);
Status eval_script(WindowCore& window, const std::string& script);
void destroy_all_windows(AppCore& core);
// Builds the invocation of a page message and hands it to the access check and
// dispatch; answers refusals itself.
void handle_page_message(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCore>& window,
                         JSCValue* message, WebKitScriptMessageReply* reply);

// bridge.cc: the channel to a page that a "__CHANNEL__:<id>" argument names.
std::optional<Channel> channel_for(const std::shared_ptr<AppCore>& core, const std::shared_ptr<WindowCore>& window,
                                   const Json& value);

// test_probe.cc: listens for the test driver when the program was built for tests and
// KESTRUNE_TEST_PROBE names a socket path; does nothing otherwise.
void start_test_probe(App& app);
// test_probe.cc: when the program was built for tests and KESTRUNE_TEST_EXIT_HOLD names
// a FIFO, the end waits there, after the plugins' stop steps and before the exit steps,
// until the driver that opened the FIFO for writing closes it (the driver's open
// returns once the program waits); does nothing otherwise.
void hold_exit_for_test();

// The script injected at document start into our own top-level pages.
extern const char* const kBridgeScript;

}  // namespace kestrune::shell
