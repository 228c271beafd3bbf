#pragma once

// The tray state and what drives it: the tray item with its menu, the status the page
// reports, the status ticker and the preference that turns the item on.
//
// One `TrayState` per application, registered as managed state by `init_menu_bar` on
// Ready in a normal start. Everything that touches the tray item runs on the main thread:
// the two commands post their work there and wait for a one-shot answer; the ticker posts
// its step every 15 s without waiting and ends when the event loop stops taking work.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/command_router.h"
#include "common/result.h"
#include "shell/app.h"
#include "shell/tray_host.h"
#include "shell/tray_item.h"

namespace kestrune::app {

struct TrayState {
  std::mutex mu;
  // Set when a holder of `mu` failed half-way; every later user reports its failure text.
  bool poisoned = false;

  shell::WindowConfig window_config;          // the `main` entry, to re-create the window
  std::optional<shell::TrayItem> tray_icon;   // present exactly while the item exists
  // The setting in force for this run: the user's choice, which the item follows while a
  // tray host shows items. Without a host the item does not exist, so closing the window
  // ends the program; the choice and the saved preference stay as they are.
  bool setting_on = false;
  bool host_present = false;  // a tray host shows items in this session
  shell::TrayHostWatch host_watch;
  std::filesystem::path preferences_path;
  std::filesystem::path icon_folder;
  std::optional<std::string> status_text;
  std::chrono::steady_clock::time_point status_set_at;
};

// The start-up step: reads the preference, creates the tray state (and the item when
// the preference is on and a tray host shows items), registers the main window's access
// to it, starts watching for a tray host, and starts the ticker. Fails only when the
// configuration folder cannot be determined.
Status init_menu_bar(shell::App& app, const shell::WindowConfig& main_entry);

// Main thread. The bodies of the two commands and of the ticker step.
Status set_tray_status(shell::App& app, const std::string& label, bool attention);
bool tray_enabled(const shell::App& app);
void refresh_background_status(shell::App& app);
Result<nlohmann::json> apply_menu_bar_setting(shell::App& app, std::optional<bool> enabled);
Status set_menu_bar_enabled(shell::App& app, bool enabled, bool persist);
void on_menu_event(shell::App& app, const std::string& id);

// Main thread. A tray host came or went: the item follows the setting while a host is
// there and leaves with it, and the page hears of the change. A window hidden to the
// item that left is shown again, so that the program never runs unseen.
void follow_tray_host(shell::App& app, bool present);

// `menu_bar_health` {label: string, attention: boolean} → null
Command menu_bar_health_command();
// `menu_bar_settings` {enabled?: boolean | null} → {available, enabled, label, supported}
Command menu_bar_settings_command();

}  // namespace kestrune::app
