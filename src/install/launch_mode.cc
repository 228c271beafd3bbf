#include "install/launch_mode.h"

#include <sodium.h>

#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace kestrune::install {

namespace {

// Unicode white space in its UTF-8 forms, beyond the ASCII blanks.
constexpr std::array<std::string_view, 19> kWideSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (is_ascii_space(text.front())) {
      text.remove_prefix(1);
      trimmed = true;
      continue;
    }
    for (std::string_view space : kWideSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      trimmed = true;
      continue;
    }
    for (std::string_view space : kWideSpaces) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// Standard alphabet, canonical padding, nothing ignored.
std::optional<std::string> decode_base64(std::string_view text) {
  if (sodium_init() < 0) return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
        (extra == 3 && (code < 0x10000 || code > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

LaunchMode launch_mode_of(std::span<const std::string> arguments_after_program) {
  if (arguments_after_program.empty()) return LaunchMode::Normal;
  const std::string& first = arguments_after_program.front();
  if (first == "--finish-update") return LaunchMode::FinishUpdate;
  if (first == "--background-update") return LaunchMode::BackgroundUpdate;
  return LaunchMode::Normal;
}

LaunchMode launch_mode() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    arguments.emplace_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (arguments.empty()) return LaunchMode::Normal;
  return launch_mode_of(std::span<const std::string>(arguments).subspan(1));
}

bool signed_updates_enabled(const nlohmann::json& plugin_settings) {
  if (!plugin_settings.is_object() || plugin_settings.empty()) return false;
  auto updater = plugin_settings.find("updater");
  if (updater == plugin_settings.end() || !updater->is_object()) return false;
  auto pubkey = updater->find("pubkey");
  if (pubkey == updater->end() || !pubkey->is_string()) return false;
  auto decoded = decode_base64(pubkey->get_ref<const std::string&>());
  // Invalid UTF-8 would read as replacement characters, which never match the key.
  if (!decoded || !valid_utf8(*decoded)) return false;
  return trim_white_space(*decoded) == trim_white_space(kBuiltInUpdaterPublicKey);
}

}  // namespace kestrune::install
