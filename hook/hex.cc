/*
 * Converts between bytes and hex text: decoding accepts digit pairs in either letter case, and
 * encoding writes lowercase pairs with the high nibble first.
 */
#include "hook/hex.h"

namespace kestrune::hook {
namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> hex_decode_argument(std::string_view text) {
  // 65536 digits decode to at most 32768 bytes. An odd count or longer text fails before any digit
  // is looked at.
  if (text.size() % 2 != 0 || text.size() > 65536) return fail("invalid argument");
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = digit_value(text[i]);
    int low = digit_value(text[i + 1]);
    if (high < 0 || low < 0) return fail("invalid digit found in string");
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace kestrune::hook
