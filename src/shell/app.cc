#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include "os/end_signals.h"
#include "shell/app_core.h"
#include "shell/display_loss.h"
#include "os/program_output.h"

namespace kestrune::shell {

AppCore::~AppCore() {
  if (loop) g_main_loop_unref(loop);
  if (web_context) g_object_unref(web_context);
}

const ShellConfig& App::config() const { return core_->config; }

std::shared_ptr<void> App::find_state(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

bool App::add_state(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(core_->state_mu);
  return core_->states.emplace(type, std::move(value)).second;
}

MainQueue& App::main_queue() const { return core_->main; }
TaskPool& App::blocking_pool() const { return core_->blocking_pool; }

Status App::post(Closure closure) const { return core_->main.post(std::move(closure)); }

bool App::on_main_thread() const { return core_->main.on_main_thread(); }

void App::spawn(Closure job) const { core_->async_pool.spawn(std::move(job)); }

namespace {

gboolean quit_loop(gpointer data) {
  auto* weak = static_cast<std::weak_ptr<AppCore>*>(data);
  if (auto core = weak->lock(); core && core->loop) g_main_loop_quit(core->loop);
  return G_SOURCE_REMOVE;
}

void free_weak(gpointer data) { delete static_cast<std::weak_ptr<AppCore>*>(data); }

// A request from the system to end (SIGTERM, SIGINT, SIGHUP) ends the program in
// order, as an exit request with the code of death by the first such signal, so that
// the exit steps run. The signals stay caught until the process ends: more of them
// during the exit steps change nothing.
bool take_end_signal(const std::weak_ptr<AppCore>& weak) {
  const int signal = os::first_end_signal();
  if (signal == 0) return false;
  if (auto core = weak.lock()) App(core).request_exit(128 + signal);
  return true;
}

// The notifier woke: only a signal caught ends the watch. A byte without one (written by
// anything else that holds the pipe) is read off, and the watch goes on.
gboolean on_end_signal(gint, GIOCondition, gpointer data) {
  os::drain_end_signal_notifier();
  return take_end_signal(*static_cast<std::weak_ptr<AppCore>*>(data)) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Without a notifier (the system gave no pipe) the first signal is looked for now and then.
gboolean look_for_end_signal(gpointer data) {
  return take_end_signal(*static_cast<std::weak_ptr<AppCore>*>(data)) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

// Watches for the end signals from here on; a signal that came before asks for the exit
// at once. Gives the watching source (ours to destroy at the end), or null.
GSource* watch_end_signals(const std::shared_ptr<AppCore>& core) {
  os::catch_end_signals();
  if (take_end_signal(core)) return nullptr;
  GSource* source = nullptr;
  if (const int notifier = os::end_signal_notifier(); notifier >= 0) {
    source = g_unix_fd_source_new(notifier, G_IO_IN);
    g_source_set_callback(source, G_SOURCE_FUNC(on_end_signal),
                          new std::weak_ptr<AppCore>(core), free_weak);
  } else {
    source = g_timeout_source_new(100);
    g_source_set_callback(source, look_for_end_signal, new std::weak_ptr<AppCore>(core), free_weak);
  }
  g_source_attach(source, nullptr);
  return source;
}

void stop_watching(GSource* source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
}

// Runs one step of each plugin that has it, the last one set up first.
void for_each_plugin(App& app, std::function<void(App&)> Plugin::*step) {
  auto& plugins = app.core()->plugins;
  for (auto plugin = plugins.rbegin(); plugin != plugins.rend(); ++plugin) {
    if (!((*plugin).*step)) continue;
    try {
      ((*plugin).*step)(app);
    } catch (const std::exception&) {
    }
  }
}

// The shell's own clean-up at the end of the run: each plugin removes what it made for
// itself.
void clean_up_plugins(App& app) { for_each_plugin(app, &Plugin::clean_up); }

}  // namespace

void App::request_exit(int code) const {
  bool expected = false;
  if (!core_->exit_requested.compare_exchange_strong(expected, true)) return;
  core_->exit_code = code;
  g_idle_add_full(G_PRIORITY_DEFAULT, quit_loop, new std::weak_ptr<AppCore>(core_), free_weak);
}

bool App::exit_requested() const { return core_->exit_requested; }

std::optional<Window> App::window(std::string_view label) const {
  auto it = core_->windows.find(label);
  if (it == core_->windows.end() || it->second->window == nullptr) return std::nullopt;
  return Window{it->second->label, it->second};
}

std::vector<Window> App::windows() const {
  std::vector<Window> out;
  for (auto& [label, w] : core_->windows)
    if (w->window) out.push_back(Window{label, w});
  return out;
}

Result<Window> App::create_window(const WindowConfig& config) const {
  return create_window_on_main(core_, config);
}

Status App::eval_in_window(std::string_view label, const std::string& script) const {
  auto it = core_->windows.find(label);
  if (it == core_->windows.end() || it->second->window == nullptr)
    return fail("The window " + std::string(label) + " does not exist.");
  return eval_script(*it->second, script);
}

void App::dispatch(Invocation invocation) {
  const std::string& name = invocation.command;
  if (name.starts_with("plugin:")) {
    auto bar = name.find('|');
    if (bar != std::string::npos) {
      std::string_view plugin_name(name.data() + 7, bar - 7);
      for (auto& plugin : core_->plugins) {
        if (plugin.name == plugin_name && plugin.invoke) {
          if (plugin.invoke(*this, invocation)) return;
          break;
        }
      }
    }
  } else if (core_->invoke) {
    if (core_->invoke(*this, invocation)) return;
  }
  invocation.responder.reject("Command " + name + " not found");
}

BuildOutcome Builder::build(ShellConfig config) {
  auto core = std::make_shared<AppCore>();
  core->self = core;
  core->config = std::move(config);
  for (auto& [type, value] : states_) {
    if (!core->states.emplace(type, value).second)
      return BuildError{"A state object was registered twice."};
  }
  core->plugins = plugins_;
  core->invoke = invoke_;
  core->window_event = window_event_;
  core->setup = setup_;
  core->loop = g_main_loop_new(nullptr, FALSE);

  App app(core);
  for (auto& plugin : core->plugins) {
    if (!plugin.setup) continue;
    SetupOutcome outcome;
    try {
      outcome = plugin.setup(app);
    } catch (const std::exception& e) {
      outcome = SetupFail{e.what()};
    }
    if (auto* exit = std::get_if<SetupExit>(&outcome)) return BuildExit{exit->code};
    if (auto* failure = std::get_if<SetupFail>(&outcome))
      return BuildError{"plugin " + plugin.name + " failed to set up: " + failure->error};
  }
  // The display is opened only after the plug-ins are set up: a later launch hands over
  // to the running instance there, and needs no display for that.
  bool wants_windows = false;
  for (auto& w : core->config.windows) wants_windows = wants_windows || w.create;
  if (wants_windows) {
    if (Status room = room_for_the_window_threads(); !room) return BuildError{room.error()};
    if (!ensure_gtk(*core)) return BuildError{"Cannot open the display."};
  }
  return app;
}

namespace {

// Ready: creates the configured windows, then runs the set-up hook. False when the
// start-up failed (the message is written).
bool run_ready(App& app, const RunEventHandler& on_event) {
  AppCore& core = *app.core();
  // An end asked for meanwhile (a request from the system, an exit request) stops the
  // start-up at its next step; the end follows in `run`.
  const auto end_asked = [&] { return take_end_signal(core.self) || core.exit_requested; };
  for (const auto& config : core.config.windows) {
    if (!config.create) continue;
    if (end_asked()) return true;
    auto created = app.create_window(config);
    if (!created) {
      os::print_error("kestrune: failed to set up the application: cannot create the window %s: %s\n",
                      config.label.c_str(), created.error().c_str());
      return false;
    }
  }
  if (end_asked()) return true;
  start_test_probe(app);
  if (on_event) on_event(app, RunEvent::Ready);
  if (core.setup) {
    Status ready;
    try {
      ready = core.setup(app);
    } catch (const std::exception& e) {
      ready = fail(e.what());
    }
    if (!ready) {
      os::print_error("kestrune: failed to set up the application: %s\n", ready.error().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int run(App& app, RunEventHandler on_event) {
  AppCore& core = *app.core();
  core.run_event = on_event;

  GSource* const end_signals = watch_end_signals(core.self.lock());
  // An end asked for before the loop is ready skips the windows and the set-up.
  if (!core.exit_requested && !run_ready(app, on_event)) {
    stop_watching(end_signals);
    clean_up_plugins(app);
    return 101;
  }
  if (!core.exit_requested) g_main_loop_run(core.loop);

  core.shutting_down = true;
  stop_watching(end_signals);
  for_each_plugin(app, &Plugin::stop);
  hold_exit_for_test();
  if (on_event) on_event(app, RunEvent::Exit);
  // Work still queued for the main thread is dropped: one-shot waiters get their texts.
  core.main.close();
  destroy_all_windows(core);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  clean_up_plugins(app);
  return core.exit_code;
}

void end_without_display(const std::shared_ptr<AppCore>& core) {
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();
  }
  int code = kLostDisplayExitCode;
  if (core) {
    // An end already asked for keeps its code; one already under way has taken its
    // steps up to the windows, and only the clean-up is left.
    bool expected = false;
    if (!core->exit_requested.compare_exchange_strong(expected, true)) code = core->exit_code;
    core->exit_code = code;
    App app(core);
    if (!core->shutting_down) {
      core->shutting_down = true;
      for_each_plugin(app, &Plugin::stop);
      if (core->run_event) core->run_event(app, RunEvent::Exit);
      core->main.close();
    }
    clean_up_plugins(app);
  }
  os::finish_output();
  ::_exit(code);
}

}  // namespace kestrune::shell
