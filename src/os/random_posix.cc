/*
 * Draws bytes from getrandom and shapes them into a version 4 UUID or a text over an alphabet;
 * both shapers get their bytes through random_bytes and pass its error text on unchanged.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace kestrune::os {

std::expected<void, std::string> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may hand back fewer bytes than asked or be cut short by a signal, so the loop asks
    // again for the rest until the span is full.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::system_category().message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::string, std::string> random_uuid_v4() {
  std::uint8_t b[16];
  if (auto ok = random_bytes(b); !ok) {
    return std::unexpected(ok.error());
  }
  // Byte 6 gets version nibble 4; byte 8 gets top bits 10, the RFC 4122 variant.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      text.push_back('-');
    }
    text.push_back(hex[b[i] >> 4]);
    text.push_back(hex[b[i] & 0x0f]);
  }
  return text;
}

std::expected<std::string, std::string> random_text(std::size_t count, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    return std::unexpected(std::string("invalid alphabet"));
  }
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string text;
  text.reserve(count);
  std::uint8_t buffer[64];
  while (text.size() < count) {
    if (auto ok = random_bytes(buffer); !ok) {
      return std::unexpected(ok.error());
    }
    for (std::uint8_t byte : buffer) {
      // With three characters the limit is 255: only byte 255 is skipped, and 0..254 map 85 times
      // to each character.
      if (byte < limit && text.size() < count) {
        text.push_back(alphabet[byte % alphabet.size()]);
      }
    }
  }
  return text;
}

}  // namespace kestrune::os
