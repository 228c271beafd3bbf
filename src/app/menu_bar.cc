#include "app/menu_bar.h"

#include <cstdint>

namespace kestrune::app {
namespace {

// Decodes one UTF-8 sequence at `i`; false for anything that is not well formed (overlong
// forms, surrogates, values above U+10FFFF, truncated sequences).
bool next_code_point(std::string_view s, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    i += 1;
    return true;
  }
  std::size_t length = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, out = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, out = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, out = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + length > s.size()) return false;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return false;
    out = (out << 6) | (b & 0x3F);
  }
  if (out < min || out > 0x10FFFF || (out >= 0xD800 && out <= 0xDFFF)) return false;
  i += length;
  return true;
}

}  // namespace

bool valid_tray_status(std::string_view label) {
  if (label.empty() || label.size() > kMaxStatusBytes) return false;
  for (std::size_t i = 0; i < label.size();) {
    char32_t c = 0;
    if (!next_code_point(label, i, c)) return false;
    if (c <= 31 || (c >= 127 && c <= 159)) return false;
  }
  return true;
}

bool status_stale(std::chrono::steady_clock::time_point set_at,
                  std::chrono::steady_clock::time_point now) {
  if (now <= set_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - set_at) >= kStatusLifetime;
}

std::string tray_title(std::string_view status) {
  std::string title = "Kestrune: ";
  title += status;
  return title;
}

nlohmann::json menu_bar_settings_reply(bool enabled) {
  return nlohmann::json{{"supported", true},
                        {"enabled", enabled},
                        {"available", true},
                        {"label", std::string(kSettingLabel)}};
}

}  // namespace kestrune::app
