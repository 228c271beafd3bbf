#pragma once

// The application shell over GTK 3 and WebKitGTK.
//
// The program describes itself in a `ShellConfig`, registers its parts with a
// `Builder`, builds the `App` and runs its event loop:
//
//   shell::Builder builder;
//   builder.plugin(notification_plugin());           // plugins, set up in this order
//   builder.manage(std::make_shared<SensorGate>());  // managed state, one per type
//   builder.invoke_handler(router);                  // the page's commands
//   builder.on_window_event(on_main_window_event);
//   builder.setup([](shell::App& app) -> Status { ... });  // runs once, on Ready
//   auto built = builder.build(std::move(config));    // App, BuildExit or BuildError
//   int code = shell::run(app, on_run_event);
//
// Extension points for the other parts of the program:
// - Managed state: `builder.manage(ptr)` before the build, `app.manage(ptr)` later (the
//   tray set-up registers its state on Ready). Look it up anywhere with
//   `app.state<T>()` (nullptr when not registered). Each type is registered once;
//   state objects guard themselves (mutexes), the shell only keeps them alive.
// - Commands: the invoke handler (the program's router, src/app/command_router.h) gets
//   every invocation the access rules admitted; plugin commands named
//   "plugin:<name>|<command>" go to that plugin's `invoke` instead.
// - Main thread: `app.post(closure)` and `app.call_on_main(fn, dropped_text)`
//   (main_thread.h). Window functions (window.h) are main-thread only.
// - Work off the main thread: `app.spawn(job)` for asynchronous commands and background
//   tasks, `app.spawn_blocking(fn)` for blocking work with a `Task<T>` to wait on.
// - Page scripts: `app.eval_in_window(label, script)` (main thread) runs a one-line
//   script in a window's page, such as the page events.
// - Exit: `app.request_exit(code)` from any thread.

#include <nlohmann/json.hpp>

#include <any>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/result.h"
#include "shell/main_thread.h"
#include "shell/task_pool.h"

namespace kestrune::shell {

using Json = nlohmann::json;

// The origin under which the embedded web interface is served: a custom scheme of our
// own. (WebKitGTK cannot hand out the plain `http://<host>` form for app content, so
// the page's origin is "kestrune://localhost".)
inline constexpr const char* kAppScheme = "kestrune";
inline constexpr const char* kAppOrigin = "kestrune://localhost";

// One window entry of the configuration; sizes in logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // the page, resolved against the app origin
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool center = false;
  bool decorations = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;     // drops are taken by the shell, never by the page
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;            // false: storage persists between runs
};

// One response of the app scheme.
struct AssetResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// What the shell needs of the program before it can create anything.
struct ShellConfig {
  std::string product_name;
  std::string identifier;  // names the per-user folders (web view data, runtime folder)
  std::vector<WindowConfig> windows;
  // Serves one request path of the app origin (percent-escapes still in place).
  std::function<AssetResponse(std::string_view path)> serve_asset;
  // Admits or refuses one invocation: the command's name, the calling window's label and
  // whether the calling page is on the app origin. The refusal text reaches the page.
  std::function<Status(std::string_view command, std::string_view window_label, bool own_origin)>
      check_access;
};

class App;

// ---- Windows -------------------------------------------------------------------

struct WindowCore;  // window.cc

// A handle to one window. It stays valid after the window is destroyed (then
// `alive()` is false and every operation fails).
struct Window {
  std::string label;
  std::shared_ptr<WindowCore> core;  // empty for a label without a window
};

enum class WindowEventKind { CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};

// ---- Invocations from the page ---------------------------------------------------

struct ResponderCore;  // bridge.cc

// Answers one pending call of the page, exactly once, from any thread. A responder
// that is destroyed unanswered fails the call, so the page never waits forever.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<ResponderCore> core) : core_(std::move(core)) {}
  // A responder that hands the answer to `sink` on the answering thread (drivers and
  // tests that call commands without a page).
  static Responder with_callback(std::function<void(bool ok, std::string text)> sink);
  void resolve(Json value);
  void reject(std::string text);
  void answer(Result<Json> result) {
    if (result) resolve(std::move(*result)); else reject(std::move(result.error()));
  }
  bool valid() const { return core_ != nullptr; }

 private:
  std::shared_ptr<ResponderCore> core_;
};

// A page channel: messages sent here reach the page's `Channel` object, in order.
// Sending is allowed from any thread; it fails once the window or the loop is gone.
struct ChannelCore;
class Channel {
 public:
  Channel() = default;
  explicit Channel(std::shared_ptr<ChannelCore> core) : core_(std::move(core)) {}
  Status send(const Json& message) const;
  std::uint64_t id() const;

