#pragma once

// The rules behind the tray item: its fixed names and texts, which status texts the page may
// report, when a status is stale, and the reply of the `menu_bar_settings` command. The tray
// state and the objects it drives live in app/tray.h.

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::app {

inline constexpr std::string_view kTrayItemId = "kestrune-menu-bar";

inline constexpr std::string_view kMenuStatusId = "menu-bar-status";
inline constexpr std::string_view kMenuOpenId = "menu-bar-open";
inline constexpr std::string_view kMenuQuitNoteId = "menu-bar-quit-note";
inline constexpr std::string_view kMenuQuitId = "menu-bar-quit";

inline constexpr std::string_view kCheckingSensorText = "Checking sensor\u2026";
inline constexpr std::string_view kStatusUnavailableText = "Status unavailable";
inline constexpr std::string_view kOpenText = "Open Kestrune";
inline constexpr std::string_view kQuitNoteText = "Quitting does not stop the sensor";
inline constexpr std::string_view kQuitText = "Quit Kestrune";
inline constexpr std::string_view kSettingLabel = "Show in system tray";

inline constexpr std::string_view kInvalidStatusText = "Invalid tray status.";
inline constexpr std::string_view kStatusLockText = "Could not update the tray status.";
inline constexpr std::string_view kSettingLockText = "Could not read the tray setting.";
inline constexpr std::string_view kSaveSettingText = "Could not save the tray setting. Try again.";
inline constexpr std::string_view kHealthDroppedText = "Could not update menu bar status.";
inline constexpr std::string_view kSettingsDroppedText = "Could not read menu bar settings.";

inline constexpr std::chrono::seconds kTickerInterval{15};
inline constexpr std::chrono::seconds kStatusLifetime{45};
inline constexpr std::size_t kMaxStatusBytes = 160;

// 1 to 160 bytes of valid UTF-8 without a control character (code points 0 to 31 and
// 127 to 159).
bool valid_tray_status(std::string_view label);

// A status is stale once 45 whole seconds or more have passed since it was set.
bool status_stale(std::chrono::steady_clock::time_point set_at,
                  std::chrono::steady_clock::time_point now);

// "Kestrune: " followed by the status: the tray item's title, which stands in for a tooltip.
std::string tray_title(std::string_view status);

// The reply of `menu_bar_settings`: `available` (a tray host shows the item), `enabled`
// (the setting in force), `label`, `supported`.
nlohmann::json menu_bar_settings_reply(bool enabled, bool available);

}  // namespace kestrune::app
