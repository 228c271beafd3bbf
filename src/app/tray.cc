/*
 * Keeps the tray item, its status text and the menu-bar setting in one shared TrayState guarded by
 * its mutex and a poisoned flag. init_menu_bar creates and manages that state once, restores the
 * saved setting, watches for a tray host and starts a ticker thread. The ticker posts
 * refresh_background_status, which shows an unavailable text once the stored status is stale.
 * set_menu_bar_enabled and follow_tray_host build or remove the item as the setting and the host's
 * presence change. The two commands decode their arguments and then run their tray changes through
 * call_on_main.
 */
#include "app/tray.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "app/command_args.h"
#include "app/main_window.h"
#include "app/menu_bar.h"
#include "app/preferences.h"
#include "app/tray_icon.h"
#include "os/paths.h"
#include "shell/window.h"

namespace kestrune::app {
namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` under the state's mutex; a state that was left broken gives `poisoned_text`,
// and a body that fails half-way leaves it broken.
template <typename F>
auto with_state(TrayState& state, std::string_view poisoned_text, F body) -> decltype(body()) {
  // The lock covers the poisoned check and the whole body, so a body sees and changes the state as
  // one step.
  std::lock_guard lock(state.mu);
  // Once the flag is set, every later call through with_state fails with its text; nothing here
  // clears the flag.
  if (state.poisoned) return fail(std::string(poisoned_text));
  try {
    return body();
  } catch (const std::exception&) {
    // Only exceptions derived from std::exception are caught; the flag marks the state as possibly
    // half-changed.
    state.poisoned = true;
    return fail(std::string(poisoned_text));
  }
}

// Shows a text in the status entry and the title, when the item exists. Never stores it.
Status apply_tray_status(TrayState& state, const std::string& text) {
  // Without an item this succeeds and shows nothing; a fresh stored text is applied again when the
  // item is built.
  if (!state.tray_icon) return {};
  if (Status s = shell::set_tray_menu_label(*state.tray_icon, std::string(kMenuStatusId), text);
      !s) {
    return s;
  }
  return shell::set_tray_item_title(*state.tray_icon, tray_title(text));
}

// Fresh needs a stored text whose set-at time status_stale does not judge stale against now.
bool status_fresh(const TrayState& state) {
  return state.status_text && !status_stale(state.status_set_at, Clock::now());
}

Result<shell::TrayItem> build_tray_item(shell::App& app, const TrayState& state) {
  shell::TrayItemOptions options;
  options.id = std::string(kTrayItemId);
  options.icon_png = tray_icon_png();
  options.icon_folder = state.icon_folder;
  // A new item starts with the checking text; callers apply the fresh stored status after building
  // it.
  options.title = tray_title(kCheckingSensorText);
  options.menu = {
      {std::string(kMenuStatusId), std::string(kCheckingSensorText), false},
      {std::string(kMenuOpenId), std::string(kOpenText), true},
      {"", "", true},
      {std::string(kMenuQuitNoteId), std::string(kQuitNoteText), false},
      {std::string(kMenuQuitId), std::string(kQuitText), true},
  };
  // on_menu_event acts only on the open and quit ids; any other id is ignored.
  options.on_menu = [app](const std::string& id) mutable { on_menu_event(app, id); };
  return shell::create_tray_item(std::move(options));
}

void run_ticker(shell::App app) {
  for (;;) {
    std::this_thread::sleep_for(kTickerInterval);
    // Each tick posts the refresh instead of running it on this thread; the thread ends the first
    // time post returns false.
    if (!app.post([app]() mutable { refresh_background_status(app); })) return;
  }
}

}  // namespace

Status init_menu_bar(shell::App& app, const shell::WindowConfig& main_entry) {
  // A second call finds TrayState already managed and returns at once, so the set-up runs once per
  // app.
  if (app.state<TrayState>()) return {};
  const auto roaming = os::roaming_app_data_dir();
  if (!roaming) return fail(roaming.error());
  // The account's own folders of the program (named with the account's number in a
  // folder shared with other accounts). Without a configuration folder the preferences
  // are off and cannot be saved; the tray icon then lies in the data folder's.
  const auto config_folder = os::own_program_folder(*roaming, app.config().identifier);
  const auto local = os::local_app_data_dir();
  // A missing local folder becomes an error value, so it is tested the same way as config_folder.
  const auto local_folder = local ? os::own_program_folder(*local, app.config().identifier)
                                  : std::expected<os::HeldFolder, std::string>(std::unexpected(local.error()));

  auto state = std::make_shared<TrayState>();
  state->window_config = main_entry;
  if (config_folder) state->preferences_path = config_folder->path() / kPreferencesFileName;
  // The icon folder prefers the local data folder and falls back to the configuration folder; with
  // neither it stays unset.
  if (local_folder) {
    state->icon_folder = local_folder->path() / "tray";
  } else if (config_folder) {
    state->icon_folder = config_folder->path() / "tray";
  }
  // The checking text is stamped now, so it counts as fresh until status_stale says otherwise.
  state->status_text = std::string(kCheckingSensorText);
  state->status_set_at = Clock::now();
  const Preferences preferences = read_preferences(state->preferences_path);
  app.manage(state);

  // The main window reads its saved entry and the close-to-tray rule from here.
  auto access = std::make_shared<MainWindowAccess>();
  // A weak pointer keeps the window access from holding the state alive; once it is gone,
  // saved_entry fails.
  std::weak_ptr<TrayState> weak = state;
  access->saved_entry = [weak]() -> Result<shell::WindowConfig> {
    const std::shared_ptr<TrayState> s = weak.lock();
    if (!s) return fail("The desktop window is not initialized");
    return with_state(*s, "Could not read the window configuration",
                      [&]() -> Result<shell::WindowConfig> { return s->window_config; });
  };
  shell::App handle = app;
  access->tray_enabled = [handle] { return tray_enabled(handle); };
  app.manage(access);

  // persist is false, so restoring the saved setting does not rewrite the file; without a known
  // host only setting_on is recorded.
  if (preferences.show_in_menu_bar) (void)set_menu_bar_enabled(app, true, false);

  // The item is built once a tray host is known to show it; until then, and whenever
  // none can be found, closing the window ends the program.
  shell::TrayHostWatchOptions watch;
  watch.on_change = [handle](bool present) mutable { follow_tray_host(handle, present); };
  // The watch is created before the lock is taken and stored under it.
  shell::TrayHostWatch host_watch = shell::watch_tray_host(std::move(watch));
  {
    std::lock_guard lock(state->mu);
    state->host_watch = std::move(host_watch);
  }

  try {
    // The detached thread holds its own copy of the app; if it cannot start, the error is
    // returned, but the state stays managed.
    std::thread(run_ticker, app).detach();
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return {};
}

Status set_tray_status(shell::App& app, const std::string& label, bool /*attention*/) {
  // An invalid label is refused before the state is looked up.
  if (!valid_tray_status(label)) return fail(std::string(kInvalidStatusText));
  const std::shared_ptr<TrayState> state = app.state<TrayState>();
  if (!state) return fail(std::string(kStatusLockText));
  return with_state(*state, kStatusLockText, [&]() -> Status {
    // The text is shown before it is stored, so a failed show keeps the previous text and its
    // time.
    if (Status shown = apply_tray_status(*state, label); !shown) return shown;
    state->status_text = label;
    state->status_set_at = Clock::now();
    return {};
  });
}

bool tray_enabled(const shell::App& app) {
  const std::shared_ptr<TrayState> state = app.state<TrayState>();
  if (!state) return false;
  std::lock_guard lock(state->mu);
  // A poisoned state reports no tray.
  return !state->poisoned && state->tray_icon.has_value();
}

void refresh_background_status(shell::App& app) {
  const std::shared_ptr<TrayState> state = app.state<TrayState>();
  if (!state) return;
  std::lock_guard lock(state->mu);
  if (state->poisoned || !state->tray_icon) return;
  // A missing or stale status shows the unavailable text without storing it, so status_text and
  // its time stay as they were.
  if (!status_fresh(*state)) {
    (void)apply_tray_status(*state, std::string(kStatusUnavailableText));
  }
  // The background-status script runs only while the main window exists; its outcome is ignored.
  if (app.window(state->window_config.label)) {
    (void)app.eval_in_window(state->window_config.label, kBackgroundStatusScript);
  }
}

Result<nlohmann::json> apply_menu_bar_setting(shell::App& app, std::optional<bool> enabled) {
  // With no value the call only reads the setting; with a value the change is also saved.
  if (enabled) {
    if (Status changed = set_menu_bar_enabled(app, *enabled, true); !changed) {
      return fail(changed.error());
    }
  }
  bool setting_on = false;
  bool available = false;
  if (const std::shared_ptr<TrayState> state = app.state<TrayState>()) {
    std::lock_guard lock(state->mu);
    // A poisoned state reads as off and unavailable instead of failing the reply.
    if (!state->poisoned) {
      setting_on = state->setting_on;
      available = state->host_present;
    }
  }
  return menu_bar_settings_reply(setting_on, available);
}

Status set_menu_bar_enabled(shell::App& app, bool enabled, bool persist) {
  const std::shared_ptr<TrayState> state = app.state<TrayState>();
  if (!state) return fail(std::string(kSettingLockText));
  return with_state(*state, kSettingLockText, [&]() -> Status {
    std::optional<shell::TrayItem> built;
    // The item is built only while a host is present; enabling without a host only records
    // setting_on for follow_tray_host.
    if (enabled && !state->tray_icon && state->host_present) {
      Result<shell::TrayItem> item = build_tray_item(app, *state);
      if (!item) return fail(item.error());
      built = std::move(*item);
    }
    // The preference is written before the new item is installed: a failed write removes the new
    // item and leaves the state unchanged.
    if (persist) {
      if (!write_preferences(state->preferences_path, Preferences{enabled})) {
        if (built) shell::remove_tray_item(*built);
        return fail(std::string(kSaveSettingText));
      }
    }
    if (built) {
      if (state->tray_icon) shell::remove_tray_item(*state->tray_icon);
      state->tray_icon = std::move(built);
    } else if (!enabled && state->tray_icon) {
      shell::remove_tray_item(*state->tray_icon);
      state->tray_icon.reset();
    }
    // The setting is recorded even when no item exists yet.
    state->setting_on = enabled;
    // Enabling while the status is fresh shows that text on the new item; with no item
    // apply_tray_status simply succeeds.
    if (status_fresh(*state)) return apply_tray_status(*state, *state->status_text);
    return {};
  });
}

void follow_tray_host(shell::App& app, bool present) {
  const std::shared_ptr<TrayState> state = app.state<TrayState>();
  if (!state) return;
  bool changed = false;
  bool item_left = false;
  const Status followed = with_state(*state, kSettingLockText, [&]() -> Status {
    // changed compares before updating, so a repeated notice with the same presence dispatches no
    // page event.
    changed = state->host_present != present;
    state->host_present = present;
    if (present && state->setting_on && !state->tray_icon) {
      // As at start-up: an item that cannot be built leaves the setting off for this
      // run and the saved preference as it is.
      Result<shell::TrayItem> item = build_tray_item(app, *state);
      // A build failure turns the setting off for this run and still returns success, so the
      // events below still happen.
      if (!item) {
        state->setting_on = false;
        return {};
      }
      state->tray_icon = std::move(*item);
      if (status_fresh(*state)) (void)apply_tray_status(*state, *state->status_text);
    } else if (!present && state->tray_icon) {
      shell::remove_tray_item(*state->tray_icon);
      state->tray_icon.reset();
      item_left = true;
    }
    return {};
  });
  // The page event and the window reveal run after the lock is released, and only when the state
  // was not poisoned.
  if (!followed) return;
  if (changed && app.window("main")) {
    (void)dispatch_page_event(app, present ? kTrayAvailableScript : kTrayUnavailableScript);
  }
  if (item_left) {
    const std::optional<shell::Window> window = app.window("main");
    // A window whose visibility cannot be read counts as visible and is left as it is.
    if (window && !shell::window_visible(*window).value_or(true)) (void)show_main_window(app);
  }
}

void on_menu_event(shell::App& app, const std::string& id) {
  if (id == kMenuOpenId) {
    (void)show_main_window(app);
  } else if (id == kMenuQuitId) {
    app.request_exit(0);
  }
}

Command menu_bar_health_command() {
  return Command{"menu_bar_health", true, [](shell::App& app, shell::Invocation& call) {
                   auto label = decode_arg(call, "label", read_string);
                   if (!label) return call.responder.reject(label.error());
                   auto attention = decode_arg(call, "attention", read_bool);
                   if (!attention) return call.responder.reject(attention.error());
                   if (refuse_unknown_window(call)) return;
                   // The tray change runs through call_on_main; its Status decides between reject
                   // and resolve(null).
                   Status done = app.call_on_main(
                       [app, label = *label, attention = *attention]() mutable {
                         return set_tray_status(app, label, attention);
                       },
                       std::string(kHealthDroppedText));
                   if (!done) return call.responder.reject(done.error());
                   call.responder.resolve(nullptr);
                 }};
}

Command menu_bar_settings_command() {
  return Command{"menu_bar_settings", true, [](shell::App& app, shell::Invocation& call) {
                   auto enabled = decode_optional_arg(call, "enabled", read_bool);
                   if (!enabled) return call.responder.reject(enabled.error());
                   if (refuse_unknown_window(call)) return;
                   // The Result of the call, value or error, is passed straight to answer.
                   call.responder.answer(app.call_on_main(
                       [app, enabled = *enabled]() mutable {
                         return apply_menu_bar_setting(app, enabled);
                       },
                       std::string(kSettingsDroppedText)));
                 }};
}

}  // namespace kestrune::app