 private:
  std::shared_ptr<ChannelCore> core_;
};

// The page marks a channel argument as the text "__CHANNEL__:<id>".
inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

struct Invocation {
  std::string command;
  Json args = Json::object();   // the page's argument object
  bool bytes_payload = false;   // the page sent raw bytes instead of an argument object
  Window window;                // the window of the calling page
  Responder responder;
  // Turns a channel argument (see kChannelPrefix) into a channel to the calling page.
  std::function<std::optional<Channel>(const Json&)> channel_from;
};

// Returns true when it handled the name (and then owns the answering); false leaves
// the responder untouched and the shell answers "Command <name> not found".
using InvokeHandler = std::function<bool(App&, Invocation&)>;
using WindowEventHandler = std::function<void(App&, Window&, WindowEvent&)>;

enum class RunEvent { Ready, Exit };
using RunEventHandler = std::function<void(App&, RunEvent)>;

// ---- Plugins -------------------------------------------------------------------

// The outcome of a plugin's set-up step while the application is built.
struct SetupOk {};
struct SetupExit { int code; };      // end the process at once with this code
struct SetupFail { std::string error; };
using SetupOutcome = std::variant<SetupOk, SetupExit, SetupFail>;

struct Plugin {
  std::string name;
  std::function<SetupOutcome(App&)> setup;             // may be empty
  InvokeHandler invoke;                                  // "plugin:<name>|…" commands
  // The first step of the end, as soon as the event loop has stopped and before the
  // exit steps (may be empty): the plugin stops taking work from outside the process,
  // which an ending program could no longer do. Main thread; the last plugin first.
  std::function<void(App&)> stop;
  // The shell's clean-up at the end of `run`, after the exit steps (may be empty):
  // removes what the plugin made for itself. Main thread; the last plugin first.
  std::function<void(App&)> clean_up;
};

// ---- The application -------------------------------------------------------------

struct AppCore;  // app.cc

class App {
 public:
  App() = default;
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  const ShellConfig& config() const;

  template <typename T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  // Registers a state object; false when one of that type exists already.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return add_state(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }

  Status post(Closure closure) const;
  template <typename F>
  auto call_on_main(F fn, const std::string& dropped_text) const {
    return shell::call_on_main(main_queue(), std::move(fn), dropped_text);
  }
  bool on_main_thread() const;

  void spawn(Closure job) const;
  template <typename F>
  auto spawn_blocking(F fn) const {
    return spawn_task(blocking_pool(), std::move(fn));
  }

  // Ends the event loop with this code (the first request wins). Any thread.
  void request_exit(int code) const;
  bool exit_requested() const;

  // Main thread only.
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  Result<Window> create_window(const WindowConfig& config) const;
  Status eval_in_window(std::string_view label, const std::string& script) const;

  // Dispatches one invocation as the page's bridge does after the access check
  // (plugins first, then the invoke handler, else "Command … not found").
  void dispatch(Invocation invocation);

  AppCore* core() const { return core_.get(); }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  bool add_state(std::type_index type, std::shared_ptr<void> value);
  MainQueue& main_queue() const;
  TaskPool& blocking_pool() const;
  std::shared_ptr<AppCore> core_;
};

struct BuildExit { int code; };
struct BuildError { std::string error; };
using BuildOutcome = std::variant<App, BuildExit, BuildError>;

class Builder {
 public:
  template <typename T>
  Builder& manage(std::shared_ptr<T> value) {
    states_.emplace_back(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    return *this;
  }
  Builder& plugin(Plugin plugin) { plugins_.push_back(std::move(plugin)); return *this; }
  Builder& invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); return *this; }
  Builder& on_window_event(WindowEventHandler handler) { window_event_ = std::move(handler); return *this; }
  Builder& setup(std::function<Status(App&)> hook) { setup_ = std::move(hook); return *this; }

  // Creates the application and runs the plugins' set-up steps in registration order.
  // A set-up that asks to end the process gives BuildExit; a failure gives BuildError.
  BuildOutcome build(ShellConfig config);

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states_;
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  WindowEventHandler window_event_;
  std::function<Status(App&)> setup_;
};

// Runs the event loop: Ready (the configured windows are created, then the set-up
// hook), then events until an exit is requested or the last window closes (code 0),
// then the plugins' stop steps, then Exit, then the plugins' clean-up. Returns the exit
// code. A failing Ready writes a line to standard error and returns 101 without the
// Exit event.
// From its start SIGTERM, SIGINT and SIGHUP stay caught (os/end_signals.h): the first
// one requests the exit with 128 + its number; one that came before skips Ready.
int run(App& app, RunEventHandler on_event);

}  // namespace kestrune::shell
