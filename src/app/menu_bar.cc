/*
 * Checks a status text the page sends for the tray, decides when a set status has aged out, and
 * builds the tray title and the `menu_bar_settings` reply; the functions are independent and share
 * no state.
 */
#include "app/menu_bar.h"

#include <cstdint>

#include "common/text.h"

namespace kestrune::app {

bool valid_tray_status(std::string_view label) {
  // The limit counts bytes, not characters: 80 two-byte letters (160 bytes) pass, and 81 (162
  // bytes) fail.
  if (label.empty() || label.size() > kMaxStatusBytes) return false;
  for (std::size_t i = 0; i < label.size();) {
    char32_t c = 0;
    if (!next_code_point(label, i, c)) return false;
    // The C0 range, DEL and the C1 range are refused; 32 (space) and 160 (no-break space) just
    // outside them pass.
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

bool status_stale(std::chrono::steady_clock::time_point set_at,
                  std::chrono::steady_clock::time_point now) {
  if (now <= set_at) return false;
  // duration_cast truncates, so 44.999 s counts as 44 whole seconds and the status is still fresh.
  return std::chrono::duration_cast<std::chrono::seconds>(now - set_at) >= kStatusLifetime;
}

std::string tray_title(std::string_view status) {
  std::string title = "Kestrune: ";
  title += status;
  return title;
}

nlohmann::json menu_bar_settings_reply(bool enabled, bool available) {
  return nlohmann::json{{"supported", true},
                        {"enabled", enabled},
                        {"available", available},
                        {"label", std::string(kSettingLabel)}};
}

}  // namespace kestrune::app
